// The large map the plan benchmarks open: a root with a tree of about four
// children per node laid out on a grid, and as many connections as nodes
// between random pairs (every fourth with a qualifier, so it shows a label).

/** A 32-bit generator with a full period, so pairs never run out at 10,000 nodes. */
export function mulberry32(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = Math.imul(a ^ (a >>> 15), 1 | a);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

export const COLUMNS = 50;
/** Where node i (i ≥ 1) sits; the root stays where the engine put it. */
export const nodePosition = (i) => ({ x: (i % COLUMNS) * 220, y: Math.floor(i / COLUMNS) * 90 });
export const parentIndex = (i) => Math.floor((i - 1) / 4);
/** Nodes without children: nothing hangs below them when one is dragged. */
export const isLeaf = (i, count) => 4 * i + 1 >= count;

/** The pairs of node indexes to connect: distinct, in either direction once. */
export function connectionPairs(count, wanted = count) {
  const rand = mulberry32(7);
  const seen = new Set();
  const pairs = [];
  const limit = Math.min(wanted, (count * (count - 1)) / 2);
  while (pairs.length < limit) {
    const a = Math.floor(rand() * count);
    const b = Math.floor(rand() * count);
    if (a === b || seen.has(a * count + b) || seen.has(b * count + a)) continue;
    seen.add(a * count + b);
    pairs.push([a, b]);
  }
  return pairs;
}

/**
 * Creates the map through the engine's API at `base` (".../api"), a few requests
 * at a time; returns the map's id and the node ids by index.
 */
export async function createBenchMap(base, count) {
  const post = async (path, body) => {
    const res = await fetch(base + path, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
    if (!res.ok) throw new Error(`${path}: ${res.status} ${await res.text()}`);
    return res.json();
  };
  // The examples are offered first, so that the page does not seed them while timing.
  await post('/maps/seed', { lang: 'en' });
  const { map } = await post('/maps', { title: 'Bench map' });
  const ids = [map.rootNodeId];
  const BATCH = 8;
  for (let start = 1; start < count; ) {
    // A batch holds no child of its own nodes: node i's parent is below 4 × start.
    const end = Math.min(count, start + BATCH, 4 * start + 1);
    const batch = [];
    for (let i = start; i < end; i++) {
      const { x, y } = nodePosition(i);
      const title = `Node ${i}${i % 3 === 0 ? ' with a longer title' : ''}`;
      batch.push(post('/nodes', { mapId: map.id, parentId: ids[parentIndex(i)], title, type: 'node', positionX: x, positionY: y }));
    }
    (await Promise.all(batch)).forEach(({ node }, k) => (ids[start + k] = node.id));
    start = end;
  }
  const pairs = connectionPairs(count);
  for (let k = 0; k < pairs.length; k += BATCH) {
    await Promise.all(
      pairs.slice(k, k + BATCH).map(([a, b], j) =>
        post('/connections', { mapId: map.id, sourceId: ids[a], targetId: ids[b], ...((k + j + 1) % 4 === 0 ? { qualifier: 'who' } : {}) }),
      ),
    );
  }
  return { mapId: map.id, ids, connections: pairs.length };
}

export { median } from './lib/timing.mjs';
export const percentile = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];
