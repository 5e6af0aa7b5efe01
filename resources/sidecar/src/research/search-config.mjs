/**
 * The web-search configuration: the provider and its options in app_settings,
 * and each provider's API key apart from them, in an owner-only file beside
 * the database (never in the database, exports or synced data; never in an
 * answer, a log line or an error text).
 */

import { chmodSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { badRequest } from '../errors.mjs';
import { isPlainObject, objectBody, oneOf, text } from '../validate.mjs';
import { isWebUrl } from './outbound.mjs';

export const SEARCH_PROVIDERS = /** @type {const} */ (['disabled', 'ddg', 'searxng', 'tavily', 'serper', 'brave']);
/** @typedef {typeof SEARCH_PROVIDERS[number]} SearchProvider */

/** Providers that need a key, with the environment variable that may hold it. */
export const KEY_ENV = /** @type {Readonly<Record<string, string>>} */ ({
  tavily: 'TAVILY_API_KEY',
  serper: 'SERPER_API_KEY',
  brave: 'BRAVE_API_KEY',
});

const SETTINGS_KEY = 'research.searchConfig';
const KEYS_FILE = 'search-keys.json';
export const DEFAULT_MAX_RESULTS = 5;
const MAX_KEY = 500;

/**
 * @typedef {object} StoredSearchConfig
 * @property {SearchProvider} provider
 * @property {string} [baseUrl]
 * @property {number} maxResults
 * @property {string} language
 * @property {'basic' | 'advanced'} tavilyDepth
 */

/** @param {string} key */
export function maskKey(key) {
  return key.length <= 8 ? '••••' : `${key.slice(0, 3)}••••${key.slice(-4)}`;
}

/**
 * @param {import('../settings.mjs').Settings} settings
 * @param {string} dataDir  folder of the database, where the key file lives
 * @param {NodeJS.ProcessEnv} [env]
 */
export function createSearchConfig(settings, dataDir, env = process.env) {
  const keysFile = path.join(dataDir, KEYS_FILE);

  /** @returns {Record<string, string>} */
  function readKeys() {
    try {
      const value = JSON.parse(readFileSync(keysFile, 'utf8'));
      if (!isPlainObject(value)) return {};
      /** @type {Record<string, string>} */
      const keys = {};
      for (const [provider, key] of Object.entries(value)) if (typeof key === 'string' && key) keys[provider] = key;
      return keys;
    } catch {
      return {};
    }
  }

  /** @param {Record<string, string>} keys */
  function writeKeys(keys) {
    const temp = `${keysFile}.${process.pid}.tmp`;
    writeFileSync(temp, JSON.stringify(keys), { mode: 0o600 });
    chmodSync(temp, 0o600);
    renameSync(temp, keysFile);
  }

  /** @returns {StoredSearchConfig} */
  function stored() {
    const value = settings.get(SETTINGS_KEY);
    const v = isPlainObject(value) ? value : {};
    const provider = SEARCH_PROVIDERS.includes(/** @type {any} */ (v.provider)) ? /** @type {SearchProvider} */ (v.provider) : 'disabled';
    return {
      provider,
      ...(typeof v.baseUrl === 'string' && v.baseUrl ? { baseUrl: v.baseUrl } : {}),
      maxResults: Number.isInteger(v.maxResults) && Number(v.maxResults) >= 1 && Number(v.maxResults) <= 10 ? Number(v.maxResults) : DEFAULT_MAX_RESULTS,
      language: typeof v.language === 'string' ? v.language : '',
      tavilyDepth: v.tavilyDepth === 'advanced' ? 'advanced' : 'basic',
    };
  }

  /**
   * The key of one provider and where it came from: the saved one wins over
   * the environment's.
   * @param {string} provider
   * @returns {{ key: string, source: 'saved' | 'env' } | null}
   */
  function keyOf(provider) {
    const envName = KEY_ENV[provider];
    if (!envName) return null;
    const saved = readKeys()[provider];
    if (saved) return { key: saved, source: 'saved' };
    const fromEnv = (env[envName] ?? '').trim();
    return fromEnv ? { key: fromEnv, source: 'env' } : null;
  }

  /** The configuration as answered: the key only as a mask. */
  function describe() {
    const config = stored();
    const key = keyOf(config.provider);
    return {
      provider: config.provider,
      ...(config.baseUrl ? { baseUrl: config.baseUrl } : {}),
      maxResults: config.maxResults,
      language: config.language,
      tavilyDepth: config.tavilyDepth,
      hasApiKey: key !== null,
      ...(key ? { apiKeyMasked: maskKey(key.key) } : {}),
      ...(key?.source === 'env' ? { apiKeySource: 'env' } : {}),
    };
  }

  /**
   * Applies a PATCH: absent members keep their value.
   * @param {unknown} body
   */
  function update(body) {
    const b = objectBody(body, ['provider', 'apiKey', 'baseUrl', 'maxResults', 'language', 'tavilyDepth']);
    const next = stored();
    if (b.provider !== undefined) next.provider = oneOf(b.provider, 'provider', SEARCH_PROVIDERS);
    if (b.baseUrl !== undefined) {
      const baseUrl = text(b.baseUrl, 'baseUrl', 2000).trim();
      if (baseUrl === '') delete next.baseUrl;
      else if (!isWebUrl(baseUrl)) throw badRequest('baseUrl must be an http or https address');
      else next.baseUrl = baseUrl.replace(/\/+$/, '');
    }
    if (b.maxResults !== undefined) {
      if (!Number.isInteger(b.maxResults) || Number(b.maxResults) < 1 || Number(b.maxResults) > 10) {
        throw badRequest('maxResults must be an integer from 1 to 10');
      }
      next.maxResults = Number(b.maxResults);
    }
    if (b.language !== undefined) next.language = text(b.language, 'language', 20).trim();
    if (b.tavilyDepth !== undefined) next.tavilyDepth = oneOf(b.tavilyDepth, 'tavilyDepth', /** @type {const} */ (['basic', 'advanced']));
    /** @type {string | null} */
    let newKey = null;
    if (b.apiKey !== undefined) {
      const key = text(b.apiKey, 'apiKey', MAX_KEY).trim();
      // A key sent with a provider that takes none is dropped: it must never
      // be kept where another provider could send it.
      if (key && KEY_ENV[next.provider]) newKey = key;
    }
    settings.set(SETTINGS_KEY, next);
    if (newKey !== null) writeKeys({ ...readKeys(), [next.provider]: newKey });
    return describe();
  }

  return { stored, keyOf, describe, update };
}

/** @typedef {ReturnType<typeof createSearchConfig>} SearchConfigStore */
