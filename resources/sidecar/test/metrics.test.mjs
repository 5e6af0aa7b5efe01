import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { betweenness, mapMetrics } from '../src/metrics-routes.mjs';
import { client, startEngine, stopEngine, tempDir } from './helpers.mjs';

/**
 * @param {number} n
 * @param {[number, number][]} edges
 */
function graph(n, edges) {
  /** @type {number[][]} */
  const adj = Array.from({ length: n }, () => []);
  for (const [a, b] of edges) {
    adj[a].push(b);
    adj[b].push(a);
  }
  return adj;
}

/** @param {ArrayLike<number>} xs */
const rounded = (xs) => Array.from(xs, (x) => Math.round(x * 1e9) / 1e9);

describe('graph metrics', () => {
  for (const [name, n, edges, want] of /** @type {[string, number, [number, number][], number[]][]} */ ([
    ['a path', 4, [[0, 1], [1, 2], [2, 3]], [0, 2 / 3, 2 / 3, 0]],
    // Two shortest paths between opposite corners share the credit.
    ['a square', 4, [[0, 1], [1, 2], [2, 3], [3, 0]], [1 / 6, 1 / 6, 1 / 6, 1 / 6]],
    ['a star', 4, [[0, 1], [0, 2], [0, 3]], [1, 0, 0, 0]],
    ['two nodes', 2, [[0, 1]], [0, 0]],
    ['no nodes', 0, [], []],
  ])) {
    it(`gives normalised betweenness on ${name}`, () => {
      assert.deepEqual(rounded(betweenness(graph(n, edges))), rounded(want));
    });
  }

  it('estimates betweenness on a large graph from evenly spread sources, close to the exact figures', () => {
    // A star of 1200 nodes and a path of 1201: the exact figures are known.
    const star = betweenness(graph(1200, Array.from({ length: 1199 }, (_, i) => /** @type {[number, number]} */ ([0, i + 1]))));
    assert.ok(Math.abs(star[0] - 1) < 0.01, String(star[0]));
    assert.ok(star.subarray(1).every((x) => x === 0));
    const n = 1201;
    const path = betweenness(graph(n, Array.from({ length: n - 1 }, (_, i) => /** @type {[number, number]} */ ([i, i + 1]))));
    // On a path, node i lies between i x (n - 1 - i) pairs.
    for (const i of [1, 300, 600, 900]) {
      const exact = (i * (n - 1 - i)) / (((n - 1) * (n - 2)) / 2);
      assert.ok(Math.abs(path[i] - exact) < 0.02, `${i}: ${path[i]} against ${exact}`);
    }
  });

  it('finds hubs among many links and ignores self links and duplicates', () => {
    /** @type {{ id: string, type: string, parentId: string | null }[]} */
    const nodes = [{ id: 'c', type: 'root', parentId: null }];
    for (let i = 0; i < 6; i++) nodes.push({ id: `l${i}`, type: 'node', parentId: 'c' });
    const m = mapMetrics(nodes, [
      { sourceId: 'l0', targetId: 'l0' },
      { sourceId: 'l1', targetId: 'c' },
      { sourceId: 'c', targetId: 'l1' },
    ]);
    assert.deepEqual(m.hubs, [{ nodeId: 'c' }]);
    assert.deepEqual(m.degree.slice(0, 3), [
      { nodeId: 'c', total: 2 },
      { nodeId: 'l0', total: 0 },
      { nodeId: 'l1', total: 2 },
    ]);
    assert.deepEqual(m.isolated, ['l0', 'l2', 'l3', 'l4', 'l5']);
    assert.equal(m.betweenness[0].score, 1);
  });
});

describe('metrics API', () => {
  const tmp = tempDir();
  /** @type {Awaited<ReturnType<typeof startEngine>>} */
  let engine;
  /** @type {ReturnType<typeof client>} */
  let api;

  before(async () => {
    engine = await startEngine(path.join(tmp.dir, 'velmorant.db'));
    api = client(engine.port);
  });
  after(async () => {
    await stopEngine(engine);
    tmp.remove();
  });

  it('answers the figures of a map over its connections and parent links', async () => {
    const map = (await api.post('/api/maps', { title: 'Metrics' })).body.map;
    /** @type {Record<string, string>} */
    const ids = { R: map.rootNodeId };
    // R has children A, B and C; A has D, D has E; B is connected to C.
    for (const [name, parent] of [['A', 'R'], ['B', 'R'], ['C', 'R'], ['D', 'A'], ['E', 'D']]) {
      const res = await api.post('/api/nodes', { mapId: map.id, title: name, parentId: ids[parent] });
      assert.equal(res.status, 201, JSON.stringify(res.body));
      ids[name] = res.body.node.id;
    }
    const link = await api.post('/api/connections', { mapId: map.id, sourceId: ids.B, targetId: ids.C, qualifier: 'relates' });
    assert.equal(link.status, 201, JSON.stringify(link.body));

    const res = await api.get(`/api/maps/${map.id}/metrics`);
    assert.equal(res.status, 200, JSON.stringify(res.body));
    const m = res.body;
    assert.deepEqual(Object.keys(m), ['degree', 'children', 'betweenness', 'hubs', 'isolated']);
    const name = Object.fromEntries(Object.entries(ids).map(([k, v]) => [v, k]));
    /** @param {{ nodeId: string }[]} list @param {string} field */
    const byName = (list, field) =>
      Object.fromEntries(list.map((/** @type {any} */ e) => [name[e.nodeId], Math.round(e[field] * 1e9) / 1e9]));
    assert.deepEqual(byName(m.degree, 'total'), { R: 0, A: 0, B: 1, C: 1, D: 0, E: 0 });
    assert.deepEqual(byName(m.children, 'count'), { R: 3, A: 1, B: 0, C: 0, D: 1, E: 0 });
    // Of the 10 pairs, R and A each lie on 6 shortest paths, D on 4.
    assert.deepEqual(byName(m.betweenness, 'score'), { R: 0.6, A: 0.6, B: 0, C: 0, D: 0.4, E: 0 });
    assert.deepEqual(m.hubs, []);
    assert.deepEqual(m.isolated, [ids.E]);
    // Every list follows the same node order.
    const order = m.degree.map((/** @type {any} */ e) => e.nodeId);
    assert.deepEqual(m.betweenness.map((/** @type {any} */ e) => e.nodeId), order);
  });

  it('answers 404 for a map that does not exist', async () => {
    const res = await api.get('/api/maps/00000000-0000-4000-8000-000000000000/metrics');
    assert.equal(res.status, 404);
    assert.equal(res.body.error.code, 'NOT_FOUND');
  });
});
