import type { CosmosNode, SimilarHit } from '../../src/cosmo/graph';

let clock = 0;

/** A node created after every node made before it, unless `createdAt` is given. */
export function node(
  id: string,
  type: CosmosNode['type'] = 'node',
  parentId: string | null = null,
  extra: Partial<CosmosNode> = {},
): CosmosNode {
  clock += 1;
  return {
    id,
    type,
    title: `T ${id}`,
    parentId,
    createdAt: `2026-01-01T00:00:${String(clock).padStart(6, '0')}Z`,
    contentJson: {},
    ...extra,
  };
}

export function similar(entries: [string, [string, number][]][]): Map<string, SimilarHit[]> {
  return new Map(entries.map(([id, hits]) => [id, hits.map(([nodeId, score]) => ({ nodeId, score }))]));
}
