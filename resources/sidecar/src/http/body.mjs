/**
 * Request bodies: read as they arrive under a size cap, a few at a time, and
 * parsed as JSON with limits that every real request stays far under.
 *
 * - Over its address's cap a body answers 413 PAYLOAD_TOO_LARGE; reading stops
 *   there, before the rest arrives. The answer goes at once, and a bounded rest
 *   is read on and dropped so that the sender still reads it (answerUnread).
 * - Large bodies are read a few at a time (BODY_BUDGET); the others wait
 *   unread (their senders are held back by the connection itself), so many
 *   large bodies at once cost the budget in memory, not their sum. Small
 *   bodies, the usual edits, never wait behind them.
 * - Not UTF-8, or a string holding a lone UTF-16 surrogate: 400 INVALID_TEXT
 *   (such a text cannot be stored as it was sent).
 * - Nested deeper than MAX_JSON_DEPTH: 400 JSON_TOO_DEEP.
 * - Anything else that is not JSON: 400 INVALID_JSON.
 */

import { isUtf8 } from 'node:buffer';
import { HttpError } from '../errors.mjs';
import { hasBody } from './guards.mjs';

/** Largest request body accepted by default (bytes). */
export const MAX_BODY_BYTES = 4 * 1024 * 1024;
/** Deepest nesting of arrays and objects accepted in a body. */
export const MAX_JSON_DEPTH = 100;
/**
 * Bytes of large bodies read at the same time: two bodies at the cap, or
 * more smaller ones. Large bodies read all at once left the engine holding
 * their sum long after they were answered.
 */
export const BODY_BUDGET = 2 * MAX_BODY_BYTES;
/** Bodies up to this size are read without waiting for the budget. */
export const SMALL_BODY = 64 * 1024;
/**
 * A body left unread when its request is answered early (refused) is read on
 * and dropped after the answer, up to this many bytes, so that a sender still
 * sending reads the answer before the connection goes: closing it with bytes
 * unread makes the system reset it, and a reset can reach the sender before
 * the answer does. A sender writing flat out over loopback, looking for an
 * answer between megabytes, was seen to send up to about 64 MiB after the
 * answer went before it read it; the bytes are dropped as they come, so the
 * bound costs reading time, not memory. A larger rest has the connection cut.
 */
export const LINGER_BYTES = 256 * 1024 * 1024;
/** How long after the answer such a body is read at most (ms): a sender that trickles has its connection cut then. */
export const LINGER_MS = 2000;

/** @param {number} limit */
export const tooLarge = (limit) => new HttpError('PAYLOAD_TOO_LARGE', `the request body is larger than ${limit} bytes`);

/**
 * A budget of bytes shared by the bodies being read: `acquire(n)` resolves,
 * in the order asked, once `n` more bytes fit in it (a request larger than
 * the whole budget goes alone), with the function that gives them back.
 * @param {number} size
 */
export function createBudget(size) {
  let used = 0;
  /** @type {Array<{ bytes: number, start: () => void }>} */
  const waiting = [];
  const admit = () => {
    while (waiting.length > 0) {
      const next = /** @type {{ bytes: number, start: () => void }} */ (waiting[0]);
      if (used > 0 && used + next.bytes > size) return;
      waiting.shift();
      used += next.bytes;
      next.start();
    }
  };
  return {
    /**
     * @param {number} bytes
     * @returns {Promise<() => void>}
     */
    acquire(bytes) {
      let released = false;
      const release = () => {
        if (released) return;
        released = true;
        used -= bytes;
        admit();
      };
      return new Promise((resolve) => {
        waiting.push({ bytes, start: () => resolve(release) });
        admit();
      });
    },
  };
}

/**
 * Reads a whole body, refusing it as soon as it passes `limit` bytes; the
 * stream is left paused there, its rest unread. A body of a declared length
 * is copied into one buffer of that length as it arrives, so each piece read
 * from the connection is let go at once instead of being held until the end
 * and copied again.
 * @param {import('node:stream').Readable} stream
 * @param {number} limit
 * @param {number | undefined} [declared] the length the sender announced
 * @returns {Promise<Buffer>}
 */
export function readBody(stream, limit, declared) {
  if (declared !== undefined && declared > limit) return Promise.reject(tooLarge(limit));
  return new Promise((resolve, reject) => {
    if (stream.destroyed) {
      reject(new Error('the request was aborted'));
      return;
    }
    /** @type {Buffer[]} */
    const chunks = [];
    const whole = declared !== undefined && declared > SMALL_BODY ? Buffer.allocUnsafeSlow(declared) : undefined;
    let size = 0;
    const detach = () => {
      stream.off('data', onData);
      stream.off('end', onEnd);
      stream.off('error', onError);
      stream.off('close', onClose);
    };
    /** @param {Buffer} chunk */
    const onData = (chunk) => {
      if (size + chunk.length > (whole ? whole.length : limit)) {
        detach();
        stream.pause();
        chunks.length = 0;
        reject(tooLarge(limit));
        return;
      }
      if (whole) chunk.copy(whole, size);
      else chunks.push(chunk);
      size += chunk.length;
    };
    const onEnd = () => {
      detach();
      if (whole) resolve(whole.subarray(0, size));
      else resolve(chunks.length === 1 ? /** @type {Buffer} */ (chunks[0]) : Buffer.concat(chunks, size));
    };
    /** @param {Error} err */
    const onError = (err) => {
      detach();
      reject(err);
    };
    const onClose = () => {
      detach();
      reject(new Error('the request was aborted'));
    };
    stream.on('data', onData);
    stream.on('end', onEnd);
    stream.on('error', onError);
    stream.on('close', onClose);
  });
}

