/**
 * The engine answers only its own page.
 *
 * - Host must be 127.0.0.1:PORT or localhost:PORT (or the host of a listed
 *   development origin), else 403 HOST_REFUSED: a page of another site that
 *   resolves its own name to the loopback (DNS rebinding) still sends its own
 *   Host.
 * - An Origin other than the allowed ones gets 403 ORIGIN_REFUSED; a request
 *   without Origin (the shell's probe, tools) passes. Allowed origins get CORS
 *   with Content-Disposition exposed.
 * - A body must be application/json (415), so every write needs a preflight.
 */

import { HttpError } from '../errors.mjs';

/** @typedef {import('node:http').IncomingMessage} Request */

/**
 * @param {object} options
 * @param {() => number} options.port     the port the engine listens on
 * @param {Set<string>} options.allowedOrigins
 */
export function createGuards({ port, allowedOrigins }) {
  // A development server that proxies /api keeps its own Host; the hosts of
  // the listed development origins are trusted like the origins themselves.
  /** @type {Set<string>} */
  const devHosts = new Set();
  for (const origin of allowedOrigins) {
    if (origin.startsWith('http://') || origin.startsWith('https://')) devHosts.add(new URL(origin).host.toLowerCase());
  }

  return {
    /**
     * Checks Host and Origin; gives the CORS headers of every answer.
     * @param {Request} req
     * @returns {Record<string, string>}
     * @throws {HttpError}
     */
    admit(req) {
      const host = (req.headers.host ?? '').toLowerCase();
      const p = port();
      if (host !== `127.0.0.1:${p}` && host !== `localhost:${p}` && !devHosts.has(host)) {
        throw new HttpError('HOST_REFUSED', `requests must be addressed to 127.0.0.1:${p}`);
      }
      const origin = req.headers.origin;
      if (origin === undefined) return {};
      if (!allowedOrigins.has(origin)) throw new HttpError('ORIGIN_REFUSED', 'requests from this origin are not allowed');
      return { 'Access-Control-Allow-Origin': origin, 'Access-Control-Expose-Headers': 'Content-Disposition', Vary: 'Origin' };
    },

    /**
     * The headers of a preflight's answer.
     * @param {Request} req
     * @param {Record<string, string>} cors
     * @returns {Record<string, string>}
     */
    preflight(req, cors) {
      /** @type {Record<string, string>} */
      const headers = {
        ...cors,
        'Access-Control-Allow-Methods': 'GET, POST, PUT, PATCH, DELETE',
        'Access-Control-Allow-Headers': 'Content-Type',
        'Access-Control-Max-Age': '600',
      };
      if (req.headers['access-control-request-private-network'] === 'true' && req.headers.origin !== undefined) {
        headers['Access-Control-Allow-Private-Network'] = 'true';
      }
      return headers;
    },
  };
}

/**
 * Whether the request carries a body.
 * @param {Request} req
 */
export function hasBody(req) {
  const length = req.headers['content-length'];
  if (length !== undefined) return Number(length) > 0;
  return req.headers['transfer-encoding'] !== undefined;
}

/**
 * @param {Request} req
 * @throws {HttpError} when the body is not declared as JSON
 */
export function requireJsonBody(req) {
  const type = req.headers['content-type'];
  if (type?.split(';', 1)[0]?.trim().toLowerCase() !== 'application/json') {
    throw new HttpError('UNSUPPORTED_MEDIA_TYPE', 'request bodies must be JSON with the content type application/json');
  }
}
