// The plan canvas with a large map in the program's own window (WebKitGTK,
// software rendering), as the user sees it: time from the click on "Open" to
// the map on screen, the frames of a node drag and of a wheel zoom, and the
// web process's memory with the map open, after it is closed, and after the
// page has asked the shell to give the memory it freed back (with the pause
// that cost).
//   node bench/plan-window.mjs [nodes] [runs]   (under a display: bench/plan.sh runs it in Xvfb)
import { readFileSync } from 'node:fs';
import { install, Running } from '../tests/app/harness.mjs';
import { COLUMNS, isLeaf, median, nodePosition } from './plan-map.mjs';
import { loadText, OPEN_STAGES_SOURCE, printOpenStages } from './lib/open-stages.mjs';
import { memoryKiB, processTree } from './lib/proc-stats.mjs';
import { windowBenchMap } from './lib/window-map.mjs';

const count = Math.max(2, Number(process.argv[2] ?? 2000) || 2000);
const runs = Math.max(1, Number(process.argv[3] ?? 3) || 3);
const OPEN_AIM_MS = 500;
const DRAG_JS_AIM_MS = 16;
const DRAG_FRAME_AIM_MS = 50;
const PSS_AIM_MB = 350;
// The page's ask for its memory back (frontend/src/core/memory.ts).
const RELEASE_DELAY_MS = 2000;
const RELEASED_MARK = 'shell-memory-released';

const map = await windowBenchMap(count);
const { made } = map;

