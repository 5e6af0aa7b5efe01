// The document view of a large map in Debian's Chromium: time from switching
// to the view (the map drawn on its canvas) to its first screen painted, and to
// every section's text drawn.
// Prints figures; checks nothing.
//   node bench/writing-document.mjs [nodes] [runs]     (after the interface is built)
import { checkPrerequisites, launchBrowser, startSiteWithEngine, tempDir } from '../tests/e2e/lib/harness.mjs';
import { createBenchMap, median } from './plan-map.mjs';

const count = Math.max(2, Number(process.argv[2] ?? 2000) || 2000);
const runs = Math.max(1, Number(process.argv[3] ?? 3) || 3);
const AIM_MS = 500;

checkPrerequisites();
const data = tempDir('velmorant-bench-');
const { site, engine } = await startSiteWithEngine(data.dir);
let browser;
try {
  const { mapId } = await createBenchMap(`http://127.0.0.1:${engine.port}/api`, count);
  browser = await launchBrowser();
  const times = [];
  /** @type {number[]} */
  const allTimes = [];
  for (let r = 0; r < runs; r++) {
    const page = await browser.context.newPage();
    await page.goto(`${site.origin}/`);
    await page.getByTestId('nav-maps').click();
    await page.getByTestId(`map-card-${mapId}`).getByTestId('open-map-btn').click();
    await page.getByTestId('document-toggle').waitFor();
    // The user switches from the map as drawn: the canvas's teardown is part of the switch.
    await page.waitForFunction(() => performance.getEntriesByName('plan-canvas-first-draw').length > 0, undefined, { timeout: 120_000 });
    // Two marks: every section in the page with the visible ones drawn (what
    // the user sees), and every section's text drawn (sections past the first
    // screen are drawn as they come near, or while the page is idle).
    const marks = await page.evaluate(
      (n) =>
        new Promise((resolve) => {
          const start = performance.now();
          /** @type {number | null} */
          let firstScreen = null;
          /** @type {HTMLButtonElement} */ (document.querySelector('[data-testid="document-toggle"]')).click();
          const visiblePending = () =>
            [...document.querySelectorAll('[data-testid="doc-section-pending"]')].some((el) => {
              const r = el.getBoundingClientRect();
              return r.bottom > 0 && r.top < window.innerHeight;
            });
          // The first screen: sections down past the bottom of the window (or
          // all of them), none of those in view waiting for its text.
          const screenFilled = () => {
            const sections = document.querySelectorAll('[data-testid="doc-section"]');
            const last = sections[sections.length - 1];
            return sections.length >= n || (last !== undefined && last.getBoundingClientRect().top > window.innerHeight);
          };
          let filled = false;
          const check = () => {
            // Checked in an animation frame, before the frame is painted: a task
            // posted now runs once the page has painted it.
            if (!filled && screenFilled() && !visiblePending()) {
              filled = true;
              setTimeout(() => (firstScreen = performance.now() - start), 0);
            }
            if (document.querySelectorAll('[data-testid="doc-section"]').length >= n) {
              if (firstScreen !== null && document.querySelector('[data-testid="doc-section-pending"]') === null) {
                const first = firstScreen;
                requestAnimationFrame(() => resolve({ first, all: performance.now() - start }));
                return;
              }
            }
            requestAnimationFrame(check);
          };
          check();
        }),
      count,
    );
    const { first, all } = /** @type {{ first: number, all: number }} */ (marks);
    allTimes.push(all);
    const ms = first;
    times.push(/** @type {number} */ (ms));
    await page.close();
  }
  console.log(`document view of ${count} nodes, first screen drawn: median ${median(times).toFixed(0)} ms, best ${Math.min(...times).toFixed(0)} ms (aim < ${AIM_MS} ms); every section's text drawn: median ${median(allTimes).toFixed(0)} ms`);
} finally {
  await browser?.close();
  await site.close();
  await engine.stop();
  data.remove();
}
