// The document view of a large map in the program's own window (WebKitGTK,
// software rendering): time from switching to it, with the map drawn on its
// canvas, to its first screen painted, and how long the switch itself holds
// the page (rendering the first sections, the canvas's teardown included).
//   node bench/writing-window.mjs [nodes] [runs]   (under a display: bench/writing.sh runs it in Xvfb)
import { install, Running } from '../tests/app/harness.mjs';
import { median } from './plan-map.mjs';
import { windowBenchMap } from './lib/window-map.mjs';

const count = Math.max(2, Number(process.argv[2] ?? 2000) || 2000);
const runs = Math.max(1, Number(process.argv[3] ?? 3) || 3);
const AIM_MS = 500;

const map = await windowBenchMap(count);
const { made } = map;

// The page script: an async function body run in the window once the page has loaded.
const script = `
  const q = (s) => document.querySelector(s);
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (find, ms = 120000) => { const end = Date.now() + ms; for (;;) { const x = find(); if (x) return x; if (Date.now() > end) throw new Error('timed out'); await wait(50); } };
  (await until(() => q('[data-testid="nav-maps"]'))).click();
  q('[data-testid="telemetry-consent-no"]')?.click();
  (await until(() => q('[data-testid="map-card-${made.mapId}"] [data-testid="open-map-btn"]'))).click();
  await until(() => performance.getEntriesByName('plan-canvas-first-draw').length > 0);
  // The user looks at the map before switching.
  await wait(1500);
  const toggle = await until(() => q('[data-testid="document-toggle"]'));
  return await new Promise((resolve) => {
    const start = performance.now();
    // The switch's own work (the canvas's teardown included) runs before any task posted now.
    let held = null;
    setTimeout(() => (held = performance.now() - start), 0);
    toggle.click();
    // The first screen: sections down past the bottom of the window (or all of
    // them), checked in an animation frame; a task posted then runs once the
    // frame is painted.
    const check = () => {
      const sections = document.querySelectorAll('[data-testid="doc-section"]');
      const last = sections[sections.length - 1];
      if (sections.length >= ${count} || (last && last.getBoundingClientRect().top > window.innerHeight)) {
        setTimeout(() => resolve({ held, first: performance.now() - start }), 0);
        return;
      }
      requestAnimationFrame(check);
    };
    requestAnimationFrame(check);
  });`;

const results = [];
const inst = install();
try {
  for (let r = 0; r < runs; r++) {
    map.layInto(inst.dataDir);
    const run = new Running(inst, { env: { VELMORANT_TEST_PAGE_SCRIPT: script } });
    try {
      const [, json] = await run.waitFor(/^test: (?:risultato|errore) (.*)$/, 600_000);
      const res = JSON.parse(json.startsWith('{') ? json : JSON.stringify({ error: json }));
      if (res.error) throw new Error(`page script: ${res.error}`);
      results.push(res);
    } finally {
      await run.stop();
    }
  }
} finally {
  await inst.cleanup();
  map.remove();
}

const f0 = (x) => x.toFixed(0);
const first = median(results.map((r) => r.first));
console.log(
  `document view of ${count} nodes in the program's window, first screen painted: median ${f0(first)} ms ` +
    `(runs: ${results.map((r) => f0(r.first)).join(', ')}; aim < ${AIM_MS} ms); the page held by the switch itself: ${results.map((r) => f0(r.held)).join(', ')} ms`,
);
