/**
 * The server's request listener: guards (./http/guards.mjs), routing
 * (./http/router.mjs), bodies (./http/body.mjs), answers (./http/answers.mjs)
 * and failures (./http/failures.mjs) put together. Every failure is answered
 * as {"error": {"code", "message", ...}}.
 */

import { HttpError } from './errors.mjs';
import { JsonText, sendEmpty, sendError, sendFile, sendJson } from './http/answers.mjs';
import { BODY_BUDGET, MAX_BODY_BYTES, SMALL_BODY, answerUnread, createBudget, parseJsonBody, readBody } from './http/body.mjs';
import { toHttpError } from './http/failures.mjs';
import { createGuards, hasBody, requireJsonBody } from './http/guards.mjs';
import { createRouter, route, splitTarget } from './http/router.mjs';
import { ENGINE_VERSION } from './version.mjs';

export { ENGINE_VERSION, JsonText, MAX_BODY_BYTES, route };

/** @typedef {import('node:http').IncomingMessage} Request */
/** @typedef {import('node:http').ServerResponse} Response */
/** @typedef {import('./http/router.mjs').Route} Route */
/** @typedef {import('./http/router.mjs').RequestContext} RequestContext */
/** @typedef {import('./http/router.mjs').Answer} Answer */

/**
 * @typedef {object} HandlerOptions
 * @property {() => number} port         the port the engine listens on (known once listening)
 * @property {Set<string>} allowedOrigins
 * @property {Route[]} routes
 */

/**
 * Answers a failure; the unread rest of the request's body, if any, is
 * dropped so that a sender still sending gets the answer.
 * @param {Request} req
 * @param {Response} res
 * @param {HttpError} err
 * @param {Record<string, string>} [headers]
 */
function refuse(req, res, err, headers = {}) {
  answerUnread(req, (close) => sendError(res, err, { ...headers, ...close }));
}

/**
 * Makes the server's request listener.
 * @param {HandlerOptions} options
 * @returns {(req: Request, res: Response) => void}
 */
export function createRequestHandler({ port, allowedOrigins, routes }) {
  const guards = createGuards({ port, allowedOrigins });
  const match = createRouter(routes);
  const budget = createBudget(BODY_BUDGET);

  /**
   * Reads and parses the JSON body.
   * @param {Request} req
   * @param {number} limit
   * @returns {Promise<unknown>}
   */
  async function jsonBody(req, limit) {
    requireJsonBody(req);
    const length = req.headers['content-length'];
    const declared = length === undefined ? undefined : Number(length);
    if (declared !== undefined && declared > limit) return readBody(req, limit, declared);
    // A body without a declared length may grow to the cap.
    const bytes = declared ?? limit;
    const release = bytes <= SMALL_BODY ? undefined : await budget.acquire(bytes);
    /** @type {Buffer} */
    let raw;
    try {
      raw = await readBody(req, limit, declared);
    } finally {
      release?.();
    }
    return raw.length > 0 ? parseJsonBody(raw) : undefined;
  }

  /**
   * Writes a handler's answer.
   * @param {Response} res
   * @param {Answer} answer
   * @param {Record<string, string>} cors
   */
  function answerWith(res, answer, cors) {
    if (res.headersSent) return;
    const headers = answer.headers ? { ...answer.headers, ...cors } : cors;
    if (answer.stream) answer.stream(res, headers);
    else if (answer.file) sendFile(res, answer.status ?? 200, answer.file, headers);
    else sendJson(res, answer.status ?? 200, answer.body, headers);
  }

  /**
   * Answers what a handler threw or rejected with.
   * @param {Request} req
   * @param {Response} res
   * @param {unknown} err
   * @param {Record<string, string>} cors
   */
  function fail(req, res, err, cors) {
    // A sender that went away mid-body is owed nothing, nor is it a fault here.
    if (res.headersSent || req.socket.destroyed) return;
    refuse(req, res, toHttpError(err, req), cors);
  }

  /**
   * Runs the route's handler and answers; a handler that answers at once
   * (most of them: the database is synchronous) is answered without a
   * detour through promises.
   * @param {Request} req
   * @param {Response} res
   * @param {RequestContext} ctx
   * @param {Route} found
   * @param {Record<string, string>} cors
   */
  function run(req, res, ctx, found, cors) {
    /** @type {Answer | Promise<Answer>} */
    let answer;
    try {
      answer = found.handle(ctx);
    } catch (err) {
      fail(req, res, err, cors);
      return;
    }
    if (answer instanceof Promise) {
      answer.then(
        (value) => answerWith(res, value, cors),
        (err) => fail(req, res, err, cors),
      );
    } else {
      answerWith(res, answer, cors);
    }
  }

  return (req, res) => {
    const method = req.method ?? 'GET';
    /** @type {Record<string, string>} */
    let cors;
    try {
      cors = guards.admit(req);
    } catch (err) {
      refuse(req, res, toHttpError(err, req));
      return;
    }

    if (method === 'OPTIONS') {
      answerUnread(req, (close) => sendEmpty(res, 204, { ...guards.preflight(req, cors), ...close }));
      return;
    }

    const target = splitTarget(req.url ?? '');
    if (target === null) {
      refuse(req, res, new HttpError('NOT_FOUND', 'no route for this address'), cors);
      return;
    }

    if (target.path === '/healthz' && (method === 'GET' || method === 'HEAD')) {
      answerUnread(req, (close) => sendJson(res, 200, { status: 'ok', version: ENGINE_VERSION }, { ...cors, ...close }, method === 'GET'));
      return;
    }

    const found = match(method, target.path);
    if (!found) {
      refuse(req, res, new HttpError('NOT_FOUND', `no route for ${method} ${target.path.slice(0, 200)}`), cors);
      return;
    }

    const r = found.route;
    const ctx = requestContext(req, method, target, found.params);
    if (r.streamBody || !hasBody(req)) {
      run(req, res, ctx, r, cors);
      return;
    }
    // An async reader: what it refuses arrives as a rejection.
    jsonBody(req, r.maxBody ?? MAX_BODY_BYTES).then(
      (body) => {
        ctx.body = body;
        run(req, res, ctx, r, cors);
      },
      (err) => fail(req, res, err, cors),
    );
  };
}

/**
 * A handler's view of the request; the query is parsed only when read.
 * @param {Request} req
 * @param {string} method
 * @param {{ path: string, search: string }} target
 * @param {Record<string, string>} params
 * @returns {RequestContext}
 */
function requestContext(req, method, target, params) {
  /** @type {URLSearchParams | undefined} */
  let query;
  return {
    req,
    method,
    path: target.path,
    get query() {
      query ??= new URLSearchParams(target.search);
      return query;
    },
    params,
    body: undefined,
  };
}
