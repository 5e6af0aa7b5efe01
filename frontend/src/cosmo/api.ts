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

const similarCache = new Map<string, SimilarHit[]>();

export const graphApi = {
  metrics: (mapId: string) => graphRequest<MapMetrics>('GET', '/maps/' + mapId + '/metrics'),
  search: async (q: string, limit = 20, mapId?: string): Promise<SearchHit[]> => {
    const body = mapId === undefined ? { q, limit } : { q, limit, mapId };
    return (await graphRequest<{ hits: SearchHit[] }>('POST', '/search', body)).hits;
  },
  reindex: async (workspaceId: string): Promise<void> => {
    await graphRequest('POST', '/search/reindex', { workspaceId });
  },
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
};

export function clearSimilarHits(): void {
  similarCache.clear();
}
