/**
 * Embedders served by another program: Ollama (POST /api/embed) or any
 * OpenAI-compatible service (POST /v1/embeddings). Texts go in batches; every
 * request is bounded in time (see ../research/outbound.mjs): the usual time
 * until the answer starts, and a longer total for the model's work. The key goes in
 * the Authorization header only, and never into a message.
 */

import { HttpError } from '../errors.mjs';
import { OutboundError, outbound } from '../research/outbound.mjs';
import { normalise } from './vectors.mjs';

const BATCH = 16;
/** A batch may take the model a while on a machine without a GPU: up to 6 total time-outs (2 minutes). */
const SLOW_WORK = 6;
const MAX_ANSWER_BYTES = 64 * 1024 * 1024;

/**
 * @typedef {object} RemoteOptions
 * @property {'ollama' | 'openai'} kind
 * @property {string} baseUrl   without a trailing slash
 * @property {string} model
 * @property {string | null} apiKey
 */

/**
 * @param {OutboundError | Error} err
 * @param {string} label
 */
function unreachable(err, label) {
  return new HttpError('EMBEDDER_UNREACHABLE', `the embedder (${label}) cannot be reached: ${err.message}`);
}

/**
 * Reads the vectors out of an answer, checking there is one list of numbers per text.
 * @param {unknown} value
 * @param {'ollama' | 'openai'} kind
 * @param {number} count
 * @returns {Float32Array[] | null}
 */
export function readVectors(value, kind, count) {
  if (typeof value !== 'object' || value === null) return null;
  /** @type {unknown[]} */
  let lists;
  if (kind === 'ollama') {
    const embeddings = /** @type {{ embeddings?: unknown }} */ (value).embeddings;
    if (!Array.isArray(embeddings)) return null;
    lists = embeddings;
  } else {
    const data = /** @type {{ data?: unknown }} */ (value).data;
    if (!Array.isArray(data)) return null;
    lists = new Array(data.length);
    for (const [position, item] of data.entries()) {
      const index = typeof item?.index === 'number' ? item.index : position;
      if (!Number.isInteger(index) || index < 0 || index >= data.length) return null;
      lists[index] = item?.embedding;
    }
  }
  if (lists.length !== count) return null;
  /** @type {Float32Array[]} */
  const out = [];
  let dimensions = -1;
  for (const list of lists) {
    if (!Array.isArray(list) || list.length === 0 || (dimensions !== -1 && list.length !== dimensions)) return null;
    if (!list.every((x) => typeof x === 'number' && Number.isFinite(x))) return null;
    dimensions = list.length;
    out.push(normalise(Float32Array.from(list)));
  }
  return out;
}

/**
 * @param {RemoteOptions} options
 * @returns {import('./index.mjs').Embedder}
 */
export function remoteEmbedder({ kind, baseUrl, model, apiKey }) {
  const label = kind === 'ollama' ? 'Ollama' : 'OpenAI-compatible';
  const url = `${baseUrl}${kind === 'ollama' ? '/api/embed' : '/v1/embeddings'}`;
  /** @type {Record<string, string>} */
  const headers = { 'content-type': 'application/json', accept: 'application/json' };
  if (apiKey) headers.authorization = `Bearer ${apiKey}`;

  /** @param {string[]} texts */
  async function batch(texts) {
    /** @type {import('../research/outbound.mjs').OutboundAnswer} */
    let answer;
    try {
      answer = await outbound(url, { method: 'POST', headers, body: JSON.stringify({ model, input: texts }), maxBytes: MAX_ANSWER_BYTES, totalFactor: SLOW_WORK });
    } catch (err) {
      throw unreachable(/** @type {Error} */ (err), label);
    }
    if (answer.status === 401 || answer.status === 403) {
      throw new HttpError('EMBEDDER_FAILED', `the embedder (${label}) refused the key (HTTP ${answer.status})`);
    }
    if (answer.status === 404 && kind === 'ollama') {
      throw new HttpError('EMBEDDER_FAILED', `the embedder (${label}) does not have the model "${model}" (HTTP 404)`);
    }
    if (answer.status < 200 || answer.status > 299) {
      throw new HttpError('EMBEDDER_FAILED', `the embedder (${label}) answered HTTP ${answer.status}`);
    }
    /** @type {unknown} */
    let value;
    try {
      value = JSON.parse(answer.body.toString('utf8'));
    } catch {
      value = null;
    }
    const vectors = readVectors(value, kind, texts.length);
    if (!vectors) throw new HttpError('EMBEDDER_FAILED', `the embedder (${label}) answered something that is not one vector per text`);
    return vectors;
  }

  return {
    kind,
    model: `${kind}:${model}`,
    minScore: 0,
    async embed(texts) {
      /** @type {Float32Array[]} */
      const out = [];
      for (let i = 0; i < texts.length; i += BATCH) out.push(...(await batch(texts.slice(i, i + BATCH))));
      return out;
    },
  };
}

export { OutboundError };
