/**
 * Semantic search over the embedding index (./embedder/embedding-index.mjs).
 *
 *   GET  /api/search/similar/:nodeId?limit=10   {hits: [{nodeId, score}]}, nodes of the same map,
 *        best first; 404 NOT_INDEXED for a node without a vector
 *   POST /api/search/similar  {nodeIds (1 to 100), limit?}  {lists: [{nodeId, hits}]}: the same for
 *        many nodes in one request, in the order asked; hits null for a node without a vector
 *   POST /api/search          {q, limit?, mapId?}  {hits: [SearchHit]}: nodes, sources and
 *        transcripts of the workspace (of the map, when one is given), best first
 *   POST /api/search/reindex  {workspaceId}    answers once the workspace is indexed:
 *        {ok: true, indexed: {nodes, sources, media}} with {embedded, unchanged, removed} each
 *   GET  /api/search/reindex?workspaceId=  {running, done, total}: how far a running re-index has
 *        come (texts embedded of those found to need it)
 *
 * Scores are cosines in [-1, 1]; hits at or below the embedder's floor are left out.
 */

import { HttpError, badRequest, notFound } from './errors.mjs';
import { route } from './http.mjs';
import { id, objectBody, text } from './validate.mjs';

/** @typedef {import('./http.mjs').Route} Route */

const MAX_LIMIT = 100;
/** Most nodes in one similar-nodes request. */
const MAX_NODES = 100;
const MAX_QUERY = 2000;

/**
 * A limit from 1 to 100; `fallback` when absent.
 * @param {unknown} value
 * @param {number} fallback
 */
function limitOf(value, fallback) {
  if (value === undefined || value === null) return fallback;
  const n = typeof value === 'string' && /^\d{1,3}$/.test(value) ? Number(value) : value;
  if (!Number.isInteger(n) || Number(n) < 1 || Number(n) > MAX_LIMIT) throw badRequest(`limit must be an integer from 1 to ${MAX_LIMIT}`);
  return Number(n);
}

/**
 * @param {import('./embedder/embedding-index.mjs').EmbeddingIndex} index
 * @param {() => string} defaultWorkspace  the workspace searched when no map is given
 * @returns {Route[]}
 */
export function searchRoutes(index, defaultWorkspace) {
  return [
    route('GET', '/api/search/similar/:nodeId', async ({ params, query }) => {
      const nodeId = id(params.nodeId, 'nodeId');
      const hits = await index.similar(nodeId, limitOf(query.get('limit') ?? undefined, 10));
      if (hits === null) throw new HttpError('NOT_INDEXED', 'this node is not in the similarity index');
      return { body: { hits } };
    }),

    route('POST', '/api/search/similar', async ({ body }) => {
      const b = objectBody(body, ['nodeIds', 'limit']);
      if (!Array.isArray(b.nodeIds) || b.nodeIds.length === 0 || b.nodeIds.length > MAX_NODES) {
        throw badRequest(`nodeIds must be a list of 1 to ${MAX_NODES} node ids`);
      }
      const nodeIds = b.nodeIds.map((v, i) => id(v, `nodeIds[${i}]`));
      const limit = limitOf(b.limit, 10);
      const lists = await Promise.all(nodeIds.map(async (nodeId) => ({ nodeId, hits: await index.similar(nodeId, limit) })));
      return { body: { lists } };
    }),

    route('POST', '/api/search', async ({ body }) => {
      const b = objectBody(body, ['q', 'limit', 'mapId']);
      const q = text(b.q, 'q', MAX_QUERY).trim();
      if (!q) throw badRequest('q must not be empty');
      const limit = limitOf(b.limit, 20);
      const mapId = b.mapId === undefined || b.mapId === null ? null : id(b.mapId, 'mapId');
      const workspaceId = mapId === null ? defaultWorkspace() : index.workspaceOfMap(mapId);
      if (workspaceId === undefined) throw notFound('map');
      return { body: { hits: await index.search(workspaceId, q, limit, mapId) } };
    }),

    route('GET', '/api/search/reindex', ({ query }) => {
      const workspaceId = id(query.get('workspaceId') ?? undefined, 'workspaceId');
      if (!index.workspaceExists(workspaceId)) throw notFound('workspace');
      return { body: index.reindexProgress(workspaceId) };
    }),

    route('POST', '/api/search/reindex', async ({ body }) => {
      const b = objectBody(body, ['workspaceId']);
      const workspaceId = id(b.workspaceId, 'workspaceId');
      if (!index.workspaceExists(workspaceId)) throw notFound('workspace');
      return { body: { ok: true, indexed: await index.reindex(workspaceId) } };
    }),
  ];
}
