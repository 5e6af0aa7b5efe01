// Shared by the cosmo view's Chromium tests: software WebGL, a map with two
// systems, and the real engine behind the built interface.
import assert from 'node:assert/strict';
import { after, before } from 'node:test';
import { checkPrerequisites, launchBrowser, startSiteWithEngine, tempDir } from './harness.mjs';

/** Software WebGL in headless Chromium, without the deprecated automatic fallback. */
export const WEBGL_FLAGS = ['--enable-unsafe-swiftshader', '--use-angle=swiftshader'];

/**
 * A map with two systems whose nodes share words across them, made through the engine.
 * @param {import('playwright-core').Page} page
 */
async function makeMap(page) {
  return page.evaluate(async () => {
    /** @param {string} p @param {unknown} body */
    const post = async (p, body) => (await fetch(p, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) })).json();
    const { map } = await post('/api/maps', { title: 'Cielo di prova' });
    const node = async (/** @type {string} */ parentId, /** @type {string} */ title, /** @type {string} */ type = 'node') =>
      (await post('/api/nodes', { mapId: map.id, parentId, title, type, positionX: 0, positionY: 0 })).node.id;
    const topic = await node(map.rootNodeId, 'Oceani profondi', 'topic');
    await node(map.rootNodeId, 'Stelle di neutroni e pulsar');
    await node(map.rootNodeId, 'Galassie a spirale');
    await node(topic, 'Pulsar e stelle di neutroni nel cielo');
    await node(topic, 'Fosse abissali del Pacifico');
    await node(topic, 'Zanzibarite luminescente');
    return { map: map.id, root: map.rootNodeId, workspace: map.workspaceId };
  });
}

/**
 * Opens the map's cosmo view.
 * @param {import('playwright-core').Page} page @param {string} mapId
 */
export async function openCosmo(page, mapId) {
  await page.getByTestId('nav-maps').click();
  await page.getByTestId(`map-card-${mapId}`).getByTestId('open-map-btn').click();
  await page.getByTestId('map-editor').waitFor();
  await page.getByTestId('cosmo-toggle').click();
  await page.getByTestId('cosmo-view').waitFor();
}

/** Statistics on screen mean that frames are being drawn. */
export async function drawing(/** @type {import('playwright-core').Page} */ page) {
  await page.waitForFunction(() => /\d+ (corpi|bodies)/.test(document.querySelector('[data-testid="cosmo-counts"]')?.textContent ?? ''));
}

/** The pixels of the scene's canvas that differ from its background. */
export async function litPixels(/** @type {import('playwright-core').Page} */ page) {
  return page.evaluate(() => {
    const gl = /** @type {HTMLCanvasElement} */ (document.querySelector('[data-testid="cosmo-canvas"] canvas'));
    const copy = document.createElement('canvas');
    copy.width = gl.width;
    copy.height = gl.height;
    const ctx = /** @type {CanvasRenderingContext2D} */ (copy.getContext('2d'));
    ctx.drawImage(gl, 0, 0);
    const { data } = ctx.getImageData(0, 0, copy.width, copy.height);
    const [r0, g0, b0] = [data[0], data[1], data[2]];
    let lit = 0;
    for (let i = 0; i < data.length; i += 4) if (Math.abs(data[i] - r0) + Math.abs(data[i + 1] - g0) + Math.abs(data[i + 2] - b0) > 30) lit += 1;
    return lit;
  });
}

/**
 * For a test file: the site, the engine, Chromium with WebGL and the map, made
 * before its tests and stopped after them.
 */
export function cosmoSuite() {
  const data = tempDir();
  const suite = {
    /** @type {Awaited<ReturnType<typeof startSiteWithEngine>>} */
    stack: /** @type {any} */ (undefined),
    /** @type {Awaited<ReturnType<typeof launchBrowser>>} */
    browser: /** @type {any} */ (undefined),
    /** @type {{ map: string, root: string, workspace: string }} */
    ids: /** @type {any} */ (undefined),
    /** A fresh page that records page errors and console lines. */
    async newPage() {
      const page = await suite.browser.context.newPage();
      /** @type {string[]} */
      const problems = [];
      /** @type {string[]} */
      const consoleLines = [];
      page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
      page.on('console', (msg) => consoleLines.push(msg.text()));
      await page.goto(`${suite.stack.site.origin}/`);
      return { page, problems, consoleLines };
    },
  };
  before(async () => {
    checkPrerequisites();
    suite.stack = await startSiteWithEngine(data.dir);
    suite.browser = await launchBrowser(WEBGL_FLAGS);
    const page = await suite.browser.context.newPage();
    await page.goto(`${suite.stack.site.origin}/`);
    suite.ids = await makeMap(page);
    await page.close();
  });
  after(async () => {
    await suite.browser?.close();
    await suite.stack?.site.close();
    if (suite.stack?.engine) assert.equal(await suite.stack.engine.stop(), 0, suite.stack.engine.output());
    data.remove();
  });
  return suite;
}
