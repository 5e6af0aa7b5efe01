/**
 * The engine answers only its own page.
 *
 * - Host must be 127.0.0.1:PORT or localhost:PORT (or the host of a listed
 *   development origin), else 403 HOST_REFUSED: a page of another site that
 *   resolves its own name to the loopback (DNS rebinding) still sends its own
 *   Host.
 * - An Origin other than the allowed ones gets 403 ORIGIN_REFUSED; a request
 *   without Origin (the shell's probe, tools) passes. Allowed origins get CORS
 *   with Content-Disposition exposed, and the detailed timing of their requests.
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

  // The two hosts of the bound port, made again only if the port changes.
  let knownPort = -1;
  let hostIp = '';
  let hostName = '';
  /**
   * The CORS headers of each allowed origin, made once (never changed by
   * their users, who copy them).
   * @type {Map<string, Record<string, string>>}
   */
  const corsByOrigin = new Map();
  for (const origin of allowedOrigins) {
    corsByOrigin.set(
      origin,
      // The page may read the timing of its own requests (request sent, first byte), not only their start and end.
      Object.freeze({
        'Access-Control-Allow-Origin': origin,
        'Access-Control-Expose-Headers': 'Content-Disposition',
        'Timing-Allow-Origin': origin,
        Vary: 'Origin',
      }),
    );
  }
  /** @type {Record<string, string>} */
  const noCors = Object.freeze({});

  return {
    /**
     * Checks Host and Origin; gives the CORS headers of every answer.
     * @param {Request} req
     * @returns {Record<string, string>}
     * @throws {HttpError}
     */
    admit(req) {
      const p = port();
      if (p !== knownPort) {
        knownPort = p;
        hostIp = `127.0.0.1:${p}`;
        hostName = `localhost:${p}`;
      }
      const given = req.headers.host ?? '';
      if (given !== hostIp) {
        const host = given.toLowerCase();
        if (host !== hostIp && host !== hostName && !devHosts.has(host)) {
          throw new HttpError('HOST_REFUSED', `requests must be addressed to 127.0.0.1:${p}`);
        }
      }
      const origin = req.headers.origin;
      if (origin === undefined) return noCors;
      const cors = corsByOrigin.get(origin);
      if (cors === undefined) throw new HttpError('ORIGIN_REFUSED', 'requests from this origin are not allowed');
      return cors;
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
