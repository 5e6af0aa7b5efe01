// The cosmo view in Chromium with real WebGL (SwiftShader) against the real engine:
// pixels drawn, a star picked, a link proposal accepted, the telescope, theme
// changes that release their contexts, and a browser without WebGL.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { checkPrerequisites, launchBrowser, startSiteWithEngine, tempDir } from './lib/harness.mjs';

/** Software WebGL in headless Chromium, without the deprecated automatic fallback. */
const WEBGL_FLAGS = ['--enable-unsafe-swiftshader', '--use-angle=swiftshader'];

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
async function openCosmo(page, mapId) {
  await page.getByTestId('nav-maps').click();
  await page.getByTestId(`map-card-${mapId}`).getByTestId('open-map-btn').click();
  await page.getByTestId('map-editor').waitFor();
  await page.getByTestId('cosmo-toggle').click();
  await page.getByTestId('cosmo-view').waitFor();
}

/** Statistics on screen mean that frames are being drawn. */
async function drawing(/** @type {import('playwright-core').Page} */ page) {
  await page.waitForFunction(() => /\d+ (corpi|bodies)/.test(document.querySelector('[data-testid="cosmo-counts"]')?.textContent ?? ''));
}

/** The pixels of the scene's canvas that differ from its background. */
async function litPixels(/** @type {import('playwright-core').Page} */ page) {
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

describe('cosmo view in Chromium', () => {
  const data = tempDir();
  /** @type {Awaited<ReturnType<typeof startSiteWithEngine>>} */
  let stack;
  /** @type {Awaited<ReturnType<typeof launchBrowser>>} */
  let browser;
  /** @type {{ map: string, root: string, workspace: string }} */
  let ids;

  before(async () => {
    checkPrerequisites();
    stack = await startSiteWithEngine(data.dir);
    browser = await launchBrowser(WEBGL_FLAGS);
    const page = await browser.context.newPage();
    await page.goto(`${stack.site.origin}/`);
    ids = await makeMap(page);
    await page.close();
  });
  after(async () => {
    await browser?.close();
    await stack?.site.close();
    if (stack?.engine) assert.equal(await stack.engine.stop(), 0, stack.engine.output());
    data.remove();
  });

  /** A fresh page that records page errors and console warnings. */
  async function newPage() {
    const page = await browser.context.newPage();
    /** @type {string[]} */
    const problems = [];
    /** @type {string[]} */
    const consoleLines = [];
    page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
    page.on('console', (msg) => consoleLines.push(msg.text()));
    await page.goto(`${stack.site.origin}/`);
    return { page, problems, consoleLines };
  }

  it('draws the map and opens a star when it is clicked', async () => {
    const { page, problems } = await newPage();
    try {
      await openCosmo(page, ids.map);
      await drawing(page);
      assert.ok((await litPixels(page)) > 500, 'the scene drew next to nothing');
      // A system label sits 22 px above its star.
      const label = page.locator('[data-cosmo-label="system"]', { hasText: 'OCEANI PROFONDI' });
      const box = await label.boundingBox();
      assert.ok(box, 'the system label is on screen');
      await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2 + 22);
      const panel = page.getByTestId('cosmo-node-panel');
      await panel.waitFor();
      assert.equal(await panel.getByTestId('cosmo-node-title').textContent(), 'Oceani profondi');
      assert.match((await panel.getByTestId('cosmo-node-kind').textContent()) ?? '', /stella|star/i);
      await panel.getByTestId('cosmo-node-close').click();
      await panel.waitFor({ state: 'detached' });
      assert.deepEqual(problems, []);
    } finally {
      await page.close();
    }
  });

  it('accepts a link proposal as exactly one connection', async () => {
    const { page, problems } = await newPage();
    try {
      await openCosmo(page, ids.map);
      await page.getByTestId('cosmo-loading').waitFor({ state: 'detached' });
      const reindex = page.getByTestId('cosmo-reindex-btn');
      if (await reindex.isVisible()) await reindex.click();
      await page.getByTestId('proposal-toggle').click();
      const first = page.getByTestId('proposal-panel').getByTestId('proposal-item').first();
      await first.getByTestId('proposal-qualifier-how').click();
      const accept = first.getByTestId('proposal-accept');
      // Two quick presses: the second finds the button disabled or the proposal gone.
      await accept.click();
      await accept.click({ timeout: 500 }).catch(() => {});
      await page.waitForFunction(
        async (mapId) => (await (await fetch(`/api/maps/${mapId}`)).json()).connections.length >= 1,
        ids.map,
      );
      const connections = await page.evaluate(async (mapId) => (await (await fetch(`/api/maps/${mapId}`)).json()).connections, ids.map);
      assert.equal(connections.length, 1, JSON.stringify(connections));
      assert.equal(connections[0].qualifier, 'how');
      await page.getByTestId('plan-toggle').click();
      await page.getByTestId('cosmo-toggle').click();
      await drawing(page);
      assert.deepEqual(problems, []);
    } finally {
      await page.close();
    }
  });

  it('finds a node with the telescope and flies to it', async () => {
    const { page, problems } = await newPage();
    try {
      await openCosmo(page, ids.map);
      await drawing(page);
      await page.getByTestId('telescope-input').fill('Zanzibarite luminescente');
      await page.getByTestId('telescope-input').press('Enter');
      await page.getByTestId('telescope-panel').waitFor();
      assert.equal(await page.getByTestId('telescope-best-title').textContent(), 'Zanzibarite luminescente');
      // The flight ends 130 units from a planet: the nearest band.
      await page.waitForFunction(() => /pianeta/.test(document.querySelector('[data-testid="cosmo-counts"]')?.textContent ?? ''));
      await page.getByTestId('telescope-input').press('Escape');
      await page.getByTestId('telescope-panel').waitFor({ state: 'detached' });
      assert.deepEqual(problems, []);
    } finally {
      await page.close();
    }
  });

  it('releases every scene across 20 theme changes', async () => {
    const { page, problems, consoleLines } = await newPage();
    try {
      await openCosmo(page, ids.map);
      await drawing(page);
      const theme = page.getByTestId('theme-select');
      for (let i = 0; i < 20; i++) {
        const next = i % 2 === 0 ? 'chiaro' : 'scuro';
        await theme.selectOption(next);
        await page.waitForFunction(() => document.querySelectorAll('[data-testid="cosmo-canvas"] canvas').length === 1);
      }
      await drawing(page);
      assert.ok((await litPixels(page)) > 500, 'the last scene drew next to nothing');
      assert.deepEqual(consoleLines.filter((l) => /too many active webgl contexts/i.test(l)), []);
      assert.deepEqual(problems, []);
    } finally {
      await page.close();
    }
  });

  it('shows a clear error in a browser without WebGL', async () => {
    const plain = await launchBrowser(['--disable-3d-apis']);
    try {
      const page = await plain.context.newPage();
      await page.goto(`${stack.site.origin}/`);
      await openCosmo(page, ids.map);
      const box = page.getByTestId('cosmo-webgl-error');
      await box.waitFor();
      assert.match((await box.textContent()) ?? '', /context WebGL non disponibile \(/);
      // The rest of the view stays usable.
      await page.getByTestId('telescope-input').waitFor();
      await page.getByTestId('cosmo-pause-toggle').click();
      assert.equal(await page.getByTestId('cosmo-pause-toggle').getAttribute('aria-pressed'), 'true');
    } finally {
      await plain.close();
    }
  });
});
