/**
 * Request bodies: read as they arrive under a size cap, a few at a time, and
 * parsed as JSON with limits that every real request stays far under.
 *
 * - Over its address's cap a body answers 413 PAYLOAD_TOO_LARGE; reading stops
 *   there, before the rest arrives.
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
 * How much of a refused body is read and dropped so that its sender still
 * gets the answer (a client still sending when the connection closes sees a
 * reset, not the answer); past it the connection is cut.
 */
export const MAX_DISCARD_BYTES = 64 * 1024 * 1024;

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
 * Reads the rest of a body that will not be used and drops it, up to `limit`
 * bytes; resolves with whether the body ended within that.
 * @param {import('node:stream').Readable} stream
 * @param {number} limit
 * @returns {Promise<boolean>}
 */
export function discardBody(stream, limit) {
  return new Promise((resolve) => {
    if (stream.readableEnded) {
      resolve(true);
      return;
    }
    if (stream.destroyed) {
      resolve(false);
      return;
    }
    let size = 0;
    /** @param {boolean} ended */
    const done = (ended) => {
      stream.off('data', onData);
      stream.off('end', onEnd);
      stream.off('close', onClose);
      stream.off('error', onClose);
      resolve(ended);
    };
    /** @param {Buffer} chunk */
    const onData = (chunk) => {
      size += chunk.length;
      if (size > limit) {
        stream.pause();
        done(false);
      }
    };
    const onEnd = () => done(true);
    const onClose = () => done(false);
    stream.on('data', onData);
    stream.on('end', onEnd);
    stream.on('close', onClose);
    stream.on('error', onClose);
    stream.resume();
  });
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
