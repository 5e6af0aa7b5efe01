/**
 * The research API: web search with a confirmed query, sources with text
 * snapshots, citations of passages, suggestions, pruning and source archives.
 *
 *   GET    /api/sources/config                      {config}
 *   PATCH  /api/sources/config       changed fields {config}
 *   POST   /api/search/web           {q, confirmed, deep?, contextText?}
 *          → 428 SEARCH_CONFIRMATION_REQUIRED {query} unless confirmed; {results}
 *   POST   /api/sources/visit        {url, title}   {source}
 *   GET    /api/sources?mapId                       {sources}
 *   POST   /api/sources/cite         {nodeId, sourceId, quote, locator}  201 {citation}
 *   GET    /api/sources/citations/:nodeId           {citations}
 *   GET    /api/sources/suggest?nodeId              {sources, indexing?: {done, total}}
 *   GET    /api/sources/:id/snapshot?mapId          {snapshotText}
 *   DELETE /api/sources/:id?mapId[&force=true]      {cascadedCitations}
 *   GET    /api/sources/prune-preview?days&mapId    {days, candidates, sample}
 *   POST   /api/sources/prune        {days, mapId}  {pruned}
 *   GET    /api/sources/export?mapId                the archive, as a download
 *   POST   /api/sources/import       {mapId, archive}  {citationsLinked, citationsUnlinked}
 */

import { HttpError, badRequest } from './errors.mjs';
import { route } from './http.mjs';
import { checkUsable, normaliseQuery, searchWeb } from './research/providers.mjs';
import { isWebUrl } from './research/outbound.mjs';
import { describeError, logError } from './log.mjs';
import { lexicalScores } from './research/rank.mjs';
import { takeSnapshot } from './research/snapshot.mjs';
import { fileStem } from './export/document.mjs';
import { MAX_TITLE, flag, id, objectBody, text, textOrNull } from './validate.mjs';

/** @typedef {import('./http.mjs').Route} Route */

/** Largest archive accepted by import (bytes). */
export const MAX_ARCHIVE_BYTES = 128 * 1024 * 1024;
/** Longest deep-search context used (characters). */
const MAX_CONTEXT = 20_000;

/**
 * A required id from the query string.
 * @param {URLSearchParams} query
 * @param {string} name
 */
function queryId(query, name) {
  const value = query.get(name);
  if (value === null || value === '') throw badRequest(`${name} is required`);
  return id(value, name);
}

/**
 * Days of a prune: an integer from 1 to 3650.
 * @param {unknown} value
 */
function pruneDays(value) {
  const days = typeof value === 'string' && /^\d{1,4}$/.test(value.trim()) ? Number(value) : value;
  if (!Number.isInteger(days) || Number(days) < 1 || Number(days) > 3650) throw badRequest('days must be an integer from 1 to 3650');
  return Number(days);
}

/**
 * A Content-Disposition every client can read: a quoted ASCII name (quotes,
 * backslashes, control and non-Latin characters replaced) and the exact name
 * in filename*.
 * @param {string} name
 */
