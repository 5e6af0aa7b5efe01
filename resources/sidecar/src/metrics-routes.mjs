/**
 * Graph figures of one map, for the cosmo view.
 *
 *   GET /api/maps/:id/metrics
 *     → {degree: [{nodeId, total}], children: [{nodeId, count}],
 *        betweenness: [{nodeId, score}], hubs: [{nodeId}], isolated: [nodeId]}
 *
 * `total` counts the connections that touch a node (either direction),
 * `count` its child nodes. Betweenness is Brandes' over the undirected graph of
 * connections and parent links, normalised to [0, 1] by (n - 1)(n - 2) / 2;
 * on maps of more than 400 nodes it is estimated from the shortest paths of
 * 400 evenly spread nodes (Brandes and Pich's pivots), which keeps a map of
 * thousands of nodes from holding up the engine for seconds.
 * A hub has at least 3 links in that graph and at least twice the map's mean;
 * an isolated node is a plain node with no connection and no child.
 * Every list follows the nodes' creation order.
 */

import { notFound } from './errors.mjs';
import { route } from './http.mjs';

/** @typedef {import('./http.mjs').Route} Route */
/** @typedef {{ id: string, type: string, parentId: string | null }} MetricNode */
/** @typedef {{ sourceId: string, targetId: string }} MetricLink */

const MIN_HUB_LINKS = 3;
/** Most nodes whose shortest paths are walked for betweenness. */
export const BETWEENNESS_PIVOTS = 400;
const HUB_FACTOR = 2;

/**
 * The undirected, simple graph of connections and parent links as adjacency lists of indices.
 * @param {MetricNode[]} nodes
 * @param {MetricLink[]} connections
 * @returns {number[][]}
 */
function adjacency(nodes, connections) {
  /** @type {Map<string, number>} */
  const index = new Map(nodes.map((n, i) => [n.id, i]));
  /** @type {Set<number>[]} */
  const sets = nodes.map(() => new Set());
  /** @param {string | null} a @param {string | null} b */
  const join = (a, b) => {
    const i = a === null ? undefined : index.get(a);
    const j = b === null ? undefined : index.get(b);
    if (i === undefined || j === undefined || i === j) return;
    sets[i].add(j);
    sets[j].add(i);
  };
  for (const n of nodes) join(n.id, n.parentId);
  for (const c of connections) join(c.sourceId, c.targetId);
  return sets.map((s) => [...s]);
}

/**
 * Brandes' betweenness on an unweighted, undirected graph, normalised to [0, 1]:
 * exact up to `pivots` nodes, else estimated from that many evenly spread
 * source nodes and scaled up to all of them.
 * @param {number[][]} adj
 * @param {number} [pivots]
 * @returns {Float64Array}
 */
export function betweenness(adj, pivots = BETWEENNESS_PIVOTS) {
  const n = adj.length;
  const score = new Float64Array(n);
  if (n < 3) return score;
  // Neighbours in one flat array (node v's at start[v] to start[v + 1]): the
  // inner loops run n times over every link.
  const start = new Int32Array(n + 1);
  for (let v = 0; v < n; v++) start[v + 1] = start[v] + adj[v].length;
  const next = new Int32Array(start[n]);
  for (let v = 0; v < n; v++) next.set(adj[v], start[v]);
  const sigma = new Float64Array(n);
  const dist = new Int32Array(n).fill(-1);
  const delta = new Float64Array(n);
  const order = new Int32Array(n);
  const sources = Math.min(n, Math.max(1, pivots));
  for (let p = 0; p < sources; p++) {
    const s = sources === n ? p : Math.floor((p * n) / sources);
    sigma[s] = 1;
    dist[s] = 0;
    // The visiting order doubles as the queue.
    let head = 0;
    let seen = 0;
    order[seen++] = s;
    while (head < seen) {
      const v = order[head++];
      const dv = dist[v] + 1;
      const sv = sigma[v];
      for (let e = start[v], end = start[v + 1]; e < end; e++) {
        const w = next[e];
        if (dist[w] < 0) {
          dist[w] = dv;
          order[seen++] = w;
        }
        if (dist[w] === dv) sigma[w] += sv;
      }
    }
    for (let k = seen - 1; k > 0; k--) {
      const w = order[k];
      const dw = dist[w] - 1;
      const share = (1 + delta[w]) / sigma[w];
      for (let e = start[w], end = start[w + 1]; e < end; e++) {
        const v = next[e];
        if (dist[v] === dw) delta[v] += sigma[v] * share;
      }
      score[w] += delta[w];
    }
    // Only the nodes reached were touched.
    for (let k = 0; k < seen; k++) {
      const v = order[k];
      sigma[v] = 0;
      dist[v] = -1;
      delta[v] = 0;
    }
  }
  // Each unordered pair was counted from both ends; sampled sources stand for n / sources each.
  const scale = n / sources / ((n - 1) * (n - 2));
  for (let i = 0; i < n; i++) score[i] *= scale;
  return score;
}

