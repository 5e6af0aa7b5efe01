/**
 * Web search through the configured provider, each spoken in its own public
 * API. Only the query (and the language hint, and the key in its header)
 * leaves the machine. Results keep only http(s) addresses, with entities and
 * markup decoded, de-duplicated and cut to the configured count.
 *
 * Each remote endpoint's base can be moved by an environment variable for the
 * tests (VELMORANT_SEARCH_ENDPOINT_DDG, _TAVILY, _SERPER, _BRAVE); it is never
 * settable through the API, so no request can send a stored key elsewhere.
 */

import { HttpError } from '../errors.mjs';
import { KEY_ENV } from './search-config.mjs';
import { parseHTML } from './html.mjs';
import { OutboundError, isWebUrl, outbound } from './outbound.mjs';

const DEFAULT_BASES = /** @type {const} */ ({
  ddg: 'https://html.duckduckgo.com',
  tavily: 'https://api.tavily.com',
  serper: 'https://google.serper.dev',
  brave: 'https://api.search.brave.com',
});

/** @param {keyof typeof DEFAULT_BASES} provider */
function base(provider) {
  const override = (process.env[`VELMORANT_SEARCH_ENDPOINT_${provider.toUpperCase()}`] ?? '').trim();
  return (override || DEFAULT_BASES[provider]).replace(/\/+$/, '');
}

/** Longest query sent (characters). */
export const MAX_QUERY = 400;

/**
 * The query as it will leave the machine: trimmed, white space collapsed,
 * capped. Applying it twice changes nothing.
 * @param {string} q
 */
export function normaliseQuery(q) {
  return q.replace(/\s+/gu, ' ').trim().slice(0, MAX_QUERY).trim();
}

/**
 * Markup and entities of a snippet as plain text.
 * @param {unknown} html
 */
export function plainText(html) {
  if (typeof html !== 'string' || html === '') return '';
  const { document } = parseHTML(`<!doctype html><html><body><div>${html}</div></body></html>`);
  return (document.querySelector('div')?.textContent ?? '').replace(/\s+/gu, ' ').trim();
}

/**
 * @typedef {object} WebSearchResult
 * @property {string} title
 * @property {string} url
 * @property {string} [snippet]
 */

/**
 * @param {Array<{ title?: unknown, url?: unknown, snippet?: unknown }>} raw
 * @param {number} max
 * @returns {WebSearchResult[]}
 */
export function cleanResults(raw, max) {
  /** @type {WebSearchResult[]} */
  const results = [];
  const seen = new Set();
  for (const item of raw) {
    if (results.length >= max) break;
    if (!isWebUrl(item.url) || seen.has(item.url)) continue;
    seen.add(item.url);
    const snippet = plainText(item.snippet);
    results.push({ title: plainText(item.title) || item.url, url: item.url, ...(snippet ? { snippet } : {}) });
  }
  return results;
}

/**
 * @param {string} provider
 * @param {number} status
 */
function statusError(provider, status) {
  if (status === 401 || status === 403) {
    return new HttpError('SEARCH_AUTH_FAILED', `${provider} refused the API key (HTTP ${status}): check the key in the search settings`, { provider });
  }
  if (status === 429) return new HttpError('SEARCH_RATE_LIMITED', `${provider} is limiting requests (HTTP 429): try again later`, { provider });
  return new HttpError('SEARCH_FAILED', `${provider} answered HTTP ${status}`, { provider });
}

/**
 * @param {string} provider
 * @param {string} url
 * @param {Parameters<typeof outbound>[1]} options
 */
async function call(provider, url, options) {
  try {
    return await outbound(url, { maxBytes: 5 * 1024 * 1024, ...options });
  } catch (err) {
    if (err instanceof OutboundError && err.kind === 'timeout') {
      throw new HttpError('SEARCH_UNREACHABLE', `${provider} did not answer in time`, { provider });
    }
    const reason = err instanceof OutboundError ? err.message : 'connection failed';
    throw new HttpError('SEARCH_UNREACHABLE', `${provider} cannot be reached: ${reason}`, { provider });
  }
}

/**
 * @param {string} provider
 * @param {import('./outbound.mjs').OutboundAnswer} answer
 * @returns {any}
 */
function jsonOf(provider, answer) {
  try {
    return JSON.parse(answer.body.toString('utf8'));
  } catch {
    throw new HttpError('SEARCH_FAILED', `${provider} answered something that is not JSON`, { provider });
  }
}

/** @param {unknown} value @returns {any[]} */
const list = (value) => (Array.isArray(value) ? value : []);

/**
 * The address of a DuckDuckGo result: its redirect link unwrapped.
 * @param {string | null} href
 */
function ddgTarget(href) {
  if (!href) return null;
  try {
    const url = new URL(href, 'https://duckduckgo.com');
    const wrapped = url.searchParams.get('uddg');
    if (wrapped) return wrapped;
    return url.href;
  } catch {
    return null;
  }
}

