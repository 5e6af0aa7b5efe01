// The plan canvas with a large map in Debian's Chromium: time from opening the
// map to its first drawing, and the median frame time of a scripted pan and zoom.
//   node bench/plan-canvas.mjs [nodes] [runs]     (after the interface is built)
import { checkPrerequisites, launchBrowser, startSiteWithEngine, tempDir } from '../tests/e2e/lib/harness.mjs';
import { loadText, OPEN_STAGES_SOURCE, printOpenStages } from './lib/open-stages.mjs';
import { createBenchMap, median, percentile } from './plan-map.mjs';

const count = Math.max(2, Number(process.argv[2] ?? 2000) || 2000);
const runs = Math.max(1, Number(process.argv[3] ?? 3) || 3);
const OPEN_AIM_MS = 500;
const FRAME_AIM_MS = 16;

checkPrerequisites();
const data = tempDir('velmorant-bench-');
const { site, engine } = await startSiteWithEngine(data.dir);
const base = `http://127.0.0.1:${engine.port}/api`;

/** The functions the page spent most of its own time in, while opening the map. */
async function printProfile(cdp) {
  const { profile } = await cdp.send('Profiler.stop');
  const self = new Map();
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  profile.samples.forEach((id, i) => {
    const n = byId.get(id);
    const k = `${n.callFrame.functionName} ${n.callFrame.url.split('/').pop()}:${n.callFrame.lineNumber}`;
    self.set(k, (self.get(k) ?? 0) + (profile.timeDeltas[i] ?? 0));
  });
  for (const [k, t] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 15)) console.log(`  ${(t / 1000).toFixed(0)} ms ${k}`);
}

let browser;
try {
  const { mapId, connections } = await createBenchMap(base, count);
  const map = { id: mapId };

  // Frames are timed as fast as the browser can make them, not at the display's rate.
  browser = await launchBrowser(['--disable-gpu-vsync', '--disable-frame-rate-limit']);
  const opens = [];
  const stages = [];
  const frames = [];
  for (let r = 0; r < runs; r++) {
    const page = await browser.context.newPage();
    await page.goto(`${site.origin}/`);
    await page.getByTestId('nav-maps').click();
    const open = page.getByTestId(`map-card-${map.id}`).getByTestId('open-map-btn');
    await open.waitFor();
    // A user reads the list before opening a map; the editor loads meanwhile.
    await page.waitForTimeout(1500);
    const cdp = process.env.PLAN_PROFILE ? await page.context().newCDPSession(page) : null;
    if (cdp) {
      await cdp.send('Profiler.enable');
      await cdp.send('Profiler.start');
    }
    await page.evaluate((id) => {
      performance.clearMarks();
      performance.clearResourceTimings();
      performance.mark('plan-open');
      const t0 = performance.getEntriesByName('plan-open')[0].startTime;
      // The frames that begin after the first drawing.
      const after = [];
      /** @type {any} */ (window).__openFrames = after;
      const watch = (t) => {
        const drawn = performance.getEntriesByName('plan-canvas-first-draw')[0];
        if (drawn && t > drawn.startTime) after.push(after.length === 0 ? t - t0 : performance.now() - t0);
        if (after.length < 2) requestAnimationFrame(watch);
      };
      requestAnimationFrame(watch);
      /** @type {HTMLButtonElement} */ (document.querySelector(`[data-testid="map-card-${id}"] [data-testid="open-map-btn"]`)).click();
    }, map.id);
    await page.waitForFunction(() => /** @type {any} */ (window).__openFrames.length >= 2, undefined, { timeout: 60_000 });
    opens.push(
      await page.evaluate(() => performance.getEntriesByName('plan-canvas-first-draw')[0].startTime - performance.getEntriesByName('plan-open')[0].startTime),
    );
    stages.push(
      await page.evaluate(
        `(${OPEN_STAGES_SOURCE})(performance.getEntriesByName('plan-open')[0].startTime, ${JSON.stringify(map.id)}, window.__openFrames)`,
      ),
    );
    if (cdp) await printProfile(cdp);
    await page.waitForTimeout(300);
    // 240 frames: a pan by pointer drag, then zooming in and out by wheel at the centre.
    frames.push(
      ...(await page.evaluate(
        () =>
          new Promise((resolve) => {
            const canvas = /** @type {HTMLCanvasElement} */ (document.querySelector('[data-testid="plan-canvas"] canvas'));
            // The view: the surface reaches beyond it.
            const r = /** @type {HTMLElement} */ (document.querySelector('[data-testid="plan-canvas"]')).getBoundingClientRect();
            const cx = r.left + r.width / 2;
            const cy = r.top + r.height / 2;
            const opts = (x, y, buttons) => ({ bubbles: true, clientX: x, clientY: y, button: 0, buttons, pointerId: 1, isPrimary: true });
            // Start the pan on empty space, left of the first column of nodes.
            const sx = r.left + 5;
            canvas.dispatchEvent(new PointerEvent('pointerdown', opts(sx, cy, 1)));
            const deltas = [];
            let last = 0;
            let i = 0;
            const step = (t) => {
              if (last) deltas.push(t - last);
              last = t;
              if (i < 120) canvas.dispatchEvent(new PointerEvent('pointermove', opts(sx + 10 + i * 3, cy + Math.sin(i / 10) * 40, 1)));
              else if (i === 120) canvas.dispatchEvent(new PointerEvent('pointerup', opts(sx + 370, cy, 0)));
              else canvas.dispatchEvent(new WheelEvent('wheel', { bubbles: true, cancelable: true, clientX: cx, clientY: cy, deltaY: i < 180 ? -40 : 40 }));
              i++;
              if (i <= 240) requestAnimationFrame(step);
              else resolve(deltas);
            };
            requestAnimationFrame(step);
          }),
      )),
    );
    await page.close();
  }
  const openMs = median(opens);
  const frameMs = median(frames);
  console.log(`plan canvas, ${count} nodes and ${connections} connections, ${runs} runs (${loadText()})`);
  console.log(`  open to first draw: median ${openMs.toFixed(0)} ms (runs: ${opens.map((x) => x.toFixed(0)).join(', ')}; aim under ${OPEN_AIM_MS} ms) ${openMs < OPEN_AIM_MS ? 'ok' : 'OVER'}`);
  printOpenStages(stages);
  console.log(`  frame time during pan and zoom: median ${frameMs.toFixed(1)} ms, 95th percentile ${percentile(frames, 0.95).toFixed(1)} ms, longest ${Math.max(...frames).toFixed(0)} ms (aim under ${FRAME_AIM_MS} ms) ${frameMs < FRAME_AIM_MS ? 'ok' : 'OVER'}`);
} finally {
  await browser?.close();
  await site.close();
  await engine.stop();
  data.remove();
}
