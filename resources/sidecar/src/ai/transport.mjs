/**
 * Requests to AI providers: node:http(s) with a connect time-out (until the
 * connection is made) and an idle time-out (no byte for that long, answer
 * headers included), so a provider that is down or stops mid-answer ends the
 * request in bounded time. Bodies are read line by line as they arrive.
 */

import http from 'node:http';
import https from 'node:https';
import { StringDecoder } from 'node:string_decoder';

/** Time allowed to open the connection (ms). */
export const CONNECT_TIMEOUT_MS = 5_000;
/** Longest silence of a provider while it answers (ms): a local model may load first. */
export const IDLE_TIMEOUT_MS = 120_000;
/** Time allowed for a local provider's model list when the providers are listed (ms). */
export const STATUS_TIMEOUT_MS = 1_500;
/** Largest body kept when a provider answers an error. */
const MAX_ERROR_BODY = 64 * 1024;

/**
 * The time-outs in force; VELMORANT_AI_CONNECT_TIMEOUT_MS and
 * VELMORANT_AI_IDLE_TIMEOUT_MS (tests) override them.
 * @returns {{ connectMs: number, idleMs: number }}
 */
export function aiTimeouts() {
  /** @param {string} name @param {number} fallback */
  const read = (name, fallback) => {
    const value = Number(process.env[name]);
    return Number.isInteger(value) && value > 0 ? value : fallback;
  };
  return { connectMs: read('VELMORANT_AI_CONNECT_TIMEOUT_MS', CONNECT_TIMEOUT_MS), idleMs: read('VELMORANT_AI_IDLE_TIMEOUT_MS', IDLE_TIMEOUT_MS) };
}

/** Why a provider request failed. */
export class ProviderError extends Error {
  /**
   * @param {'unreachable' | 'timeout' | 'status' | 'protocol' | 'aborted'} kind
   * @param {string} message  never holds a key
   * @param {number} [status]
   */
  constructor(kind, message, status) {
    super(message);
    this.name = 'ProviderError';
    this.kind = kind;
    this.status = status;
  }
}

/**
 * @typedef {object} ProviderAnswer
 * @property {number} status
 * @property {import('node:http').IncomingMessage} res
 * @property {AsyncIterable<Buffer>} body  the body, read once
 */

/**
 * @typedef {object} RequestOptions
 * @property {string} [method]
 * @property {Record<string, string>} [headers]
 * @property {unknown} [json]        sent as the JSON body
 * @property {number} [connectMs]
 * @property {number} [idleMs]
 * @property {AbortSignal} [signal]
 */

/**
 * Opens a request and resolves once the answer's headers have arrived. The
 * idle timer keeps running over the body: reading it fails with a
 * ProviderError of kind "timeout" when the provider falls silent.
 * @param {string} url
 * @param {RequestOptions} [options]
 * @returns {Promise<ProviderAnswer>}
 */
export function providerRequest(url, options = {}) {
  const timeouts = aiTimeouts();
  const connectMs = options.connectMs ?? timeouts.connectMs;
  const idleMs = options.idleMs ?? timeouts.idleMs;
  return new Promise((resolve, reject) => {
    /** @type {URL} */
    let target;
    try {
      target = new URL(url);
    } catch {
      reject(new ProviderError('unreachable', 'the provider address is not valid'));
      return;
    }
    if (target.protocol !== 'http:' && target.protocol !== 'https:') {
      reject(new ProviderError('unreachable', 'the provider address is not http or https'));
      return;
    }
    const body = options.json === undefined ? undefined : Buffer.from(JSON.stringify(options.json), 'utf8');
    const headers = { accept: '*/*', ...options.headers, ...(body ? { 'content-type': 'application/json', 'content-length': String(body.length) } : {}) };
    const lib = target.protocol === 'https:' ? https : http;
    const req = lib.request(target, { method: options.method ?? (body ? 'POST' : 'GET'), headers, agent: false });
    /** @type {import('node:http').IncomingMessage | null} */
    let answer = null;
    let settled = false;
    /** @type {NodeJS.Timeout | undefined} */
    let timer;
    /** @param {ProviderError} err */
    const fail = (err) => {
      clearTimeout(timer);
      if (!settled) {
        settled = true;
        reject(err);
      }
      if (answer) answer.destroy(err);
      req.destroy(err);
    };
    /** @param {number} ms @param {string} what */
    const arm = (ms, what) => {
      clearTimeout(timer);
      timer = setTimeout(() => fail(new ProviderError('timeout', what)), ms);
    };
    arm(connectMs, `no connection within ${Math.round(connectMs / 100) / 10} s`);
    const onAbort = () => fail(new ProviderError('aborted', 'the request was abandoned'));
    if (options.signal?.aborted) {
      onAbort();
      return;
    }
    options.signal?.addEventListener('abort', onAbort, { once: true });
    req.on('socket', (socket) => {
      const connected = () => arm(idleMs, `no answer for ${Math.round(idleMs / 100) / 10} s`);
      if (socket.connecting) socket.once('connect', connected);
      else connected();
    });
    req.on('error', (err) => {
      if (err instanceof ProviderError) return fail(err);
      const code = /** @type {NodeJS.ErrnoException} */ (err).code;
      fail(new ProviderError('unreachable', code ? `cannot connect (${code})` : 'cannot connect'));
    });
    req.on('response', (res) => {
      answer = res;
      arm(idleMs, `no answer for ${Math.round(idleMs / 100) / 10} s`);
      res.on('end', () => clearTimeout(timer));
      res.on('close', () => {
        clearTimeout(timer);
        options.signal?.removeEventListener('abort', onAbort);
      });
      res.on('error', () => clearTimeout(timer));
      settled = true;
      // The body is read through this generator only, so every chunk restarts
      // the idle timer (a 'data' listener would start the flow before the
      // reader is there and lose the first chunks).
      async function* chunks() {
        for await (const chunk of res) {
          arm(idleMs, `the answer stopped for ${Math.round(idleMs / 100) / 10} s`);
          yield /** @type {Buffer} */ (chunk);
        }
      }
      resolve({ status: res.statusCode ?? 0, res, body: chunks() });
    });
    req.end(body);
  });
}