/**
 * Runs one confirmed search.
 * @param {import('./search-config.mjs').StoredSearchConfig} config
 * @param {string | null} key
 * @param {string} q  the query exactly as confirmed
 * @returns {Promise<WebSearchResult[]>}
 */
export async function searchWeb(config, key, q) {
  const max = config.maxResults;
  const lang = config.language;
  switch (config.provider) {
    case 'ddg': {
      const form = new URLSearchParams({ q });
      if (lang) form.set('kl', lang);
      const answer = await call('ddg', `${base('ddg')}/html/`, {
        method: 'POST',
        headers: { 'content-type': 'application/x-www-form-urlencoded', accept: 'text/html' },
        body: form.toString(),
      });
      const html = answer.body.toString('utf8');
      if (answer.status === 202 || /anomaly|captcha|unusual traffic/i.test(html.slice(0, 20000)) && !/result__a/.test(html)) {
        throw new HttpError('SEARCH_FAILED', 'DuckDuckGo asked for a bot check: try again later or choose another provider', { provider: 'ddg' });
      }
      if (answer.status !== 200) throw statusError('ddg', answer.status);
      const { document } = parseHTML(html);
      const items = [...document.querySelectorAll('.result')]
        .filter((el) => !el.classList.contains('result--ad'))
        .map((el) => {
          const link = el.querySelector('a.result__a');
          return {
            title: link?.textContent ?? '',
            url: ddgTarget(link?.getAttribute('href') ?? null),
            snippet: el.querySelector('.result__snippet')?.textContent ?? '',
          };
        });
      return cleanResults(items, max);
    }
    case 'searxng': {
      const params = new URLSearchParams({ q, format: 'json' });
      if (lang) params.set('language', lang);
      const answer = await call('searxng', `${config.baseUrl}/search?${params}`, { headers: { accept: 'application/json' } });
      if (answer.status === 403) {
        throw new HttpError('SEARCH_FAILED', 'the SearXNG instance refuses JSON answers: enable the "json" format in its settings', { provider: 'searxng' });
      }
      if (answer.status !== 200) throw statusError('searxng', answer.status);
      const body = jsonOf('searxng', answer);
      return cleanResults(list(body?.results).map((r) => ({ title: r?.title, url: r?.url, snippet: r?.content })), max);
    }
    case 'tavily': {
      const answer = await call('tavily', `${base('tavily')}/search`, {
        method: 'POST',
        headers: { 'content-type': 'application/json', authorization: `Bearer ${key}` },
        body: JSON.stringify({ query: q, max_results: max, search_depth: config.tavilyDepth }),
      });
      if (answer.status !== 200) throw statusError('tavily', answer.status);
      const body = jsonOf('tavily', answer);
      return cleanResults(list(body?.results).map((r) => ({ title: r?.title, url: r?.url, snippet: r?.content })), max);
    }
    case 'serper': {
      const answer = await call('serper', `${base('serper')}/search`, {
        method: 'POST',
        headers: { 'content-type': 'application/json', 'x-api-key': String(key) },
        body: JSON.stringify({ q, num: max, ...(lang ? { hl: lang } : {}) }),
      });
      if (answer.status !== 200) throw statusError('serper', answer.status);
      const body = jsonOf('serper', answer);
      return cleanResults(list(body?.organic).map((r) => ({ title: r?.title, url: r?.link, snippet: r?.snippet })), max);
    }
    case 'brave': {
      const params = new URLSearchParams({ q, count: String(max) });
      if (lang) params.set('search_lang', lang);
      const answer = await call('brave', `${base('brave')}/res/v1/web/search?${params}`, {
        headers: { accept: 'application/json', 'x-subscription-token': String(key) },
      });
      if (answer.status === 422) throw new HttpError('SEARCH_FAILED', 'Brave refused the request (HTTP 422): check the language code', { provider: 'brave' });
      if (answer.status !== 200) throw statusError('brave', answer.status);
      const body = jsonOf('brave', answer);
      return cleanResults(list(body?.web?.results).map((r) => ({ title: r?.title, url: r?.url, snippet: r?.description })), max);
    }
    default:
      throw new HttpError('SEARCH_DISABLED', 'web search is off: choose a provider in the search settings');
  }
}

/**
 * Refuses, before anything is confirmed or sent, a configuration that cannot
 * search: the provider off, a key missing, SearXNG without an address.
 * @param {import('./search-config.mjs').StoredSearchConfig} config
 * @param {{ key: string } | null} key
 */
export function checkUsable(config, key) {
  if (config.provider === 'disabled') {
    throw new HttpError('SEARCH_DISABLED', 'web search is off: choose a provider in the search settings');
  }
  if (config.provider === 'searxng' && !config.baseUrl) {
    throw new HttpError('SEARCH_NOT_CONFIGURED', 'SearXNG needs the address of an instance in the search settings', { provider: 'searxng' });
  }
  const envName = KEY_ENV[config.provider];
  if (envName && !key) {
    throw new HttpError('MISSING_API_KEY', `no API key for ${config.provider}: enter one in the search settings or set ${envName}`, {
      provider: config.provider,
      apiKeyEnv: envName,
    });
  }
}
