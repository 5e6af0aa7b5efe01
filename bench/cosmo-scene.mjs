// The cosmo view of a large map in Debian's Chromium with software WebGL: time
// from switching to the view to the first frame of the scene with its graph.
//   node bench/cosmo-scene.mjs [nodes] [runs]     (after the interface is built)
import { checkPrerequisites, launchBrowser, startSiteWithEngine, tempDir } from '../tests/e2e/lib/harness.mjs';
import { median } from './lib/timing.mjs';
import { createBenchMap } from './plan-map.mjs';

const count = Math.max(2, Number(process.argv[2] ?? 2000) || 2000);
const runs = Math.max(1, Number(process.argv[3] ?? 3) || 3);
const AIM_MS = 1500;

checkPrerequisites();
const data = tempDir('velmorant-bench-');
const { site, engine } = await startSiteWithEngine(data.dir);
let browser;
try {
  const { mapId } = await createBenchMap(`http://127.0.0.1:${engine.port}/api`, count);
  browser = await launchBrowser(['--enable-unsafe-swiftshader', '--use-angle=swiftshader']);
  const firsts = [];
  /** @type {Record<string, number[]>} */
  const steps = {};
  const STEPS = ['cosmo-scene-made', 'cosmo-data', 'cosmo-graph', 'cosmo-layout', 'cosmo-scene-set', 'cosmo-first-frame'];
  for (let r = 0; r < runs; r++) {
    const page = await browser.context.newPage();
    await page.goto(`${site.origin}/`);
    await page.getByTestId('nav-maps').click();
    await page.getByTestId(`map-card-${mapId}`).getByTestId('open-map-btn').click();
    await page.getByTestId('cosmo-toggle').waitFor();
    await page.evaluate(() => {
      performance.clearMarks();
      performance.mark('cosmo-open');
      /** @type {HTMLButtonElement} */ (document.querySelector('[data-testid="cosmo-toggle"]')).click();
    });
    await page.waitForFunction(() => performance.getEntriesByName('cosmo-first-frame').length > 0, undefined, { timeout: 120_000 });
    const at = await page.evaluate((names) => {
      const open = performance.getEntriesByName('cosmo-open')[0].startTime;
      return Object.fromEntries(names.map((n) => [n, (performance.getEntriesByName(n)[0]?.startTime ?? NaN) - open]));
    }, STEPS);
    firsts.push(at['cosmo-first-frame']);
    for (const n of STEPS) (steps[n] ??= []).push(at[n]);
    await page.close();
  }
  const ms = median(firsts);
  console.log(`cosmo scene, ${count} nodes, ${runs} runs (SwiftShader)`);
  console.log(`  reached after (median ms): ${STEPS.map((n) => `${n.replace('cosmo-', '')} ${median(steps[n]).toFixed(0)}`).join(', ')}`);
  console.log(`  view to first frame of the graph: median ${ms.toFixed(0)} ms (runs: ${firsts.map((x) => x.toFixed(0)).join(', ')}; aim under ${AIM_MS} ms) ${ms < AIM_MS ? 'ok' : 'OVER'}`);
} finally {
  await browser?.close();
  await site.close();
  await engine.stop();
  data.remove();
}
