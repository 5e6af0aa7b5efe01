// The engine side of the cosmo view: similar-node queries in a large map and
// a re-index that finds nothing changed, against the real engine with the
// built-in embedder. Prints figures; checks nothing.
//
//   node bench/cosmo-search.mjs [nodes] [runs]
//
// Defaults: 10,000 nodes in one map, 25 runs. Aims: a similar-node query
// < 30 ms, a re-index of the unchanged nodes < 500 ms.

import { randomUUID } from 'node:crypto';
import path from 'node:path';
import { startEngineWithDb, tempDir } from '../resources/sidecar/test/helpers.mjs';
import { timeRuns } from './lib/timing.mjs';

const NODES = Math.max(10, Number(process.argv[2] ?? 10_000) || 10_000);
const RUNS = Math.max(1, Number(process.argv[3] ?? 25) || 25);

const WORDS = ('cathedral arch vault buttress nave choir apse window glass stone mason guild city bishop relic pilgrim market river '
  + 'bridge tower bell flour yeast oven bakery harvest mill wheat barley ship harbour sail trade merchant coin ledger').split(' ');
/** @param {number} seed @param {number} count */
const prose = (seed, count) => Array.from({ length: count }, (_, i) => WORDS[(seed * 7 + i * 13 + ((seed + i) * i) % 11) % WORDS.length]).join(' ');


const tmp = tempDir();
const file = path.join(tmp.dir, 'velmorant.db');
const engine = await startEngineWithDb(file);
try {
  const api = engine.api;
  const { map } = (await api.post('/api/maps', { title: 'Bench' })).body;
  /** @type {string[]} */
  const ids = [];
  // Written while the engine is stopped: it keeps its database to itself while it runs.
  await engine.withDb((db) => {
    const insert = db.prepare('INSERT INTO nodes (id, map_id, title, content_json, parent_id) VALUES (?, ?, ?, ?, ?)');
    db.transaction(() => {
      for (let i = 0; i < NODES - 1; i++) {
        const id = randomUUID();
        const content = { markdown: prose(i, 40), notes: i % 3 === 0 ? [prose(i + 1, 12)] : [] };
        insert.run(id, map.id, `Node ${i} ${prose(i, 3)}`, JSON.stringify(content), i < 20 ? map.rootNodeId : ids[i % 20]);
        ids.push(id);
      }
    })();
  });

  const reindex = () => api.post('/api/search/reindex', { workspaceId: map.workspaceId });
  const t0 = process.hrtime.bigint();
  const first = await reindex();
  const firstMs = Number(process.hrtime.bigint() - t0) / 1e6;
  if (first.status !== 200) throw new Error(`re-index failed: ${JSON.stringify(first.body)}`);
  console.log(`first index of ${NODES} nodes (built-in embedder): ${firstMs.toFixed(0)} ms`);

  let k = 0;
  const similar = await timeRuns(async () => {
    const res = await api.get(`/api/search/similar/${ids[(k++ * 7919) % ids.length]}?limit=10`);
    if (res.status !== 200 || res.body.hits.length === 0) throw new Error(`similar failed: ${JSON.stringify(res.body)}`);
  }, RUNS);
  console.log(`similar-node query over ${NODES} embedded nodes: median ${similar.median.toFixed(1)} ms, worst ${similar.worst.toFixed(1)} ms (aim < 30 ms)`);

  const again = await timeRuns(async () => {
    const res = await reindex();
    if (res.body.indexed.nodes.embedded !== 0) throw new Error('unchanged nodes were embedded again');
  }, Math.max(1, Math.min(RUNS, 7)));
  console.log(`re-index of ${NODES} unchanged nodes: median ${again.median.toFixed(0)} ms, worst ${again.worst.toFixed(0)} ms (aim < 500 ms)`);
} finally {
  await engine.stop();
  tmp.remove();
}
