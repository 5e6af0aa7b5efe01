import { ERROR_CODES } from './error-codes.mjs';

/** @typedef {import('./error-codes.mjs').ErrorCode} ErrorCode */

/**
 * A failure that stops the engine before it serves anything. Its message is
 * written to stderr as one line and the process exits with code 1.
 */
export class StartupError extends Error {
  /** @param {string} message */
  constructor(message) {
    super(message);
    this.name = 'StartupError';
  }
}

/**
 * A request that cannot be served as asked. Answered as
 * {"error": {"code", "message", ...extra}} with the code's status.
 */
export class HttpError extends Error {
  /**
   * @param {ErrorCode} code
   * @param {string} message
   * @param {Record<string, unknown>} [extra] further members of the error body
   */
  constructor(code, message, extra) {
    super(message);
    this.name = 'HttpError';
    /** @type {number} */
    this.status = ERROR_CODES[code];
    this.code = code;
    this.extra = extra;
  }
}

/**
 * @param {string} message
 * @param {ErrorCode} [code]
 */
export const badRequest = (message, code = 'VALIDATION') => new HttpError(code, message);

/** @param {string} what */
export const notFound = (what) => new HttpError('NOT_FOUND', `${what} not found`);