/**
 * @param {MetricNode[]} nodes  in creation order
 * @param {MetricLink[]} connections
 */
export function mapMetrics(nodes, connections) {
  const known = new Set(nodes.map((n) => n.id));
  /** @type {Map<string, number>} */
  const linkCount = new Map();
  for (const c of connections) {
    if (c.sourceId === c.targetId || !known.has(c.sourceId) || !known.has(c.targetId)) continue;
    linkCount.set(c.sourceId, (linkCount.get(c.sourceId) ?? 0) + 1);
    linkCount.set(c.targetId, (linkCount.get(c.targetId) ?? 0) + 1);
  }
  /** @type {Map<string, number>} */
  const childCount = new Map();
  for (const n of nodes) {
    if (n.parentId !== null && known.has(n.parentId) && n.parentId !== n.id) {
      childCount.set(n.parentId, (childCount.get(n.parentId) ?? 0) + 1);
    }
  }
  const adj = adjacency(nodes, connections);
  const scores = betweenness(adj);
  const meanLinks = nodes.length > 0 ? adj.reduce((sum, a) => sum + a.length, 0) / nodes.length : 0;
  const hubLinks = Math.max(MIN_HUB_LINKS, HUB_FACTOR * meanLinks);
  return {
    degree: nodes.map((n) => ({ nodeId: n.id, total: linkCount.get(n.id) ?? 0 })),
    children: nodes.map((n) => ({ nodeId: n.id, count: childCount.get(n.id) ?? 0 })),
    betweenness: nodes.map((n, i) => ({ nodeId: n.id, score: scores[i] })),
    hubs: nodes.filter((_, i) => adj[i].length >= hubLinks).map((n) => ({ nodeId: n.id })),
    isolated: nodes
      .filter((n) => n.type !== 'root' && n.type !== 'topic' && !linkCount.get(n.id) && !childCount.get(n.id))
      .map((n) => n.id),
  };
}

/**
 * @param {import('better-sqlite3').Database} db
 * @returns {Route[]}
 */
export function metricsRoutes(db) {
  const mapExists = db.prepare('SELECT 1 FROM maps WHERE id = ?').pluck();
  const nodesOf = db.prepare(
    'SELECT id, type, parent_id AS parentId FROM nodes WHERE map_id = ? ORDER BY created_at, id',
  );
  const connectionsOf = db.prepare(
    'SELECT source_id AS sourceId, target_id AS targetId FROM connections WHERE map_id = ? ORDER BY created_at, id',
  );
  const read = db.transaction((/** @type {string} */ mapId) => {
    if (!mapExists.get(mapId)) throw notFound('map');
    return {
      nodes: /** @type {MetricNode[]} */ (nodesOf.all(mapId)),
      connections: /** @type {MetricLink[]} */ (connectionsOf.all(mapId)),
    };
  });
  return [
    route('GET', '/api/maps/:id/metrics', ({ params }) => {
      const { nodes, connections } = read(params.id);
      return { body: mapMetrics(nodes, connections) };
    }),
  ];
}