// The page script: an async function body run in the window once the page has loaded.
const script = `
  const q = (s) => document.querySelector(s);
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (find, ms = 120000) => { const end = Date.now() + ms; for (;;) { const x = find(); if (x) return x; if (Date.now() > end) throw new Error('timed out'); await wait(50); } };
  // Every animation-frame callback is timed: the page's JavaScript per frame.
  let js = 0;
  const raf = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (cb) => raf((t) => { const t0 = performance.now(); try { cb(t); } finally { js += performance.now() - t0; } });
  const frame = () => new Promise((r) => window.requestAnimationFrame(r));
  // Runs step(i) in n successive frames; returns each frame's time and JavaScript:
  // the frame callbacks, and the step's events with the work they queue at once
  // (state updates, redraws of components), which run outside those callbacks.
  const frames = async (n, step) => {
    const out = [];
    let last = await frame();
    js = 0;
    for (let i = 0; i < n; i++) {
      if (step) {
        const t0 = performance.now();
        step(i);
        await Promise.resolve();
        js += performance.now() - t0;
      }
      const t = await frame();
      out.push({ ms: t - last, js });
      js = 0;
      last = t;
    }
    return out;
  };
  // The busy "Open" button while the records come, then the canvas's loading text until the first drawing.
  const shown = (el) => { if (!el) return false; const cs = getComputedStyle(el); return cs.display !== 'none' && cs.visibility === 'visible'; };
  const loadingShown = () => shown(q('[data-testid="open-map-btn"][aria-busy="true"]')) || shown(q('[data-testid="plan-canvas-loading"]'));

  (await until(() => q('[data-testid="nav-maps"]'))).click();
  q('[data-testid="telemetry-consent-no"]')?.click();
  const open = await until(() => q('[data-testid="map-card-${made.mapId}"] [data-testid="open-map-btn"]'));
  // A user reads the list before opening a map; the editor gets ready meanwhile.
  await wait(1500);
  const phases = { list: Date.now() };
  performance.clearMarks();
  performance.clearResourceTimings();
  const t0 = performance.now();
  open.click();
  let loadingAt = null;
  const drawnAt = () => performance.getEntriesByName('plan-canvas-first-draw')[0]?.startTime;
  let t = t0;
  while (drawnAt() === undefined) {
    t = await frame();
    if (loadingAt === null && loadingShown()) loadingAt = t - t0;
  }
  // The frames that began after the first drawing: the second one shows it on screen.
  const after = t > drawnAt() ? [t - t0] : [];
  while (after.length < 2) after.push((await frame()) - t0);
  const onScreen = performance.now() - t0;
  const stages = (${OPEN_STAGES_SOURCE})(t0, '${made.mapId}', [after[0], onScreen]);
  const firstDraw = drawnAt() - t0;
  const arrived = performance.getEntriesByName('plan-map-arrived')[0]?.startTime - t0;
  await wait(500);

  // Drag the leaf nearest the middle of the view.
  const host = q('[data-testid="plan-canvas"]');
  const canvas = host.querySelector('canvas');
  const r = host.getBoundingClientRect();
  const [vx, vy, vs] = host.dataset.viewport.split(',').map(Number);
  const cx = (r.width / 2 - vx) / vs;
  const cy = (r.height / 2 - vy) / vs;
  // Found from the map's own rules: a list of the leaves would not fit in the
  // environment variable that carries this script at 10,000 nodes.
  const COLUMNS = ${COLUMNS};
  const nodePosition = ${nodePosition};
  const isLeaf = ${isLeaf};
  let best = null;
  for (let i = 1; i < ${count}; i++) {
    if (!isLeaf(i, ${count})) continue;
    const { x, y } = nodePosition(i);
    if (best === null || Math.hypot(x - cx, y - cy) < Math.hypot(best[1] - cx, best[2] - cy)) best = [i, x, y];
  }
  const px = r.left + vx + best[1] * vs;
  const py = r.top + vy + best[2] * vs;
  const ev = (x, y, buttons) => ({ bubbles: true, clientX: x, clientY: y, button: 0, buttons, pointerId: 1, isPrimary: true });
  canvas.dispatchEvent(new PointerEvent('pointerdown', ev(px, py, 1)));
  const drag = await frames(60, (i) => canvas.dispatchEvent(new PointerEvent('pointermove', ev(px + 8 + i * 3, py + 8 + i * 2, 1))));
  canvas.dispatchEvent(new PointerEvent('pointerup', ev(px + 8 + 59 * 3, py + 8 + 59 * 2, 0)));
  const dragEnd = await frames(20);
  await wait(500);

  // Zoom in and out with the wheel at the middle, then let it settle.
  const wheel = (d) => canvas.dispatchEvent(new WheelEvent('wheel', { bubbles: true, cancelable: true, clientX: r.left + r.width / 2, clientY: r.top + r.height / 2, deltaY: d }));
  const zoom = await frames(60, (i) => wheel(i < 30 ? -40 : 40));
  const zoomAfter = await frames(40);

  await wait(1000);
  phases.open = Date.now();
  await wait(2000);
  phases.openEnd = Date.now();
  q('[data-testid="back-to-maps"]').click();
  const closedAt = Date.now();
  await until(() => q('[data-testid="open-map-btn"]'));
  // What the page let go of by itself, just before its ask for the memory
  // back (${RELEASE_DELAY_MS} ms after the editor went).
  await wait(Math.max(0, closedAt + ${RELEASE_DELAY_MS - 500} - Date.now()));
  phases.closed = Date.now();
  await wait(Math.max(0, closedAt + ${RELEASE_DELAY_MS - 100} - Date.now()));
  phases.closedEnd = Date.now();
  // Then after the shell's release, which the page marks with its cost.
  const released = await until(() => performance.getEntriesByName('${RELEASED_MARK}')[0], 20000).catch(() => null);
  await wait(500);
  phases.released = Date.now();
  await wait(1000);
  phases.releasedEnd = Date.now();
  const release = released ? { ...released.detail, after: released.startTime - (closedAt - performance.timeOrigin) } : null;
  // What any frame costs in this window: a small canvas drawn anew each frame.
  const bare = document.createElement('canvas');
  bare.width = 300;
  bare.height = 200;
  bare.style.cssText = 'position:fixed;left:0;top:0;width:300px;height:200px';
  document.body.appendChild(bare);
  const ctx = bare.getContext('2d');
  const bareFrames = await frames(30, (i) => { ctx.fillStyle = i % 2 ? '#123' : '#321'; ctx.fillRect(0, 0, 300, 200); });
  bare.remove();
  return { arrived, bareFrames, firstDraw, onScreen, loadingAt, drag, dragEnd, zoom, zoomAfter, phases, release, open: stages };`;

// The web process's PSS and the dirty part of its USS, in MB. PSS moves with
// what other programs on the machine map of the same libraries; the dirty
// part (its heaps and buffers) does not.
function webProcessMemory(pid) {
  for (const p of processTree(pid)) {
    try {
      if (!readFileSync(`/proc/${p}/comm`, 'utf8').startsWith('WebKitWebProces')) continue;
    } catch {
      continue; // Gone meanwhile.
    }
    const mem = memoryKiB(p);
    if (mem) return { pss: mem.pss / 1024, dirty: mem.dirty / 1024 };
  }
  return null;
}