export function attachment(name) {
  const ascii = name.replace(/[^\x20-\x7e]|["\\]/g, '_');
  const exact = encodeURIComponent(name).replace(/['()*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`);
  return `attachment; filename="${ascii}"; filename*=UTF-8''${exact}`;
}

/** @typedef {(query: string, texts: string[]) => Promise<number[]>} TextRank */

/** @type {TextRank} */
const lexicalRank = async (query, texts) => lexicalScores(query, texts);

/**
 * How close texts are to a query: by the shared embedder when there is one,
 * else, or when it fails, by shared words (TF-IDF).
 * @param {import('./embedder/embedding-index.mjs').EmbeddingIndex} [embeddings]
 * @returns {TextRank}
 */
export function textRanker(embeddings) {
  if (!embeddings) return lexicalRank;
  return async (query, texts) => {
    try {
      return await embeddings.rankTexts(query, texts);
    } catch (err) {
      logError(`ranking by words: the embedder failed: ${describeError(err)}`);
      return lexicalScores(query, texts);
    }
  };
}

/**
 * Deep search: the pages found are read and ordered by how close their text
 * is to the context (best first, ties in search order), each with the text
 * read; the context goes nowhere but to the embedder that `rank` uses.
 * @param {import('./research/providers.mjs').WebSearchResult[]} results
 * @param {string} context
 * @param {TextRank} [rank]
 * @returns {Promise<Array<{ result: import('./research/providers.mjs').WebSearchResult, text: string | null }>>}
 */
export async function deepOrder(results, context, rank = lexicalRank) {
  const pages = await Promise.all(results.map((r) => takeSnapshot(r.url)));
  const scores = await rank(context, pages.map((p, i) => `${results[i]?.title ?? ''}\n${p?.text ?? results[i]?.snippet ?? ''}`));
  return results
    .map((result, i) => ({ result, text: pages[i]?.text ?? null, score: scores[i] ?? 0, i }))
    .sort((a, b) => b.score - a.score || a.i - b.i)
    .map(({ result, text }) => ({ result, text }));
}

/**
 * @param {import('./research/source-store.mjs').SourceStore} store
 * @param {import('./research/search-config.mjs').SearchConfigStore} searchConfig
 * @param {() => string} workspaceOf  the workspace that visited sources join
 * @param {import('./embedder/embedding-index.mjs').EmbeddingIndex} [embeddings]  ranks by the shared embedder when given
 * @returns {Route[]}
 */
export function researchRoutes(store, searchConfig, workspaceOf, embeddings) {
  const rankTexts = textRanker(embeddings);

  return [
    route('GET', '/api/sources/config', () => ({ body: { config: searchConfig.describe() } })),
    route('PATCH', '/api/sources/config', ({ body }) => ({ body: { config: searchConfig.update(body) } })),

    route('POST', '/api/search/web', async ({ body }) => {
      const b = objectBody(body, ['q', 'confirmed', 'deep', 'contextText']);
      const query = normaliseQuery(text(b.q, 'q', 10_000));
      if (!query) throw badRequest('q must not be empty');
      const config = searchConfig.stored();
      const key = searchConfig.keyOf(config.provider);
      checkUsable(config, key);
      if (b.confirmed !== true) {
        throw new HttpError('SEARCH_CONFIRMATION_REQUIRED', 'confirm the query that will be sent to the search service', { query });
      }
      const deep = b.deep === undefined ? false : flag(b.deep, 'deep');
      const context = b.contextText === undefined ? '' : text(b.contextText, 'contextText', 1_000_000).slice(0, MAX_CONTEXT);
      const results = await searchWeb(config, key?.key ?? null, query);
      if (!deep || results.length < 2) return { body: { results } };
      return { body: { results: (await deepOrder(results, context || query, rankTexts)).map((o) => o.result) } };
    }),

    route('POST', '/api/sources/visit', async ({ body }) => {
      const b = objectBody(body, ['url', 'title', 'mapId']);
      const url = text(b.url, 'url', 4000).trim();
      if (!isWebUrl(url)) throw new HttpError('URL_NOT_ALLOWED', 'only http and https addresses can be sources');
      const title = b.title === undefined ? '' : (textOrNull(b.title, 'title', MAX_TITLE) ?? '').trim();
      const workspaceId = b.mapId === undefined ? workspaceOf() : store.requireMap(id(b.mapId, 'mapId')).workspace_id;
      const snapshot = await takeSnapshot(url);
      return { body: { source: store.saveVisit(workspaceId, url, title, snapshot) } };
    }),

    route('GET', '/api/sources', ({ query }) => ({ body: { sources: store.list(queryId(query, 'mapId')) } })),

    route('POST', '/api/sources/cite', ({ body }) => {
      const b = objectBody(body, ['nodeId', 'sourceId', 'quote', 'locator']);
      const citation = store.cite({
        nodeId: id(b.nodeId, 'nodeId'),
        sourceId: id(b.sourceId, 'sourceId'),
        quote: text(b.quote, 'quote', 10_000_000),
        locator: b.locator === undefined ? null : textOrNull(b.locator, 'locator', 1000),
      });
      return { status: 201, body: { citation } };
    }),

    route('GET', '/api/sources/citations/:nodeId', ({ params }) => ({
      body: { citations: store.citations(id(params.nodeId, 'nodeId')) },
    })),

    route('GET', '/api/sources/suggest', async ({ query }) => {
      const node = store.requireNode(queryId(query, 'nodeId'));
      /** @type {{ scores: Map<string, number>, min: number } | null} */
      let ranked = null;
      /** @type {{ done: number, total: number } | null} */
      let indexing = null;
      if (embeddings) {
        try {
          const answer = await embeddings.sourceScoresOrProgress(node);
          // While many sources are being embedded the answer says how far that
          // has come, at once: ranking them by words would read every text first.
          if ('indexing' in answer) indexing = answer.indexing;
          else ranked = { scores: answer.scores, min: embeddings.embedder.minScore };
        } catch (err) {
          logError(`suggestions rank by words: the embedder failed: ${describeError(err)}`);
        }
      }
      return { body: indexing ? { sources: [], indexing } : { sources: store.suggest(node.id, ranked) } };
    }),

    route('GET', '/api/sources/prune-preview', ({ query }) => ({
      body: store.prunePreview(pruneDays(query.get('days') ?? ''), queryId(query, 'mapId')),
    })),

    route('POST', '/api/sources/prune', ({ body }) => {
      const b = objectBody(body, ['days', 'mapId']);
      return { body: { pruned: store.prune(pruneDays(b.days), id(b.mapId, 'mapId')) } };
    }),

    route('GET', '/api/sources/export', ({ query }) => {
      const { map, archive } = store.exportArchive(queryId(query, 'mapId'));
      return { body: archive, headers: { 'Content-Disposition': attachment(`${fileStem(map.title.replace(/"/g, '_'))}.fonti.json`) } };
    }),

    route(
      'POST',
      '/api/sources/import',
      ({ body }) => {
        const b = objectBody(body, ['mapId', 'archive']);
        const result = store.importArchive(id(b.mapId, 'mapId'), b.archive);
        return { body: result };
      },
      { maxBody: MAX_ARCHIVE_BYTES },
    ),

    route('GET', '/api/sources/:id/snapshot', ({ params, query }) => ({
      body: { snapshotText: store.snapshot(id(params.id, 'id'), queryId(query, 'mapId')) },
    })),

    route('DELETE', '/api/sources/:id', ({ params, query }) => ({
      body: { cascadedCitations: store.remove(id(params.id, 'id'), queryId(query, 'mapId'), query.get('force') === 'true') },
    })),
  ];
}
