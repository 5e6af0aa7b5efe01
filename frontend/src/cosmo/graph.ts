import type { NodeRecord } from '../core/records';

/** The graph figures the engine computes for one map; every list may be missing. */
export interface MapMetrics {
  degree?: { nodeId: string; total: number }[];
  children?: { nodeId: string; count: number }[];
  betweenness?: { nodeId: string; score: number }[];
  hubs?: { nodeId: string }[];
  isolated?: string[];
}

export interface SimilarHit {
  nodeId: string;
  score: number;
}

/** The members of a node that the cosmos reads. */
export type CosmosNode = Pick<NodeRecord, 'id' | 'type' | 'title' | 'parentId' | 'createdAt'> & {
  contentJson?: { notes?: unknown } | null;
};

export interface CosmosSystem {
  id: string;
  title: string;
  color: number;
}

export type BodyKind = 'star' | 'planet' | 'moon';

export interface CosmosBody {
  id: string;
  nodeId: string;
  title: string;
  kind: BodyKind;
  system: number;
  depth: number;
  notes: string[];
  degreeTotal: number;
  childCount: number;
  betweenness: number;
  isHub: boolean;
  isIsolated: boolean;
}

export interface SimilarityPair {
  a: string;
  b: string;
  score: number;
}

export interface CosmosGraph {
  systems: CosmosSystem[];
  bodies: CosmosBody[];
  stars: number[];
  planets: number[];
  moons: number[];
  simPairs: SimilarityPair[];
  systemSim?: number[][];
}

export interface CosmosInput {
  nodes: readonly CosmosNode[];
  /** Each node's similar-node list, in the order the caller filled it. */
  similar: ReadonlyMap<string, readonly SimilarHit[]>;
  metrics?: MapMetrics | null;
}

export const DEFAULT_SYSTEM_COLORS: readonly number[] = [
  0x4da3ff, 0xb07cff, 0xffd166, 0xff8f6b, 0x63e6be, 0xff6bd6, 0x7cf29c, 0x5eead4, 0xf9a8d4, 0xa3e635,
  0x7dd3fc, 0xfdba74,
];

const MAX_NOTES = 12;
const MAX_PARENT_HOPS = 64;
const MOON_TITLE_LIMIT = 64;
const MOON_TITLE_CUT = 61;

