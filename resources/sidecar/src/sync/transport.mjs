/**
 * HTTP requests to a sync storage, each with a connect time-out and an idle
 * time-out (no byte moved for that long), so no call can hang. Failures are
 * `StorageError`s whose messages name the host, never credentials.
 */

import { createReadStream } from 'node:fs';
import { pipeline } from 'node:stream/promises';
import http from 'node:http';
import https from 'node:https';

/** Time allowed to open the connection (ms). */
export const CONNECT_TIMEOUT_MS = 10_000;
/** Time allowed without any byte sent or received (ms). */
export const IDLE_TIMEOUT_MS = 30_000;
/** Largest answer body read (bytes). */
export const MAX_ANSWER_BYTES = 512 * 1024 * 1024;

const agents = {
  'http:': new http.Agent({ keepAlive: true, maxSockets: 8 }),
  'https:': new https.Agent({ keepAlive: true, maxSockets: 8 }),
};

/**
 * A failed storage call.
 * kind: "unreachable" (no connection, time-out), "denied" (401/403),
 * "conflict" (a conditional write lost), "failed" (any other answer).
 */
export class StorageError extends Error {
  /**
   * @param {'unreachable' | 'denied' | 'conflict' | 'failed'} kind
   * @param {string} message
   * @param {number} [status]
   */
  constructor(kind, message, status) {
    super(message);
    this.name = 'StorageError';
    this.kind = kind;
    this.status = status;
    /** A kept-alive connection closed by the server before this request got through. */
    this.staleSocket = false;
  }

  /** Worth retrying later: the storage was away, busy or failing. */
  get transient() {
    return this.kind === 'unreachable' || (this.status !== undefined && (this.status >= 500 || this.status === 429));
  }
}

/**
 * @typedef {object} Call
 * @property {string} method
 * @property {URL} url             without user-info
 * @property {Record<string, string>} [headers]
 * @property {Buffer | { file: string, size: number } | { open: () => import('node:stream').Readable, size: number }} [body]
 *   a stream's `open` is called for each try and must give exactly `size` bytes
 * @property {number} [connectTimeoutMs]
 * @property {number} [idleTimeoutMs]
 * @property {(body: import('node:stream').Readable) => Promise<void>} [sink]
 *   takes the body of a 200 answer as it arrives instead of keeping it (the
 *   answer's `body` is then empty); the call ends when the sink has ended
 */

/**
 * @typedef {object} Answer
 * @property {number} status
 * @property {import('node:http').IncomingHttpHeaders} headers
 * @property {Buffer} body
 */

/**
 * Sends one request and reads the whole answer. A kept-alive connection that
 * the server closed just as it was reused is retried once on a new one.
 * @param {Call} call
 * @returns {Promise<Answer>}
 */
export async function send(call) {
  try {
    return await sendOnce(call);
  } catch (err) {
    if (err instanceof StorageError && err.staleSocket) return sendOnce(call);
    throw err;
  }
}

/**
 * @param {Call} call
 * @returns {Promise<Answer>}
 */
function sendOnce({ method, url, headers = {}, body, connectTimeoutMs = CONNECT_TIMEOUT_MS, idleTimeoutMs = IDLE_TIMEOUT_MS, sink }) {
  const where = url.host;
  return new Promise((resolve, reject) => {
    const lib = url.protocol === 'https:' ? https : http;
    const agent = url.protocol === 'https:' ? agents['https:'] : agents['http:'];
    /** @type {Record<string, string | number>} */
    const allHeaders = { ...headers };
    if (body !== undefined) allHeaders['content-length'] = Buffer.isBuffer(body) ? body.length : body.size;
    let settled = false;
    let sinking = false;
    /** @type {NodeJS.Timeout | undefined} */
    let connectTimer;
    /** @param {Error} err */
    const fail = (err) => {
      if (settled) return;
      settled = true;
      clearTimeout(connectTimer);
      req.destroy();
      reject(err);
    };
    const req = lib.request(
      { method, hostname: url.hostname, port: url.port || undefined, path: `${url.pathname}${url.search}`, headers: allHeaders, agent },
      (res) => {
        if (sink && res.statusCode === 200) {
          sinking = true;
          /** @type {unknown} */
          let broken = null;
          res.on('error', (err) => {
            broken = err;
          });
          sink(res).then(
            () => {
              if (settled) return;
              settled = true;
              clearTimeout(connectTimer);
              resolve({ status: 200, headers: res.headers, body: Buffer.alloc(0) });
            },
            (err) => {
              // A failure of the sink itself (a check, the disk) is passed on as it is.
              const cut =
                err?.name !== 'DataError' &&
                (err === broken || err?.code === 'ECONNRESET' || err?.code === 'ERR_STREAM_PREMATURE_CLOSE' || err?.message === 'aborted');
              fail(cut ? new StorageError('unreachable', `the connection to ${where} broke off`) : err);
            },
          );
          return;
        }
        /** @type {Buffer[]} */
        const chunks = [];
        let size = 0;
        res.on('data', (/** @type {Buffer} */ chunk) => {
          size += chunk.length;
          if (size > MAX_ANSWER_BYTES) {
            fail(new StorageError('failed', `the storage at ${where} answered more than ${MAX_ANSWER_BYTES} bytes`));
            return;
          }
          chunks.push(chunk);
        });
        res.on('end', () => {
          if (settled) return;
          settled = true;
          resolve({ status: res.statusCode ?? 0, headers: res.headers, body: Buffer.concat(chunks) });
        });
        res.on('error', () => fail(new StorageError('unreachable', `the connection to ${where} broke off`)));
        res.on('close', () => {
          if (!res.complete) fail(new StorageError('unreachable', `the connection to ${where} broke off`));
        });
      },
    );
    req.on('socket', (socket) => {
      if (!socket.connecting) return;
      connectTimer = setTimeout(
        () => fail(new StorageError('unreachable', `could not connect to ${where} within ${Math.round(connectTimeoutMs / 1000)} s`)),
        connectTimeoutMs,
      );
      socket.once('connect', () => clearTimeout(connectTimer));
    });
    req.setTimeout(idleTimeoutMs, () =>
      fail(new StorageError('unreachable', `${where} did not answer within ${Math.round(idleTimeoutMs / 1000)} s`)),
    );
    req.on('error', (/** @type {NodeJS.ErrnoException} */ err) => {
      // Once the body goes to a sink, the sink's outcome tells what happened.
      if (sinking) return;
      const reason =
        err.code === 'ECONNREFUSED'
          ? 'connection refused'
          : err.code === 'ENOTFOUND' || err.code === 'EAI_AGAIN'
            ? 'host not found'
            : err.code === 'ECONNRESET'
              ? 'connection reset'
              : (err.code ?? 'connection failed');
      const failure = new StorageError('unreachable', `cannot reach the storage at ${where} (${reason})`);
      failure.staleSocket = req.reusedSocket && (err.code === 'ECONNRESET' || err.code === 'EPIPE');
      fail(failure);
    });
    if (body === undefined) req.end();
    else if (Buffer.isBuffer(body)) req.end(body);
    else if ('file' in body) {
      const stream = createReadStream(body.file);
      stream.on('error', () => fail(new StorageError('failed', 'cannot read the file being uploaded')));
      stream.pipe(req);
    } else {
      /** @type {import('node:stream').Readable} */
      let stream;
      try {
        stream = body.open();
      } catch (err) {
        fail(/** @type {Error} */ (err));
        return;
      }
      // A failing source (an unreadable file) ends the request with its own error.
      stream.once('error', (err) => fail(err));
      pipeline(stream, req).catch(() => {});
    }
  });
}
