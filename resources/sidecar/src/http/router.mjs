/**
 * Routes: a method and a path template such as "/api/nodes/:id", whose named
 * segments reach the handler as `params.id`, decoded.
 */

/** @typedef {import('node:http').IncomingMessage} Request */

/**
 * @typedef {object} RequestContext
 * @property {Request} req
 * @property {string} method
 * @property {string} path
 * @property {URLSearchParams} query
 * @property {Record<string, string>} params  the named path segments
 * @property {unknown} body     parsed JSON body; undefined when none was sent
 */

/**
 * What a handler gives back: the status (200 by default), the JSON value and
 * any further headers (a download's Content-Disposition); a file answer
 * gives its bytes and content type in `file` instead of a JSON body; a
 * streamed answer gives `stream`, which writes the whole answer itself (its
 * status and headers included, given the headers every answer carries).
 * @typedef {{ status?: number, body: unknown, headers?: Record<string, string>, file?: { contentType: string, data: Buffer }, stream?: (res: import('node:http').ServerResponse, headers: Record<string, string>) => Promise<void> }} Answer
 */

/**
 * @typedef {object} RouteOptions
 * @property {number} [maxBody]  largest body this address takes, in bytes
 *   (the engine-wide cap when absent)
 * @property {boolean} [streamBody]  the handler reads the body itself (an
 *   upload); it is not read as JSON first
 */

/**
 * @typedef {object} Route
 * @property {string} method
 * @property {RegExp} pattern   matched against the whole path
 * @property {string[]} names   names of the captured segments, in order
 * @property {number | undefined} maxBody
 * @property {boolean} [streamBody]
 * @property {(ctx: RequestContext) => Answer | Promise<Answer>} handle
 */

/**
 * @param {string} method
 * @param {string} pathTemplate
 * @param {(ctx: RequestContext) => Answer | Promise<Answer>} handle
 * @param {RouteOptions} [options]
 * @returns {Route}
 */
export function route(method, pathTemplate, handle, options = {}) {
  /** @type {string[]} */
  const names = [];
  const source = pathTemplate
    .split('/')
    .map((part) => {
      if (!part.startsWith(':')) return part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
      names.push(part.slice(1));
      return '([^/]+)';
    })
    .join('/');
  return { method, pattern: new RegExp(`^${source}$`), names, maxBody: options.maxBody, streamBody: options.streamBody, handle };
}

/**
 * The path and query of a request target, or null when it is not a path.
 * @param {string} target
 * @returns {{ path: string, search: string } | null}
 */
export function splitTarget(target) {
  if (target.charCodeAt(0) !== 0x2f /* "/" */) return null;
  const question = target.indexOf('?');
  const hash = target.indexOf('#');
  if (question === -1 && hash === -1) return { path: target, search: '' };
  if (question === -1 || (hash !== -1 && hash < question)) return { path: target.slice(0, hash), search: '' };
  return { path: target.slice(0, question), search: target.slice(question + 1, hash === -1 ? undefined : hash) };
}

/**
 * @param {string} part
 * @returns {string}
 */
function safeDecode(part) {
  if (!part.includes('%')) return part;
  try {
    return decodeURIComponent(part);
  } catch {
    return part;
  }
}

/**
 * @param {Route[]} routes
 * @returns {(method: string, path: string) => { route: Route, params: Record<string, string> } | null}
 */
export function createRouter(routes) {
  /** @type {Map<string, Route[]>} */
  const byMethod = new Map();
  for (const r of routes) {
    const list = byMethod.get(r.method) ?? [];
    list.push(r);
    byMethod.set(r.method, list);
  }
  return (method, path) => {
    for (const r of byMethod.get(method) ?? []) {
      const match = r.pattern.exec(path);
      if (!match) continue;
      /** @type {Record<string, string>} */
      const params = {};
      for (let i = 0; i < r.names.length; i++) params[/** @type {string} */ (r.names[i])] = safeDecode(match[i + 1] ?? '');
      return { route: r, params };
    }
    return null;
  };
}