function compareText(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

/** The note texts of a node: non-blank texts of a list (first 12, untrimmed), or one non-blank text (trimmed). */
export function noteTexts(node: CosmosNode): string[] {
  const notes = node.contentJson?.notes;
  if (Array.isArray(notes)) {
    return notes.filter((n): n is string => typeof n === 'string' && n.trim() !== '').slice(0, MAX_NOTES);
  }
  if (typeof notes === 'string' && notes.trim() !== '') return [notes.trim()];
  return [];
}

function moonTitle(note: string): string {
  return note.length > MOON_TITLE_LIMIT ? `${note.slice(0, MOON_TITLE_CUT)}…` : note;
}

function clampScore(score: unknown): number {
  if (typeof score !== 'number' || !Number.isFinite(score)) return 0;
  return Math.max(-1, Math.min(1, score));
}

function pairKey(a: string, b: string): string {
  return `${a}|${b}`;
}

export function buildCosmosGraph(input: CosmosInput, options: { systemColors?: readonly number[] } = {}): CosmosGraph {
  const colors = options.systemColors && options.systemColors.length > 0 ? options.systemColors : DEFAULT_SYSTEM_COLORS;
  const nodes = [...input.nodes].sort(
    (p, q) => compareText(p.createdAt, q.createdAt) || compareText(p.id, q.id),
  );
  const byId = new Map(nodes.map((n) => [n.id, n]));

  const metrics = input.metrics ?? {};
  const degree = new Map((metrics.degree ?? []).map((d) => [d.nodeId, d.total]));
  const children = new Map((metrics.children ?? []).map((c) => [c.nodeId, c.count]));
  const betweenness = new Map((metrics.betweenness ?? []).map((b) => [b.nodeId, b.score]));
  const hubs = new Set((metrics.hubs ?? []).map((h) => h.nodeId));
  const isolated = new Set(metrics.isolated ?? []);
  const num = (m: Map<string, number>, id: string) => {
    const v = m.get(id);
    return typeof v === 'number' && Number.isFinite(v) ? v : 0;
  };

  let systemNodes = nodes.filter((n) => n.type === 'root' || n.type === 'topic');
  const fallback = systemNodes.length === 0 && nodes.length > 0;
  if (fallback) systemNodes = [nodes[0]!];
  const systemIndex = new Map(systemNodes.map((n, i) => [n.id, i]));
  const systems: CosmosSystem[] = systemNodes.map((n, i) => ({
    id: n.id,
    title: n.title,
    color: colors[i % colors.length]!,
  }));

  // Each planet node's system and depth, by its parent chain.
  const planetNodes = nodes.filter((n) => n.type !== 'root' && n.type !== 'topic');
  const placement = new Map<string, { system: number; depth: number }>();
  for (const node of planetNodes) {
    let depth = 1;
    let current = node;
    const visited = new Set([node.id]);
    let hops = 0;
    let system = -1;
    while (current.parentId && hops < MAX_PARENT_HOPS) {
      const parent = byId.get(current.parentId);
      if (!parent || visited.has(parent.id)) break;
      visited.add(parent.id);
      const index = systemIndex.get(parent.id);
      if (index !== undefined) {
        system = index;
        break;
      }
      depth += 1;
      current = parent;
      hops += 1;
    }
    placement.set(node.id, { system: system < 0 ? 0 : system, depth });
  }

  const bodies: CosmosBody[] = [];
  const stars: number[] = [];
  const planets: number[] = [];
  const moons: number[] = [];
  const nodeBody = (node: CosmosNode, kind: BodyKind, system: number, depth: number): CosmosBody => ({
    id: node.id,
    nodeId: node.id,
    title: node.title,
    kind,
    system,
    depth,
    notes: noteTexts(node),
    degreeTotal: num(degree, node.id),
    childCount: num(children, node.id),
    betweenness: num(betweenness, node.id),
    isHub: hubs.has(node.id),
    isIsolated: isolated.has(node.id),
  });

  systemNodes.forEach((node, i) => {
    stars.push(bodies.length);
    bodies.push(nodeBody(node, 'star', i, 0));
  });

  const groups = new Map<number, CosmosNode[]>();
  for (const node of planetNodes) {
    const { system } = placement.get(node.id)!;
    const group = groups.get(system);
    if (group) group.push(node);
    else groups.set(system, [node]);
  }
  for (const [system, group] of groups) {
    const ordered = group
      .map((node, order) => ({ node, order, depth: placement.get(node.id)!.depth }))
      .sort(
        (p, q) => p.depth - q.depth || compareText(p.node.createdAt, q.node.createdAt) || p.order - q.order,
      );
    for (const { node, depth } of ordered) {
      planets.push(bodies.length);
      bodies.push(nodeBody(node, 'planet', system, depth));
    }
  }

  const hosts = bodies.length;
  for (let i = 0; i < hosts; i++) {
    const host = bodies[i]!;
    host.notes.forEach((note, n) => {
      moons.push(bodies.length);
      bodies.push({
        id: `${host.nodeId}#nota-${n}`,
        nodeId: host.nodeId,
        title: moonTitle(note),
        kind: 'moon',
        system: host.system,
        depth: host.depth + 1,
        notes: [],
        degreeTotal: 0,
        childCount: 0,
        betweenness: 0,
        isHub: false,
        isIsolated: false,
      });
    });
  }

  const simPairs = similarityPairs(input.similar, byId);

  let systemSim: number[][] | undefined;
  if (simPairs !== null && systems.length >= 2) {
    const n = systems.length;
    const sums = Array.from({ length: n }, () => new Array<number>(n).fill(0));
    const counts = Array.from({ length: n }, () => new Array<number>(n).fill(0));
    const planetSystem = new Map<string, number>();
    for (const index of planets) {
      const body = bodies[index]!;
      if (!systemIndex.has(body.nodeId) && !planetSystem.has(body.nodeId)) planetSystem.set(body.nodeId, body.system);
    }
    for (const pair of simPairs) {
      const s = planetSystem.get(pair.a);
      const t = planetSystem.get(pair.b);
      if (s === undefined || t === undefined || s === t) continue;
      sums[s]![t]! += pair.score;
      sums[t]![s]! += pair.score;
      counts[s]![t]! += 1;
      counts[t]![s]! += 1;
    }
    systemSim = sums.map((row, s) =>
      row.map((sum, t) => (s === t ? 1 : counts[s]![t]! !== 0 ? sum / counts[s]![t]! : 0)),
    );
  }

  const graph: CosmosGraph = { systems, bodies, stars, planets, moons, simPairs: simPairs ?? [] };
  if (systemSim) graph.systemSim = systemSim;
  return graph;
}

/** The similarity pairs within the map, one per unordered pair, best first; null when no list has a hit. */
function similarityPairs(
  similar: ReadonlyMap<string, readonly SimilarHit[]>,
  byId: ReadonlyMap<string, CosmosNode>,
): SimilarityPair[] | null {
  let any = false;
  for (const hits of similar.values()) if (hits.length > 0) any = true;
  if (!any) return null;
  const best = new Map<string, { pair: SimilarityPair; order: number }>();
  for (const [id, hits] of similar) {
    if (!byId.has(id)) continue;
    for (const hit of hits) {
      if (!hit || hit.nodeId === id || !byId.has(hit.nodeId)) continue;
      const score = clampScore(hit.score);
      const [a, b] = id < hit.nodeId ? [id, hit.nodeId] : [hit.nodeId, id];
      const key = pairKey(a, b);
      const known = best.get(key);
      if (!known) best.set(key, { pair: { a, b, score }, order: best.size });
      else if (score > known.pair.score) known.pair.score = score;
    }
  }
  return [...best.values()].sort((p, q) => q.pair.score - p.pair.score || p.order - q.order).map((e) => e.pair);
}
