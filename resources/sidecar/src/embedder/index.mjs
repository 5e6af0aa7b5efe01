/**
 * The engine's one embedder, chosen from the environment:
 *
 *   VELMORANT_EMBEDDER        "builtin" (default), "ollama" or "openai"
 *   VELMORANT_EMBED_MODEL     the model (default nomic-embed-text for Ollama,
 *                             text-embedding-3-small for OpenAI-compatible)
 *   VELMORANT_EMBED_BASE_URL  the service's address (default
 *                             http://127.0.0.1:11434 for Ollama,
 *                             https://api.openai.com for OpenAI-compatible)
 *   VELMORANT_EMBED_API_KEY   the key of an OpenAI-compatible service
 *                             (OPENAI_API_KEY is read when it is not set)
 *
 * The built-in embedder needs nothing and sends nothing anywhere.
 */

import { isWebUrl } from '../research/outbound.mjs';
import { builtinEmbedder } from './builtin.mjs';
import { remoteEmbedder } from './remote.mjs';

/**
 * @typedef {object} Embedder
 * @property {'builtin' | 'ollama' | 'openai'} kind
 * @property {string} model     stored with every vector (the service and its model): vectors of
 *                              other models are never compared
 * @property {number} minScore  similarities at or under it say nothing for this embedder
 * @property {(texts: string[]) => Promise<Float32Array[]>} embed  unit vectors, one per text
 */

/** Longest text embedded (characters); the rest of a long page adds little. */
export const MAX_EMBED_CHARS = 20_000;

const DEFAULTS = {
  ollama: { baseUrl: 'http://127.0.0.1:11434', model: 'nomic-embed-text' },
  openai: { baseUrl: 'https://api.openai.com', model: 'text-embedding-3-small' },
};

/**
 * @param {NodeJS.ProcessEnv} env
 * @returns {Embedder}
 */
export function createEmbedder(env = process.env) {
  const kind = (env.VELMORANT_EMBEDDER ?? '').trim().toLowerCase() || 'builtin';
  if (kind === 'builtin') return builtinEmbedder();
  if (kind !== 'ollama' && kind !== 'openai') {
    throw new Error(`VELMORANT_EMBEDDER must be builtin, ollama or openai, not "${kind.slice(0, 40)}"`);
  }
  const baseUrl = (env.VELMORANT_EMBED_BASE_URL ?? '').trim().replace(/\/+$/, '') || DEFAULTS[kind].baseUrl;
  if (!isWebUrl(baseUrl)) throw new Error('VELMORANT_EMBED_BASE_URL must be an http or https address');
  const model = (env.VELMORANT_EMBED_MODEL ?? '').trim() || DEFAULTS[kind].model;
  const apiKey = kind === 'openai' ? (env.VELMORANT_EMBED_API_KEY ?? env.OPENAI_API_KEY ?? '').trim() || null : null;
  return remoteEmbedder({ kind, baseUrl, model, apiKey });
}
