// Writing benchmark: the engine's Markdown export of a large map and the PDF
// of a long document, through the real engine. Prints figures; checks nothing.
//
//   node bench/writing.mjs [--md-nodes N] [--pdf-sections S] [--runs R]
//
// Defaults: 2,000 nodes for Markdown, 500 sections for the PDF, 5 runs.
// Aims: Markdown export < 200 ms, PDF < 3 s.

import { randomUUID } from 'node:crypto';
import path from 'node:path';
import { startEngineWithDb, tempDir } from '../resources/sidecar/test/helpers.mjs';

const args = process.argv.slice(2);
/** @param {string} name @param {number} fallback */
const arg = (name, fallback) => {
  const i = args.indexOf(`--${name}`);
  return i === -1 ? fallback : Number(args[i + 1]);
};
const MD_NODES = arg('md-nodes', 2000);
const PDF_SECTIONS = arg('pdf-sections', 500);
const RUNS = arg('runs', 5);

/** @param {number[]} values */
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)] ?? NaN;

const tmp = tempDir();
const file = path.join(tmp.dir, 'velmorant.db');
const engine = await startEngineWithDb(file);
try {
  const api = engine.api;
  /** @param {string} title @param {number} count */
  const makeMap = async (title, count) => {
    const made = await api.post('/api/maps', { title });
    const { id, rootNodeId } = made.body.map;
    // Written while the engine is stopped: it keeps its database to itself while it runs.
    await engine.withDb((db) => {
      const insert = db.prepare(`INSERT INTO nodes (id, map_id, type, title, content_json, position_x, position_y, parent_id)
        VALUES (?, ?, 'node', ?, ?, ?, ?, ?)`);
      db.transaction(() => {
        /** @type {string[]} */
        const made = [rootNodeId];
        for (let i = 0; i < count - 1; i++) {
          const nodeId = randomUUID();
          const parent = made[Math.floor(i / 4)] ?? rootNodeId;
          const content = JSON.stringify({ markdown: `Paragrafo ${i} con **grassetto**, un elenco:\n\n- uno\n- due\n\nE testo ${'lorem ipsum '.repeat(10)}`, notes: [`nota ${i}`] });
          insert.run(nodeId, id, `Sezione ${i} — «Città» Ωmega`, content, (i % 7) * 300, i * 10, parent);
          made.push(nodeId);
        }
      })();
    });
    return id;
  };
  /** @param {string} mapId @param {string} format */
  const timeExport = async (mapId, format) => {
    /** @type {number[]} */
    const runs = [];
    for (let i = 0; i < RUNS; i++) {
      const start = process.hrtime.bigint();
      const res = await fetch(`http://127.0.0.1:${engine.port}/api/export/map/${mapId}?format=${format}&lang=it`);
      await res.arrayBuffer();
      if (!res.ok) throw new Error(`export failed: ${res.status}`);
      runs.push(Number(process.hrtime.bigint() - start) / 1e6);
    }
    return { median: median(runs), min: Math.min(...runs) };
  };
  const mdMap = await makeMap('Markdown', MD_NODES);
  const md = await timeExport(mdMap, 'md');
  console.log(`md export of ${MD_NODES} nodes: median ${md.median.toFixed(1)} ms, best ${md.min.toFixed(1)} ms (aim < 200 ms)`);
  const pdfMap = await makeMap('PDF', PDF_SECTIONS);
  const pdf = await timeExport(pdfMap, 'pdf');
  console.log(`pdf export of ${PDF_SECTIONS} sections: median ${pdf.median.toFixed(1)} ms, best ${pdf.min.toFixed(1)} ms (aim < 3000 ms)`);
} finally {
  await engine.stop();
  tmp.remove();
}