const results = [];
const loadAtStart = loadText();
const inst = install();
try {
  for (let r = 0; r < runs; r++) {
    // A fresh copy of the map each run (a drag may re-parent a node).
    map.layInto(inst.dataDir);
    const run = new Running(inst, { env: { VELMORANT_TEST_PAGE_SCRIPT: script } });
    const samples = [];
    const sampler = setInterval(() => {
      const mem = webProcessMemory(run.pid);
      if (mem !== null) samples.push({ t: Date.now(), ...mem });
    }, 200);
    try {
      const [, json] = await run.waitFor(/^test: (?:risultato|errore) (.*)$/, 600_000);
      const res = JSON.parse(json.startsWith('{') ? json : JSON.stringify({ error: json }));
      if (res.error) throw new Error(`page script: ${res.error}`);
      const max = (xs) => (xs.length ? Math.max(...xs) : NaN);
      const phasesOf = (key) => {
        const within = (a, b) => samples.filter((s) => s.t >= a && s.t <= b).map((s) => s[key]);
        return {
          list: max(within(res.phases.list - 1000, res.phases.list)),
          open: max(within(res.phases.open, res.phases.openEnd)),
          peak: max(samples.map((s) => s[key])),
          closed: max(within(res.phases.closed, res.phases.closedEnd)),
          released: max(within(res.phases.released, res.phases.releasedEnd)),
        };
      };
      res.pss = phasesOf('pss');
      res.dirty = phasesOf('dirty');
      results.push(res);
    } finally {
      clearInterval(sampler);
      await run.stop();
    }
  }
} finally {
  await inst.cleanup();
  map.remove();
}

const f0 = (x) => (Number.isFinite(x) ? x.toFixed(0) : '?');
const list = (xs) => xs.map(f0).join(', ');
const all = (key) => results.flatMap((r) => r[key]);
const ok = (good) => (good ? 'ok' : 'OVER');
const onScreen = median(results.map((r) => r.onScreen));
// The first step starts the drag (beyond the 5-pixel threshold); all count.
const drag = all('drag');
const dragMs = median(drag.map((f) => f.ms));
const dragJs = median(drag.map((f) => f.js));
const longest = (fs) => Math.max(...fs.map((f) => f.ms));
const zoom = [...all('zoom'), ...all('zoomAfter')];
const pssOpen = median(results.map((r) => r.pss.open));
console.log(`plan canvas in the program's window, ${count} nodes and ${made.connections} connections, ${runs} runs (${loadAtStart}; at the end ${loadText()})`);
console.log(`  open to map on screen: median ${f0(onScreen)} ms (runs: ${list(results.map((r) => r.onScreen))}; map's records in ${list(results.map((r) => r.arrived))}, first-draw mark ${list(results.map((r) => r.firstDraw))}; aim under ${OPEN_AIM_MS} ms) ${ok(onScreen < OPEN_AIM_MS)}`);
printOpenStages(results.map((r) => r.open));
console.log(`  loading state shown after: ${results.map((r) => (r.loadingAt === null ? 'never' : `${f0(r.loadingAt)} ms`)).join(', ')}`);
// The drag begins in the first step's frame (it passes the threshold there).
console.log(`  first drag frame: ${results.map((r) => `${f0(r.drag[0].ms)} ms (JavaScript ${f0(r.drag[0].js)} ms)`).join(', ')}; then the second: ${results.map((r) => `${f0(r.drag[1].ms)} ms`).join(', ')}`);
console.log(`  drag frame: median ${dragMs.toFixed(1)} ms, JavaScript ${dragJs.toFixed(1)} ms, longest ${f0(longest(drag))} ms; after release longest ${f0(longest(all('dragEnd')))} ms (aim under ${DRAG_FRAME_AIM_MS} ms, JavaScript under ${DRAG_JS_AIM_MS} ms) ${ok(dragMs < DRAG_FRAME_AIM_MS && dragJs < DRAG_JS_AIM_MS)}`);
console.log(`  zoom frame (wheel and settling): median ${median(zoom.map((f) => f.ms)).toFixed(1)} ms, longest ${f0(longest(zoom))} ms`);
console.log(`  a bare frame in this window (a small canvas drawn anew): median ${median(all('bareFrames').map((f) => f.ms)).toFixed(1)} ms`);
const released = (r, key) => (r.release ? f0(r[key].released) : 'none');
console.log(`  web process PSS: maps list ${list(results.map((r) => r.pss.list))} MB, map open ${list(results.map((r) => r.pss.open))} MB (peak ${list(results.map((r) => r.pss.peak))}), after closing ${list(results.map((r) => r.pss.closed))} MB, after the page's release ${results.map((r) => released(r, 'pss')).join(', ')} MB (aim under ${PSS_AIM_MB} MB open) ${ok(pssOpen < PSS_AIM_MB)}`);
console.log(`  web process dirty memory: maps list ${list(results.map((r) => r.dirty.list))} MB, map open ${list(results.map((r) => r.dirty.open))} MB (peak ${list(results.map((r) => r.dirty.peak))}), after closing ${list(results.map((r) => r.dirty.closed))} MB, after the page's release ${results.map((r) => released(r, 'dirty')).join(', ')} MB`);
console.log(`  the release: asked ${results.map((r) => (r.release ? `${f0(r.release.after)} ms` : 'never')).join(', ')} after closing; held the page ${results.map((r) => (r.release ? `${f0(r.release.collectMs + r.release.trimMs)} ms (collection ${f0(r.release.collectMs)}, trim ${f0(r.release.trimMs)})` : '-')).join(', ')}`);
