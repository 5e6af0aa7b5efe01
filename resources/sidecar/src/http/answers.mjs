/**
 * Writing answers: every answer is JSON with the same safety headers; a
 * failure is {"error": {"code", "message", ...}}.
 */

/** @typedef {import('node:http').ServerResponse} Response */
/** @typedef {import('../errors.mjs').HttpError} HttpError */

/**
 * An answer body that is already JSON: one text, or pieces (texts and UTF-8
 * bytes) written one after the other, so a large answer read from the
 * database as bytes is never turned into a string and back.
 */
export class JsonText {
  /** @param {string | Array<string | Buffer>} content */
  constructor(content) {
    /**
     * One text is kept as it is: Node sends it in the same write as the
     * headers (small answers, such as a node's record).
     * @type {string | null}
     */
    this.text = typeof content === 'string' ? content : null;
    /** @type {Buffer[]} */
    this.parts =
      typeof content === 'string' ? [] : content.map((part) => (typeof part === 'string' ? Buffer.from(part, 'utf8') : part));
  }

  get byteLength() {
    if (this.text !== null) return Buffer.byteLength(this.text);
    return this.parts.reduce((sum, part) => sum + part.length, 0);
  }
}

/** Headers of every answer besides its content type and length. */
const COMMON_HEADERS = { 'Cache-Control': 'no-store', 'X-Content-Type-Options': 'nosniff' };

/**
 * @param {Response} res
 * @param {number} status
 * @param {unknown} body  a JSON value, or JsonText
 * @param {Record<string, string>} [headers]
 * @param {boolean} [withBody] false for HEAD: the headers only
 */
export function sendJson(res, status, body, headers = {}, withBody = true) {
  if (!(body instanceof JsonText) || body.text !== null) {
    // One text: Node sends it in the same write as the headers.
    const text = body instanceof JsonText ? /** @type {string} */ (body.text) : JSON.stringify(body);
    res.writeHead(status, {
      ...headers,
      'Content-Type': 'application/json; charset=utf-8',
      'Content-Length': Buffer.byteLength(text),
      ...COMMON_HEADERS,
    });
    res.end(withBody ? text : undefined);
    return;
  }
  res.writeHead(status, {
    ...headers,
    'Content-Type': 'application/json; charset=utf-8',
    'Content-Length': body.byteLength,
    ...COMMON_HEADERS,
  });
  if (!withBody) {
    res.end();
    return;
  }
  const last = body.parts.length - 1;
  body.parts.forEach((part, i) => (i === last ? res.end(part) : res.write(part)));
  if (last < 0) res.end();
}

/**
 * A file answer (an export): its bytes under their own content type.
 * @param {Response} res
 * @param {number} status
 * @param {{ contentType: string, data: Buffer }} file
 * @param {Record<string, string>} [headers]
 */
export function sendFile(res, status, file, headers = {}) {
  res.writeHead(status, { ...headers, 'Content-Type': file.contentType, 'Content-Length': file.data.length, ...COMMON_HEADERS });
  res.end(file.data);
}

/**
 * @param {Response} res
 * @param {HttpError} err
 * @param {Record<string, string>} [headers]
 */
export function sendError(res, err, headers = {}) {
  sendJson(res, err.status, { error: { code: err.code, message: err.message, ...err.extra } }, headers);
}

/**
 * An empty answer (preflights).
 * @param {Response} res
 * @param {number} status
 * @param {Record<string, string>} headers
 */
export function sendEmpty(res, status, headers) {
  res.writeHead(status, { ...headers, 'Content-Length': '0' });
  res.end();
}
