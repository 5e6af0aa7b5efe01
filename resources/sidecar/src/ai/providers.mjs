/**
 * The AI providers the engine offers, in a fixed order: two local servers
 * that need no key and two remote APIs whose keys come from the engine's
 * environment only (never stored, logged or answered).
 *
 * Each base address can be moved by an environment variable
 * (VELMORANT_AI_BASE_LMSTUDIO, _OLLAMA, _OPENAI, _ANTHROPIC), which the tests
 * use; it is never settable through the API, so no request can send a key
 * elsewhere.
 */

import { HttpError } from '../errors.mjs';
import { messagesAdapter, ollamaAdapter, openaiAdapter } from './adapters.mjs';
import { STATUS_TIMEOUT_MS, maskSecrets } from './transport.mjs';

/**
 * @typedef {object} Provider
 * @property {string} id
 * @property {string} label
 * @property {string} defaultBase
 * @property {import('./adapters.mjs').Adapter} adapter
 * @property {boolean} local
 * @property {string | null} apiKeyEnv   the environment variable of its key
 * @property {string[]} knownModels       offered when the provider cannot be asked live, and first when it can
 */

/** @type {readonly Provider[]} */
export const PROVIDERS = [
  { id: 'lmstudio', label: 'LM Studio', defaultBase: 'http://127.0.0.1:1234', adapter: openaiAdapter, local: true, apiKeyEnv: null, knownModels: [] },
  { id: 'ollama', label: 'Ollama', defaultBase: 'http://127.0.0.1:11434', adapter: ollamaAdapter, local: true, apiKeyEnv: null, knownModels: [] },
  {
    id: 'openai',
    label: 'OpenAI',
    defaultBase: 'https://api.openai.com',
    adapter: openaiAdapter,
    local: false,
    apiKeyEnv: 'OPENAI_API_KEY',
    knownModels: ['gpt-4.1-mini', 'gpt-4.1', 'gpt-4o-mini', 'gpt-4o'],
  },
  {
    id: 'anthropic',
    label: 'Anthropic',
    defaultBase: 'https://api.anthropic.com',
    adapter: messagesAdapter,
    local: false,
    apiKeyEnv: 'ANTHROPIC_API_KEY',
    knownModels: ['claude-sonnet-4-5', 'claude-haiku-4-5', 'claude-opus-4-1'],
  },
];

/**
 * @param {string} id
 * @returns {Provider}
 */
export function providerById(id) {
  const provider = PROVIDERS.find((p) => p.id === id);
  if (!provider) throw new HttpError('NOT_FOUND', `unknown AI provider "${id.slice(0, 50)}"`);
  return provider;
}

/**
 * The provider's base address, without a trailing slash.
 * @param {Provider} provider
 * @param {NodeJS.ProcessEnv} [env]
 */
export function baseOf(provider, env = process.env) {
  const override = (env[`VELMORANT_AI_BASE_${provider.id.toUpperCase()}`] ?? '').trim();
  return (override || provider.defaultBase).replace(/\/+$/, '');
}

/**
 * The key from the environment, or null.
 * @param {Provider} provider
 * @param {NodeJS.ProcessEnv} [env]
 */
export function envKeyOf(provider, env = process.env) {
  if (!provider.apiKeyEnv) return null;
  const key = (env[provider.apiKeyEnv] ?? '').trim();
  return key || null;
}

/**
 * Chat models before embedding models, each group in the provider's order.
 * @param {string[]} names
 */
export function chatModelsFirst(names) {
  const embed = (/** @type {string} */ n) => /embed/i.test(n);
  return [...names.filter((n) => !embed(n)), ...names.filter(embed)];
}

/**
 * A live listing in a useful order: the provider's known chat models first
 * (in the known order), then the others as listed, embedding models last.
 * @param {Provider} provider
 * @param {string[]} names
 */
function orderListing(provider, names) {
  const known = provider.knownModels.filter((m) => names.includes(m));
  return chatModelsFirst([...known, ...names.filter((n) => !known.includes(n))]);
}

/**
 * @typedef {object} ModelList
 * @property {string[]} models
 * @property {'live' | 'known'} source
 * @property {string} [reason]  why a remote provider with a key answered its known models
 */

/**
 * The models of a provider, asked live: a local one always; a remote one
 * when its key is at hand. A remote one without a key answers its known
 * models (so it is offered and probed even then), and so does one whose
 * listing fails, with the reason; a local one's failure is the caller's.
 * @param {Provider} provider
 * @param {{ timeoutMs?: number, signal?: AbortSignal, key?: string | null }} [options]
 * @returns {Promise<ModelList>}
 */
export async function modelsOf(provider, options = {}) {
  if (!provider.local && !options.key) return { models: [...provider.knownModels], source: 'known' };
  try {
    const names = await provider.adapter.listModels(baseOf(provider), options.key ?? null, options.signal, options.timeoutMs);
    return { models: orderListing(provider, names), source: 'live' };
  } catch (err) {
    if (provider.local) throw err;
    const why = err instanceof Error ? maskSecrets(err.message, [options.key]) : 'the listing failed';
    return { models: [...provider.knownModels], source: 'known', reason: `${provider.label} did not list its models (${why}); these are the known ones` };
  }
}

/**
 * ProviderInfo of every provider; local ones, and remote ones with a key,
 * are asked for their models with a short time-out, all at the same time.
 */
export async function describeProviders() {
  return Promise.all(
    PROVIDERS.map(async (provider) => {
      const key = envKeyOf(provider);
      const hasApiKey = key !== null;
      let status = provider.local ? 'ok' : hasApiKey ? 'ready' : 'needs-key';
      /** @type {string[]} */
      let models;
      try {
        models = (await modelsOf(provider, { timeoutMs: STATUS_TIMEOUT_MS, key })).models;
      } catch {
        status = 'unreachable';
        models = [];
      }
      return {
        id: provider.id,
        label: provider.label,
        baseUrl: baseOf(provider),
        status,
        requiresApiKey: provider.apiKeyEnv !== null,
        hasApiKey,
        local: provider.local,
        models,
      };
    }),
  );
}
