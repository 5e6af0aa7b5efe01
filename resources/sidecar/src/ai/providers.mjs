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
import { STATUS_TIMEOUT_MS } from './transport.mjs';

/**
 * @typedef {object} Provider
 * @property {string} id
 * @property {string} label
 * @property {string} defaultBase
 * @property {import('./adapters.mjs').Adapter} adapter
 * @property {boolean} local
 * @property {string | null} apiKeyEnv   the environment variable of its key
 * @property {string[]} knownModels       offered when the provider is not asked live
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
 * The models of a provider: a local one is asked live; a remote one answers
 * its known models (offered and probed even without a key).
 * @param {Provider} provider
 * @param {{ timeoutMs?: number, signal?: AbortSignal }} [options]
 * @returns {Promise<{ models: string[], source: 'live' | 'known' }>}
 */
export async function modelsOf(provider, options = {}) {
  if (!provider.local) return { models: [...provider.knownModels], source: 'known' };
  const names = await provider.adapter.listModels(baseOf(provider), null, options.signal, options.timeoutMs);
  return { models: chatModelsFirst(names), source: 'live' };
}

/**
 * ProviderInfo of every provider; local ones are checked with a short
 * time-out, all at the same time.
 */
export async function describeProviders() {
  return Promise.all(
    PROVIDERS.map(async (provider) => {
      const hasApiKey = envKeyOf(provider) !== null;
      let status = provider.local ? 'ok' : hasApiKey ? 'ready' : 'needs-key';
      /** @type {string[]} */
      let models = provider.knownModels;
      if (provider.local) {
        try {
          models = (await modelsOf(provider, { timeoutMs: STATUS_TIMEOUT_MS })).models;
        } catch {
          status = 'unreachable';
          models = [];
        }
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
