// Which nodes the cosmo view asks similar nodes for, and what a loading run concludes.
import type { NodeRecord } from '../core/records';
import { graphApi } from './api';
import type { SimilarHit } from './graph';

export const MAX_FETCHED = 80;
export const SIMILAR_LIMIT = 10;

export type EmbedStatus = 'loading' | 'none' | 'error' | 'ok';

/** Plain nodes first, then root and topic nodes; each group oldest first (ties keep store order); the first 80 ids. */
export function fetchedNodeIds(nodes: Iterable<Pick<NodeRecord, 'id' | 'type' | 'createdAt'>>): string[] {
  const list = [...nodes].map((n, order) => ({ n, order }));
  const rank = (n: { type: string }) => (n.type === 'node' ? 0 : 1);
  list.sort(
    (a, b) => rank(a.n) - rank(b.n) || (a.n.createdAt < b.n.createdAt ? -1 : a.n.createdAt > b.n.createdAt ? 1 : 0) || a.order - b.order,
  );
  return list.slice(0, MAX_FETCHED).map((x) => x.n.id);
}

export interface SimilarRun {
  similar: Map<string, SimilarHit[]>;
  status: EmbedStatus;
}

/**
 * Every node's similar list, asked in one request: nodes with a non-empty list
 * in the given order; "error" when the request failed, "ok" when some list
 * has hits, "none" otherwise (nodes not indexed and empty lists count as
 * answered).
 */
export async function loadSimilar(ids: readonly string[]): Promise<SimilarRun> {
  const similar = new Map<string, SimilarHit[]>();
  if (ids.length === 0) return { similar, status: 'none' };
  let lists: Map<string, SimilarHit[] | null>;
  try {
    lists = await graphApi.similarHitsMany(ids, SIMILAR_LIMIT);
  } catch {
    return { similar, status: 'error' };
  }
  for (const id of ids) {
    const hits = lists.get(id);
    if (hits && hits.length > 0) similar.set(id, hits);
  }
  return { similar, status: similar.size > 0 ? 'ok' : 'none' };
}
