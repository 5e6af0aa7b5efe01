// The cosmo view's engine client: graph metrics, workspace search, re-indexing,
// new connections from accepted link proposals, and each node's similar nodes
// (kept for the page's whole life).
import type { ConnectionRecord } from '../core/records';
import { GraphApiError, graphRequest } from '../core/request';
import type { MapMetrics, SimilarHit } from './graph';

export { GraphApiError };

/** A search hit: a node of some map, a source or a media transcription. */
export interface SearchHit {
  kind: 'node' | 'source' | 'transcription' | (string & {});
  mapId: string;
  mapTitle: string;
  nodeId?: string;
  nodeTitle?: string;
  title: string;
  score: number;
  url?: string;
  sourceId?: string;
  mediaId?: string;
}

export interface NewConnection {
  mapId: string;
  sourceId: string;
  targetId: string;
  qualifier: string;
}

/** How far a running re-index of a workspace has come. */
export interface ReindexProgress {
  running: boolean;
  done: number;
  total: number;
}

const similarCache = new Map<string, SimilarHit[]>();
/** Most nodes the engine takes in one similar-nodes request. */
const SIMILAR_BATCH = 100;

export const graphApi = {
  metrics: (mapId: string) => graphRequest<MapMetrics>('GET', '/maps/' + mapId + '/metrics'),
  search: async (q: string, limit = 20, mapId?: string): Promise<SearchHit[]> => {
    const body = mapId === undefined ? { q, limit } : { q, limit, mapId };
    return (await graphRequest<{ hits: SearchHit[] }>('POST', '/search', body)).hits;
  },
  reindex: async (workspaceId: string): Promise<void> => {
    await graphRequest('POST', '/search/reindex', { workspaceId });
  },
  reindexProgress: (workspaceId: string) => graphRequest<ReindexProgress>('GET', '/search/reindex?workspaceId=' + workspaceId),
  createConnection: async (record: NewConnection): Promise<ConnectionRecord> => {
    const { mapId, sourceId, targetId, qualifier } = record;
    return (await graphRequest<{ connection: ConnectionRecord }>('POST', '/connections', { mapId, sourceId, targetId, qualifier }))
      .connection;
  },
  /**
   * The node's similar nodes, from the cache when held there (an empty list too);
   * null when the engine has not indexed the node, which is asked again next time.
   */
  similarHits: async (nodeId: string, limit = 10): Promise<SimilarHit[] | null> => {
    const held = similarCache.get(nodeId);
    if (held) return held;
    try {
      const { hits } = await graphRequest<{ hits: SimilarHit[] }>('GET', '/search/similar/' + nodeId + '?limit=' + limit);
      similarCache.set(nodeId, hits);
      return hits;
    } catch (err) {
      if (err instanceof GraphApiError && err.status === 404) return null;
      throw err;
    }
  },
  /**
   * `similarHits` for many nodes, with one request per hundred nodes not in
   * the cache: node id → its list, or null when the engine has not indexed it.
   * A failed request fails the whole call.
   */
  similarHitsMany: async (nodeIds: readonly string[], limit = 10): Promise<Map<string, SimilarHit[] | null>> => {
    const out = new Map<string, SimilarHit[] | null>();
    const asked = [...new Set(nodeIds)].filter((id) => {
      const held = similarCache.get(id);
      if (held) out.set(id, held);
      return !held;
    });
    const parts: string[][] = [];
    for (let at = 0; at < asked.length; at += SIMILAR_BATCH) parts.push(asked.slice(at, at + SIMILAR_BATCH));
    const answers = await Promise.all(
      parts.map((nodeIds) => graphRequest<{ lists: { nodeId: string; hits: SimilarHit[] | null }[] }>('POST', '/search/similar', { nodeIds, limit })),
    );
    for (const { lists } of answers) {
      for (const { nodeId, hits } of lists) {
        if (hits) similarCache.set(nodeId, hits);
        out.set(nodeId, hits);
      }
    }
    return new Map(nodeIds.map((id) => [id, out.get(id) ?? null]));
  },
};

export function clearSimilarHits(): void {
  similarCache.clear();
}
