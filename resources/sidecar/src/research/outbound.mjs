/**
 * Requests the engine sends to other machines (search services, pages): each
 * one bounded in time (a connect time-out until the answer starts, a total
 * time-out for the whole body) and in size, with redirects followed by hand
 * so that every hop is checked again.
 */

/** Time allowed until an answer starts (ms). */
export const CONNECT_TIMEOUT_MS = 10_000;
/** Time allowed for a whole request, body included (ms). */
export const TOTAL_TIMEOUT_MS = 20_000;

/**
 * The time-outs in force: VELMORANT_OUTBOUND_TIMEOUT_MS (tests only) shortens
 * both.
 * @returns {{ connectMs: number, totalMs: number }}
 */
export function outboundTimeouts() {
  const override = Number(process.env.VELMORANT_OUTBOUND_TIMEOUT_MS);
  if (Number.isInteger(override) && override > 0) return { connectMs: override, totalMs: override * 2 };
  return { connectMs: CONNECT_TIMEOUT_MS, totalMs: TOTAL_TIMEOUT_MS };
}

/** Why an outbound request failed. */
export class OutboundError extends Error {
  /**
   * @param {'timeout' | 'network' | 'too-large' | 'redirects' | 'scheme'} kind
   * @param {string} message
   */
  constructor(kind, message) {
    super(message);
    this.name = 'OutboundError';
    this.kind = kind;
  }
}

/**
 * Whether a text is an absolute http or https address.
 * @param {unknown} value
 * @returns {value is string}
 */
export function isWebUrl(value) {
  if (typeof value !== 'string') return false;
  try {
    const url = new URL(value);
    return url.protocol === 'http:' || url.protocol === 'https:';
  } catch {
    return false;
  }
}

/**
 * @typedef {object} OutboundAnswer
 * @property {number} status
 * @property {Headers} headers
 * @property {Buffer} body
 * @property {string} url  the address finally answered (after redirects)
 */

/**
 * @param {string} url
 * @param {object} [options]
 * @param {string} [options.method]
 * @param {Record<string, string>} [options.headers]
 * @param {string} [options.body]
 * @param {number} [options.maxBytes]   larger bodies fail with kind "too-large"
 * @param {number} [options.maxRedirects] 0 = redirects are answers
 * @param {number} [options.totalFactor]  the total time-out times this (for slow work at the other end)
 * @returns {Promise<OutboundAnswer>}
 */
export async function outbound(url, options = {}) {
  const timeouts = outboundTimeouts();
  const connectMs = timeouts.connectMs;
  const totalMs = timeouts.totalMs * (options.totalFactor ?? 1);
  const maxBytes = options.maxBytes ?? 5 * 1024 * 1024;
  const maxRedirects = options.maxRedirects ?? 0;
  const controller = new AbortController();
  let timedOut = false;
  const total = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, totalMs);
  try {
    let current = url;
    for (let hop = 0; ; hop++) {
      if (!isWebUrl(current)) throw new OutboundError('scheme', 'only http and https addresses can be fetched');
      const connect = setTimeout(() => {
        timedOut = true;
        controller.abort();
      }, connectMs);
      /** @type {Response} */
      let res;
      try {
        res = await fetch(current, {
          method: options.method ?? 'GET',
          headers: options.headers,
          body: options.body,
          redirect: 'manual',
          signal: controller.signal,
        });
      } finally {
        clearTimeout(connect);
      }
      const location = res.headers.get('location');
      if (res.status >= 300 && res.status < 400 && location && maxRedirects > 0) {
        await res.body?.cancel();
        if (hop >= maxRedirects) throw new OutboundError('redirects', `more than ${maxRedirects} redirects`);
        current = new URL(location, current).href;
        continue;
      }
      const declared = Number(res.headers.get('content-length'));
      if (Number.isFinite(declared) && declared > maxBytes) {
        await res.body?.cancel();
        throw new OutboundError('too-large', `the answer is larger than ${maxBytes} bytes`);
      }
      /** @type {Buffer[]} */
      const chunks = [];
      let size = 0;
      if (res.body) {
        for await (const chunk of res.body) {
          size += chunk.length;
          if (size > maxBytes) {
            controller.abort();
            throw new OutboundError('too-large', `the answer is larger than ${maxBytes} bytes`);
          }
          chunks.push(Buffer.from(chunk));
        }
      }
      return { status: res.status, headers: res.headers, body: Buffer.concat(chunks), url: current };
    }
  } catch (err) {
    if (err instanceof OutboundError) throw err;
    if (timedOut) throw new OutboundError('timeout', `no answer within ${Math.round(totalMs / 1000)} s`);
    const cause = /** @type {{ cause?: { code?: string } }} */ (err).cause;
    throw new OutboundError('network', cause?.code ? `connection failed (${cause.code})` : 'connection failed');
  } finally {
    clearTimeout(total);
  }
}
