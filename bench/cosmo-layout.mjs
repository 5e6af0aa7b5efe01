// The cosmos graph and layout of a large map in Node: the median of several runs.
//   node bench/cosmo-layout.mjs [nodes] [runs]
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const count = Math.max(2, Number(process.argv[2] ?? 2000) || 2000);
const runs = Math.max(1, Number(process.argv[3] ?? 15) || 15);
const AIM_MS = 200;

// The modules are TypeScript: bundle them for Node with the interface's own bundler.
const { rolldown } = await import(pathToFileURL(path.join(ROOT, 'frontend', 'node_modules', 'rolldown', 'dist', 'index.mjs')).href);
const out = mkdtempSync(path.join(os.tmpdir(), 'velmorant-bench-'));
const entry = path.join(out, 'entry.ts');
let cosmo;
try {
  const src = path.join(ROOT, 'frontend', 'src', 'cosmo');
  writeFileSync(
    entry,
    ['graph', 'layout', 'random', 'proposals'].map((m) => `export * from ${JSON.stringify(path.join(src, `${m}.ts`))};`).join('\n'),
  );
  const bundle = await rolldown({ input: entry, platform: 'node', logLevel: 'silent' });
  await bundle.write({ file: path.join(out, 'cosmo.mjs'), format: 'esm' });
  cosmo = await import(pathToFileURL(path.join(out, 'cosmo.mjs')).href);
} finally {
  rmSync(out, { recursive: true, force: true });
}

// A root, 19 topics under it, every other node under a topic or a node, notes on every fifth
// node and ten similar nodes per node (as the view asks for them).
const random = cosmo.seededRandom(42);
const nodes = [];
for (let i = 0; i < count; i++) {
  nodes.push({
    id: 'n' + String(i).padStart(5, '0'),
    type: i === 0 ? 'root' : i < 20 ? 'topic' : 'node',
    title: `Node ${i}`,
    parentId: i === 0 ? null : i < 20 ? 'n00000' : 'n' + String(Math.floor(random() * Math.min(i, 400))).padStart(5, '0'),
    createdAt: `2026-01-01T00:00:00.${String(i).padStart(6, '0')}Z`,
    contentJson: i % 5 === 0 ? { notes: ['first note', 'second note'] } : {},
  });
}
const similar = new Map();
for (const n of nodes.slice(0, 80)) {
  similar.set(n.id, Array.from({ length: 10 }, () => ({ nodeId: nodes[Math.floor(random() * count)].id, score: random() })));
}

function once() {
  const graph = cosmo.buildCosmosGraph({ nodes, similar, metrics: null });
  const layout = cosmo.layoutCosmos(graph, cosmo.seededRandom(cosmo.hashString('bench-map')));
  cosmo.advanceOrbits(layout, 0);
  cosmo.linkProposals(graph, []);
  cosmo.discoveryClusters(graph);
  return layout;
}

for (let r = 0; r < 3; r++) once();
const times = [];
let bodies = 0;
for (let r = 0; r < runs; r++) {
  const t0 = performance.now();
  bodies = once().bodies.length;
  times.push(performance.now() - t0);
}
times.sort((a, b) => a - b);
const median = times[Math.floor(times.length / 2)];
const layout = once();
const t0 = performance.now();
for (let f = 0; f < 600; f++) cosmo.advanceOrbits(layout, 1 / 60);
const frame = (performance.now() - t0) / 600;
console.log(
  `cosmos graph + layout, ${count} nodes (${bodies} bodies): median ${median.toFixed(1)} ms over ${runs} runs (aim < ${AIM_MS} ms); orbit step ${frame.toFixed(3)} ms per frame`,
);
