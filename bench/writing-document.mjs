// The document view of a large map in Debian's Chromium: time from switching
// to the view to all its sections drawn. Prints figures; checks nothing.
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
  for (let r = 0; r < runs; r++) {
    const page = await browser.context.newPage();
    await page.goto(`${site.origin}/`);
    await page.getByTestId('nav-maps').click();
    await page.getByTestId(`map-card-${mapId}`).getByTestId('open-map-btn').click();
    await page.getByTestId('document-toggle').waitFor();
    const ms = await page.evaluate(
      (n) =>
        new Promise((resolve) => {
          const start = performance.now();
          /** @type {HTMLButtonElement} */ (document.querySelector('[data-testid="document-toggle"]')).click();
          const check = () => {
            if (document.querySelectorAll('[data-testid="doc-section"]').length >= n) requestAnimationFrame(() => resolve(performance.now() - start));
            else requestAnimationFrame(check);
          };
          check();
        }),
      count,
    );
    times.push(/** @type {number} */ (ms));
    await page.close();
  }
  console.log(`document view of ${count} nodes drawn: median ${median(times).toFixed(0)} ms, best ${Math.min(...times).toFixed(0)} ms (aim < ${AIM_MS} ms)`);
} finally {
  await browser?.close();
  await site.close();
  await engine.stop();
  data.remove();
}
