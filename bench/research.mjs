// Research benchmark: text extraction of a large article page, suggestions
// for a node among many sources, and the import of a large source archive.
// Prints figures; checks nothing.
//
//   node bench/research.mjs [--page-kb K] [--sources S] [--archive A] [--runs R]
//
// Defaults: a 1,024 KB page, 2,000 sources, a 5,000-source archive, 7 runs.
// Aims: extraction < 100 ms, suggestions < 50 ms, import < 2 s.

import { randomUUID } from 'node:crypto';
import path from 'node:path';
import { extractHtml } from '../resources/sidecar/src/research/snapshot.mjs';
import { startEngineWithDb, tempDir } from '../resources/sidecar/test/helpers.mjs';
import { timeRuns } from './lib/timing.mjs';

const args = process.argv.slice(2);
/** @param {string} name @param {number} fallback */
const arg = (name, fallback) => {
  const i = args.indexOf(`--${name}`);
  return i === -1 ? fallback : Number(args[i + 1]);
};
const PAGE_KB = arg('page-kb', 1024);
const SOURCES = arg('sources', 2000);
const ARCHIVE = arg('archive', 5000);
const RUNS = arg('runs', 7);

const WORDS = 'cathedral arch vault buttress nave choir apse window glass stone mason guild city bishop relic pilgrim market river bridge tower bell'.split(' ');
/** @param {number} seed @param {number} count */
const prose = (seed, count) => Array.from({ length: count }, (_, i) => WORDS[(seed * 7 + i * 13 + ((i * i) % 5)) % WORDS.length]).join(' ');

/** @param {() => unknown | Promise<unknown>} run */
const time = (run) => timeRuns(run, RUNS);
/** @param {string} what @param {{ median: number, min: number }} t @param {number} aim */
const report = (what, t, aim) =>
  console.log(`${what}: median ${t.median.toFixed(1)} ms, best ${t.min.toFixed(1)} ms (aim < ${aim} ms)`);

// 1. Extraction of a large article page.
const paragraphs = [];
let size = 0;
for (let i = 0; size < PAGE_KB * 1024; i++) {
  const p = `<p>${prose(i, 60)}</p>`;
  paragraphs.push(i % 20 === 0 ? `<h2>${prose(i, 4)}</h2>${p}` : p);
  size += p.length;
}
const page = `<!doctype html><html><head><title>Article</title><script>${'var x = 1;'.repeat(2000)}</script></head>
<body><nav>menu</nav><article>${paragraphs.join('\n')}</article><footer>foot</footer></body></html>`;
const extracted = extractHtml(page);
report(`extraction of a ${Math.round(page.length / 1024)} KB page (${extracted.text.split('\n\n').length} paragraphs, ${extracted.extractor})`, await time(() => extractHtml(page)), 100);

// 2 and 3 against the real engine.
const tmp = tempDir();
const file = path.join(tmp.dir, 'velmorant.db');
const engine = await startEngineWithDb(file);
try {
  const api = engine.api;
  const { map } = (await api.post('/api/maps', { title: 'Bench' })).body;
  const { node } = (await api.post('/api/nodes', { mapId: map.id, parentId: map.rootNodeId, title: 'Flying buttress and pointed arch', contentJson: { markdown: prose(3, 80), notes: [prose(5, 20)] } })).body;
  // Written while the engine is stopped: it keeps its database to itself while it runs.
  await engine.withDb((db) => {
    const insert = db.prepare('INSERT INTO sources (id, workspace_id, url, title, snapshot_text, snapshot_hash, fetched_at, extractor, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)');
    db.transaction(() => {
      for (let i = 0; i < SOURCES; i++) {
        const text = Array.from({ length: 6 }, (_, j) => prose(i + j, 80)).join('\n\n');
        insert.run(randomUUID(), map.workspaceId, `https://bench.example/${i}`, `Source ${i} ${prose(i, 3)}`, text, null, Date.now(), 'readability', Date.now());
      }
    })();
  });
  // The first suggestion finds every source still to embed: it is answered at
  // once with how far the embedding has come, the sources are embedded a
  // batch at a time with the engine answering between batches.
  const suggest = () => api.get(`/api/sources/suggest?nodeId=${node.id}`);
  let start = process.hrtime.bigint();
  let answer = await suggest();
  const firstMs = Number(process.hrtime.bigint() - start) / 1e6;
  const embedStart = start;
  let slowest = 0;
  while (answer.body.indexing) {
    await new Promise((resolve) => setTimeout(resolve, 10));
    start = process.hrtime.bigint();
    answer = await suggest();
    slowest = Math.max(slowest, Number(process.hrtime.bigint() - start) / 1e6);
  }
  const embedMs = Number(process.hrtime.bigint() - embedStart) / 1e6;
  console.log(
    `first suggestion among ${SOURCES} sources not yet embedded: answered in ${firstMs.toFixed(0)} ms; ` +
      `all embedded after ${embedMs.toFixed(0)} ms, the slowest answer meanwhile ${slowest.toFixed(0)} ms`,
  );
  report(`suggestions for a node among ${SOURCES} sources`, await time(suggest), 50);

  const archive = {
    format: 'velmorant-source-archive',
    version: 1,
    sources: Array.from({ length: ARCHIVE }, (_, i) => ({
      url: `https://archive.example/${i}`,
      title: `Archived ${i}`,
      snapshotText: Array.from({ length: 4 }, (_, j) => prose(i + j, 60)).join('\n\n'),
      fetchedAt: new Date(Date.now() - i * 1000).toISOString(),
      extractor: 'readability',
      createdAt: new Date(Date.now() - i * 1000).toISOString(),
    })),
    citations: Array.from({ length: Math.min(ARCHIVE, 1000) }, (_, i) => ({
      nodeTitle: 'Flying buttress and pointed arch',
      sourceUrl: `https://archive.example/${i}`,
      quote: prose(i, 12),
      locator: '§1',
    })),
  };
  const body = JSON.stringify({ mapId: map.id, archive });
  start = process.hrtime.bigint();
  const imported = await api.call('POST', '/api/sources/import', body);
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  if (imported.status !== 200) throw new Error(`import answered ${imported.status}: ${JSON.stringify(imported.body)}`);
  console.log(`import of a ${ARCHIVE}-source archive (${(body.length / 1048576).toFixed(1)} MB, ${imported.body.citationsLinked} citations linked): ${ms.toFixed(0)} ms (aim < 2000 ms)`);
} finally {
  await engine.stop();
  tmp.remove();
}
