/**
 * Turning what a handler throws into an answer: its own HttpError as it is,
 * a database failure as DATABASE_ERROR (the interface says the database is
 * unreachable), anything else as INTERNAL, logged without its details reaching
 * the answer.
 */

import { HttpError } from '../errors.mjs';
import { describeError, logError } from '../log.mjs';

/** @typedef {import('node:http').IncomingMessage} Request */

/**
 * The request as a log line names it: method and path, never the query (it
 * may carry something private).
 * @param {Request} req
 */
export function requestLabel(req) {
  return `${req.method} ${(req.url ?? '').split('?')[0]?.slice(0, 200)}`;
}

/**
 * @param {unknown} err
 * @param {Request} req
 * @returns {HttpError}
 */
export function toHttpError(err, req) {
  if (err instanceof HttpError) return err;
  logError(`${requestLabel(req)}: ${describeError(err)}`);
  const code = /** @type {{ code?: unknown }} */ (err)?.code;
  if (typeof code === 'string' && code.startsWith('SQLITE_')) {
    return new HttpError('DATABASE_ERROR', `database error: ${describeError(err)}`);
  }
  return new HttpError('INTERNAL', 'internal error');
}
