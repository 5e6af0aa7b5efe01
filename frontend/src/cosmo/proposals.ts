import type { CosmosGraph } from './graph';

export interface LinkProposal {
  key: string;
  aId: string;
  bId: string;
  aTitle: string;
  bTitle: string;
  score: number;
  crossSystem: boolean;
}

export interface DiscoveryCluster {
  key: string;
  memberNodeIds: string[];
  meanScore: number;
  systems: number;
}

const MAX_PROPOSALS = 3;
const DISCOVERY_THRESHOLD = 0.72;
const MIN_CLUSTER_MEMBERS = 3;
const MIN_CLUSTER_SYSTEMS = 2;

/** Title and system of each node's star or planet (moons never count). */
function nodeHosts(graph: CosmosGraph): Map<string, { title: string; system: number }> {
  const hosts = new Map<string, { title: string; system: number }>();
  for (const body of graph.bodies) {
    if (body.kind !== 'moon' && !hosts.has(body.nodeId)) hosts.set(body.nodeId, { title: body.title, system: body.system });
  }
  return hosts;
}

/** The best similar pairs that no connection joins yet, at most three, cross-system ones listed first. */
export function linkProposals(
  graph: CosmosGraph,
  connections: readonly { sourceId: string; targetId: string }[],
): LinkProposal[] {
  const hosts = nodeHosts(graph);
  const joined = new Set<string>();
  for (const c of connections) {
    joined.add(`${c.sourceId}|${c.targetId}`);
    joined.add(`${c.targetId}|${c.sourceId}`);
  }
  const out: LinkProposal[] = [];
  for (const pair of graph.simPairs) {
    if (out.length >= MAX_PROPOSALS) break;
    const key = `${pair.a}|${pair.b}`;
    if (joined.has(key)) continue;
    const a = hosts.get(pair.a);
    const b = hosts.get(pair.b);
    if (!a || !b) continue;
    out.push({
      key,
      aId: pair.a,
      bId: pair.b,
      aTitle: a.title || pair.a,
      bTitle: b.title || pair.b,
      score: pair.score,
      crossSystem: a.system !== b.system,
    });
  }
  return out
    .map((p, i) => ({ p, i }))
    .sort((x, y) => Number(y.p.crossSystem) - Number(x.p.crossSystem) || x.i - y.i)
    .map((e) => e.p);
}

/** Groups of mutually similar nodes spread over several systems, best mean score first. */
export function discoveryClusters(graph: CosmosGraph, limit = 2): DiscoveryCluster[] {
  const pairs = graph.simPairs;
  if (pairs.length < 2 || graph.systems.length < 2) return [];
  let low = Infinity, high = -Infinity;
  for (const p of pairs) {
    low = Math.min(low, p.score);
    high = Math.max(high, p.score);
  }
  if (!Number.isFinite(low) || !Number.isFinite(high) || high - low < 1e-6) return [];
  const threshold = low + (high - low) * DISCOVERY_THRESHOLD;
  const strong = pairs.filter((p) => p.score >= threshold);

  const neighbours = new Map<string, string[]>();
  const link = (from: string, to: string) => {
    const list = neighbours.get(from);
    if (list) list.push(to);
    else neighbours.set(from, [to]);
  };
  for (const p of strong) {
    link(p.a, p.b);
    link(p.b, p.a);
  }

  const hosts = nodeHosts(graph);
  const marked = new Set<string>();
  const found: { cluster: DiscoveryCluster; size: number; order: number }[] = [];
  for (const start of neighbours.keys()) {
    if (marked.has(start)) continue;
    const members: string[] = [];
    const stack = [start];
    marked.add(start);
    while (stack.length > 0) {
      const node = stack.pop()!;
      members.push(node);
      for (const next of neighbours.get(node) ?? []) {
        if (!marked.has(next)) {
          marked.add(next);
          stack.push(next);
        }
      }
    }
    const systems = new Set<number>();
    for (const id of members) {
      const host = hosts.get(id);
      if (host) systems.add(host.system);
    }
    if (members.length < MIN_CLUSTER_MEMBERS || systems.size < MIN_CLUSTER_SYSTEMS) continue;
    const inside = new Set(members);
    let sum = 0, count = 0;
    for (const p of strong) {
      if (inside.has(p.a) && inside.has(p.b)) {
        sum += p.score;
        count += 1;
      }
    }
    found.push({
      cluster: {
        key: [...members].sort((x, y) => (x < y ? -1 : x > y ? 1 : 0)).join('|'),
        memberNodeIds: members,
        meanScore: count > 0 ? sum / count : 0,
        systems: systems.size,
      },
      size: members.length,
      order: found.length,
    });
  }
  return found
    .sort((x, y) => y.cluster.meanScore - x.cluster.meanScore || y.size - x.size || x.order - y.order)
    .slice(0, limit)
    .map((f) => f.cluster);
}

/** The pairs with duplicates removed, a pair and its reverse counting as one; first occurrence kept. */
export function distinctPairs<T extends { aId: string; bId: string }>(pairs: readonly T[]): T[] {
  const seen = new Set<string>();
  return pairs.filter((p) => {
    const key = p.aId < p.bId ? `${p.aId}|${p.bId}` : `${p.bId}|${p.aId}`;
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
}