/**
 * The lines of a body as they arrive (without their line ends; a CR before
 * the LF is dropped). A failure while reading is a ProviderError.
 * @param {AsyncIterable<Buffer>} res
 * @returns {AsyncGenerator<string>}
 */
export async function* bodyLines(res) {
  const decoder = new StringDecoder('utf8');
  let buffer = '';
  try {
    for await (const chunk of res) {
      buffer += decoder.write(chunk);
      let at;
      while ((at = buffer.indexOf('\n')) !== -1) {
        const line = buffer.slice(0, at);
        buffer = buffer.slice(at + 1);
        yield line.endsWith('\r') ? line.slice(0, -1) : line;
      }
    }
  } catch (err) {
    throw err instanceof ProviderError ? err : new ProviderError('unreachable', 'the connection broke during the answer');
  }
  buffer += decoder.end();
  if (buffer) yield buffer.endsWith('\r') ? buffer.slice(0, -1) : buffer;
}

/**
 * A whole (small) body as text; an error body is capped.
 * @param {AsyncIterable<Buffer>} res
 * @param {number} [max]
 */
export async function bodyText(res, max = MAX_ERROR_BODY) {
  /** @type {Buffer[]} */
  const chunks = [];
  let size = 0;
  try {
    for await (const chunk of res) {
      if (size < max) chunks.push(chunk);
      size += chunk.length;
    }
  } catch (err) {
    throw err instanceof ProviderError ? err : new ProviderError('unreachable', 'the connection broke during the answer');
  }
  return Buffer.concat(chunks).toString('utf8').slice(0, max);
}

/**
 * A JSON body, or a ProviderError of kind "protocol".
 * @param {AsyncIterable<Buffer>} res
 * @returns {Promise<any>}
 */
export async function bodyJson(res) {
  const text = await bodyText(res, 16 * 1024 * 1024);
  try {
    return JSON.parse(text);
  } catch {
    throw new ProviderError('protocol', 'the provider answered something that is not JSON');
  }
}

/**
 * The message of a provider's failing answer: its error text when it gives
 * one (OpenAI-style {"error":{"message"}}, Ollama {"error":"..."}), else
 * "HTTP <status>".
 * @param {ProviderAnswer} answer
 */
export async function statusError(answer) {
  let detail = '';
  try {
    const text = await bodyText(answer.body);
    try {
      const body = JSON.parse(text);
      const err = body?.error;
      detail = typeof err === 'string' ? err : typeof err?.message === 'string' ? err.message : typeof body?.message === 'string' ? body.message : '';
    } catch {
      detail = text.replace(/\s+/g, ' ').trim().slice(0, 300);
    }
  } catch {
    detail = '';
  }
  return new ProviderError('status', detail ? `HTTP ${answer.status}: ${detail.slice(0, 500)}` : `HTTP ${answer.status}`, answer.status);
}

/**
 * A text with every trace of the secrets masked: each secret whole, and any
 * word sharing 8 or more characters in a row with one (providers echo parts
 * of a key in their errors).
 * @param {string} text
 * @param {ReadonlyArray<string | null | undefined>} secrets
 */
export function maskSecrets(text, secrets) {
  let out = text;
  for (const secret of secrets) {
    if (!secret) continue;
    out = out.split(secret).join('••••');
    if (secret.length < 8) continue;
    out = out.replace(/\S+/g, (word) => {
      if (word.length < 8) return word;
      for (let i = 0; i + 8 <= secret.length; i++) if (word.includes(secret.slice(i, i + 8))) return '••••';
      return word;
    });
  }
  return out;
}
