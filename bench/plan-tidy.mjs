// tidyLayout on a large map: in Node (no text to measure) and in Debian's
// Chromium, where every title is measured in the label font.
//   node bench/plan-tidy.mjs [nodes] [runs]
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { checkPrerequisites, launchBrowser } from '../tests/e2e/lib/harness.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const count = Math.max(1, Number(process.argv[2] ?? 10000) || 10000);
const runs = Math.max(1, Number(process.argv[3] ?? 15) || 15);
const AIM_MS = 50;

// The layout is TypeScript: bundle it with the interface's own bundler, once
// for Node and once as a script for the browser.
const { rolldown } = await import(pathToFileURL(path.join(ROOT, 'frontend', 'node_modules', 'rolldown', 'dist', 'index.mjs')).href);
const out = mkdtempSync(path.join(os.tmpdir(), 'velmorant-bench-'));
let geometry;
let browserScript;
try {
  const input = path.join(ROOT, 'frontend', 'src', 'plan', 'geometry.ts');
  const forNode = await rolldown({ input, platform: 'node', logLevel: 'silent' });
  await forNode.write({ file: path.join(out, 'geometry.mjs'), format: 'esm' });
  geometry = await import(pathToFileURL(path.join(out, 'geometry.mjs')).href);
  const forBrowser = await rolldown({ input, platform: 'browser', logLevel: 'silent' });
  await forBrowser.write({ file: path.join(out, 'geometry.js'), format: 'iife', name: 'planGeometry' });
  browserScript = readFileSync(path.join(out, 'geometry.js'), 'utf8');
} finally {
  rmSync(out, { recursive: true, force: true });
}

// A root with a tree of about four children per node, titles of varied length.
function makeNodes(n) {
  const nodes = [];
  for (let i = 0; i < n; i++) {
    nodes.push({
      id: 'n' + i,
      parentId: i === 0 ? null : 'n' + Math.floor((i - 1) / 4),
      type: i === 0 ? 'root' : i < 5 ? 'topic' : 'node',
      title: `Node ${i} ${'word '.repeat(i % 9)}`.trim(),
      positionX: (i * 37) % 1000,
      positionY: (i * 53) % 1000,
    });
  }
  return nodes;
}

// Three warm-up runs let the engine compile the code before anything is timed.
function timeLayout(tidyLayout, nodes, n, r) {
  for (let k = 0; k < 3; k++) tidyLayout(nodes, 'n0');
  const times = [];
  for (let k = 0; k < r; k++) {
    const t0 = performance.now();
    const layout = tidyLayout(nodes, 'n0');
    times.push(performance.now() - t0);
    if (layout.size !== n) throw new Error(`layout placed ${layout.size} of ${n} nodes`);
  }
  return times.sort((a, b) => a - b);
}

function report(where, times) {
  const median = times[Math.floor(times.length / 2)];
  console.log(`tidyLayout in ${where}, ${count} nodes: median ${median.toFixed(1)} ms over ${runs} runs (min ${times[0].toFixed(1)} ms, max ${times[times.length - 1].toFixed(1)} ms; aim under ${AIM_MS} ms) ${median < AIM_MS ? 'ok' : 'OVER'}`);
}

report('Node (no text measured)', timeLayout(geometry.tidyLayout, makeNodes(count), count, runs));

checkPrerequisites();
const browser = await launchBrowser();
try {
  const page = await browser.context.newPage();
  await page.setContent('<!doctype html><title>tidy</title>');
  await page.addScriptTag({ content: browserScript });
  const times = await page.evaluate(
    ([n, r, make, time]) => {
      const makeNodes = new Function(`return ${make}`)();
      const timeLayout = new Function(`return ${time}`)();
      // @ts-expect-error the bundle's global
      return timeLayout(window.planGeometry.tidyLayout, makeNodes(n), n, r);
    },
    [count, runs, makeNodes.toString(), timeLayout.toString()],
  );
  report('Chromium (titles measured)', times);
} finally {
  await browser.close();
}