/**
 * Whether a request's body has all arrived (none counts as arrived): it may
 * still wait unread in the request's own buffer, never on the connection.
 * @param {import('node:http').IncomingMessage} req
 */
function bodyArrived(req) {
  return req.complete || req.readableEnded || !hasBody(req);
}

/**
 * Answers a request whose body will not be used (a refusal, a preflight)
 * without the sender losing the answer. A body that has all arrived is
 * dropped and the connection stays open for the next request. Otherwise the
 * answer goes at once with Connection: close (a sender that reads it stops
 * sending), its connection is half-closed once the answer is written, and the
 * rest of the body is read and dropped, never kept, until it ends or passes
 * `bytes` or `ms` (the connection is then cut).
 * @param {import('node:http').IncomingMessage} req
 * @param {(headers: Record<string, string>) => void} answer  writes the answer with these headers added
 * @param {{ bytes?: number, ms?: number }} [limits]
 */
export function answerUnread(req, answer, { bytes = LINGER_BYTES, ms = LINGER_MS } = {}) {
  if (bodyArrived(req)) {
    req.resume();
    answer({});
    return;
  }
  const socket = req.socket;
  // Node ends a connection answered with Connection: close by destroying it
  // as soon as the answer is written; here that only ends the sending side
  // while the rest of the body is read.
  let written = false;
  socket.destroySoon = () => {
    written = true;
    socket.end();
  };
  let size = 0;
  /** @param {boolean} cut */
  const stop = (cut) => {
    clearTimeout(timer);
    req.off('data', onData);
    req.off('end', onEnd);
    req.off('error', onGone);
    socket.off('close', onGone);
    // @ts-expect-error the socket's own destroySoon goes; its class's comes back
    delete socket.destroySoon;
    if (cut) socket.destroy();
    else if (written) socket.destroySoon();
  };
  /** @param {Buffer} chunk */
  const onData = (chunk) => {
    size += chunk.length;
    if (size > bytes) stop(true);
  };
  const onEnd = () => stop(false);
  const onGone = () => stop(true);
  const timer = setTimeout(onGone, ms).unref();
  req.on('data', onData);
  req.on('end', onEnd);
  req.on('error', onGone);
  // The connection, not the request: an answered request no longer hears of it.
  socket.on('close', onGone);
  req.resume();
  answer({ Connection: 'close' });
}

const OPEN_SQUARE = 0x5b;
const OPEN_CURLY = 0x7b;
const CLOSE_SQUARE = 0x5d;
const CLOSE_CURLY = 0x7d;
const QUOTE = 0x22;
const BACKSLASH = 0x5c;

/**
 * Whether JSON text nests arrays and objects deeper than `max`, counted on
 * the text before parsing (so even text that would take the parser long to
 * build is refused at once). Strings are skipped whole: their closing quote
 * is the next one not escaped by an odd run of backslashes.
 * @param {string} text
 * @param {number} max
 */
export function nestsDeeper(text, max) {
  if (text.length <= max) return false;
  let depth = 0;
  for (let i = 0; i < text.length; i++) {
    const code = text.charCodeAt(i);
    if (code === QUOTE) {
      let end = i;
      for (;;) {
        end = text.indexOf('"', end + 1);
        if (end === -1) return false;
        let slashes = 0;
        while (text.charCodeAt(end - 1 - slashes) === BACKSLASH) slashes++;
        if (slashes % 2 === 0) break;
      }
      i = end;
    } else if (code === OPEN_SQUARE || code === OPEN_CURLY) {
      if (++depth > max) return true;
    } else if (code === CLOSE_SQUARE || code === CLOSE_CURLY) {
      depth--;
    }
  }
  return false;
}

const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;
/** A \u escape of a surrogate somewhere in the text: only then can a string hold a lone one. */
const SURROGATE_ESCAPE = /\\u[dD][89a-fA-F]/;

/**
 * @param {unknown} value
 * @returns {boolean}
 */
function holdsLoneSurrogate(value) {
  if (typeof value === 'string') return LONE_SURROGATE.test(value);
  if (typeof value !== 'object' || value === null) return false;
  if (Array.isArray(value)) return value.some(holdsLoneSurrogate);
  for (const [key, member] of Object.entries(value)) {
    if (LONE_SURROGATE.test(key) || holdsLoneSurrogate(member)) return true;
  }
  return false;
}

/**
 * @param {Buffer} raw  a whole body, not empty
 * @returns {unknown}
 */
export function parseJsonBody(raw) {
  if (!isUtf8(raw)) throw new HttpError('INVALID_TEXT', 'the request body is not valid UTF-8');
  const text = raw.toString('utf8');
  if (nestsDeeper(text, MAX_JSON_DEPTH)) {
    throw new HttpError('JSON_TOO_DEEP', `the request body nests arrays and objects deeper than ${MAX_JSON_DEPTH} levels`);
  }
  /** @type {unknown} */
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    throw new HttpError('INVALID_JSON', 'the request body is not valid JSON');
  }
  if (SURROGATE_ESCAPE.test(text) && holdsLoneSurrogate(value)) {
    throw new HttpError('INVALID_TEXT', 'the request body holds a text with a lone UTF-16 surrogate');
  }
  return value;
}
