// The map editor in Chromium against the real engine: seeding, creating,
// editing on the canvas and in the outliner, undo and redo, and persistence.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { EXAMPLE_MAPS } from '../../resources/sidecar/src/examples.mjs';
import { pageScript } from './lib/bundle.mjs';
import { browserSuite } from './lib/harness.mjs';

describe('map editor in Chromium', () => {
  const suite = browserSuite();

  /** @param {import('playwright-core').Page} page @param {string} mapId */
  const mapState = (page, mapId) =>
    page.evaluate(async (id) => (await fetch(`/api/maps/${id}`)).json(), mapId);

  /** Polls the engine through the page until the check holds (10 s at most). */
  async function until(/** @type {() => Promise<boolean>} */ check, /** @type {string} */ what) {
    const end = Date.now() + 10_000;
    while (!(await check())) {
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  /**
   * Screen point of a node's centre (dx/dy in screen pixels from it), from the canvas's viewport.
   * @param {import('playwright-core').Page} page @param {string} mapId @param {string} title
   */
  async function nodePoint(page, mapId, title, dx = 0, dy = 0) {
    const state = await mapState(page, mapId);
    const node = state.nodes.find((/** @type {any} */ n) => n.title === title);
    assert.ok(node, `node ${title}`);
    return page.evaluate(
      ({ x, y, dx, dy }) => {
        const host = /** @type {HTMLElement} */ (document.querySelector('[data-testid="plan-canvas"]'));
        const [vx, vy, s] = (host.dataset.viewport ?? '0,0,1').split(',').map(Number);
        // The view is the host; the drawing surface reaches beyond it.
        const rect = host.getBoundingClientRect();
        return { x: rect.left + vx + x * s + dx, y: rect.top + vy + y * s + dy, scale: s };
      },
      { x: node.positionX, y: node.positionY, dx, dy },
    );
  }

  /**
   * Sends the position saves still waiting and waits for every answer, as the
   * window does when it closes: what the engine holds is then what the screen shows.
   * @param {import('playwright-core').Page} page
   */
  const positionsSaved = (page) => page.evaluate(() => /** @type {any} */ (window).__VELMORANT_BEFORE_CLOSE__());

  /** Half the box width of a short title of type "node", as the canvas measures it. */
  const halfBox = (/** @type {import('playwright-core').Page} */ page, /** @type {string} */ title) =>
    page.evaluate((t) => {
      const ctx = /** @type {CanvasRenderingContext2D} */ (document.createElement('canvas').getContext('2d'));
      ctx.font = '13px system-ui, sans-serif';
      return Math.max(128, Math.min(ctx.measureText(t).width + 30, 280)) / 2;
    }, title);

  it('seeds, creates, edits, connects, undoes and redoes, and keeps it all after a reload', async () => {
    const page = await suite.browser.context.newPage();
    /** @type {string[]} */
    const problems = [];
    page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
    page.on('console', (msg) => {
      if (msg.type() === 'error') problems.push(`console: ${msg.text()}`);
    });
    try {
      await page.goto(`${suite.site.origin}/`);
      const lang = await page.evaluate(() => document.documentElement.lang);
      // First start: the examples are seeded in the interface language and the call to action resumes.
      const cta = page.getByTestId('home-cta-maps');
      await until(async () => (await page.evaluate(async () => (await fetch('/api/maps')).json())).firstRunSeed === false, 'the seeding');
      const listed = await page.evaluate(async () => (await (await fetch('/api/maps')).json()).maps.map((/** @type {any} */ m) => m.title));
      assert.deepEqual(listed, EXAMPLE_MAPS[/** @type {'it' | 'en'} */ (lang)].map((m) => m.title));
      assert.equal(await cta.textContent(), lang === 'it' ? "Riprendi l'indagine" : 'Resume your investigation');
      assert.equal(await page.getByTestId('home-onboarding').count(), 0);

      await cta.click();
      await page.getByTestId('maps-page').waitFor();
      await page.getByTestId('new-map-title').fill('E2E map');
      await page.getByTestId('create-map-btn').click();
      await page.getByTestId('map-editor').waitFor();
      await page.locator('[data-testid="plan-canvas"] canvas').waitFor();
      const mapId = (await page.evaluate(async () => (await (await fetch('/api/maps')).json()).maps)).find((/** @type {any} */ m) => m.title === 'E2E map').id;
      const rootId = (await mapState(page, mapId)).map.rootNodeId;

      // Tab under the selected root, then Enter for siblings; each opens its title field.
      await page.getByTestId(`outliner-node-${rootId}`).click();
      for (const [key, title] of [['Tab', 'Alpha'], ['Enter', 'Beta'], ['Enter', 'Gamma']]) {
        await page.locator('body').press(key);
        const field = page.getByTestId('inline-title-input');
        await field.waitFor();
        await field.fill(title);
        await field.press('Enter');
        await page.locator(`[data-node-title="${title}"]`).waitFor();
      }
      let state = await mapState(page, mapId);
      assert.deepEqual(state.nodes.filter((/** @type {any} */ n) => n.parentId === rootId).map((/** @type {any} */ n) => n.title), ['Alpha', 'Beta', 'Gamma']);

      // Rename in place in the outliner.
      const gammaId = state.nodes.find((/** @type {any} */ n) => n.title === 'Gamma').id;
      await page.getByTestId(`outliner-node-${gammaId}`).dblclick();
      await page.getByTestId('outliner-rename-input').fill('Gamma renamed');
      await page.getByTestId('outliner-rename-input').press('Enter');
      await page.locator('[data-node-title="Gamma renamed"]').waitFor();

      // Arrange, so that the nodes lie apart, with the positions saved.
      await page.getByTestId('tidy-layout').click();
      await positionsSaved(page);

      // Drag Gamma onto Alpha on the canvas: it becomes Alpha's child.
      const from = await nodePoint(page, mapId, 'Gamma renamed');
      const onto = await nodePoint(page, mapId, 'Alpha');
      await page.mouse.move(from.x, from.y);
      await page.mouse.down();
      await page.mouse.move(from.x + 20, from.y - 10, { steps: 4 });
      await page.mouse.move(onto.x, onto.y, { steps: 8 });
      await page.mouse.up();
      const alphaId = state.nodes.find((/** @type {any} */ n) => n.title === 'Alpha').id;
      await until(async () => (await mapState(page, mapId)).nodes.find((/** @type {any} */ n) => n.id === gammaId).parentId === alphaId, 'the drop');
      await positionsSaved(page);

      // Select Beta on the canvas and drag from its handle onto the root.
      const beta = await nodePoint(page, mapId, 'Beta');
      await page.mouse.click(beta.x, beta.y);
      await page.waitForTimeout(350);
      const handleX = beta.x + ((await halfBox(page, 'Beta')) + 14) * beta.scale;
      const root = await nodePoint(page, mapId, 'E2E map');
      await page.mouse.move(handleX, beta.y);
      await page.mouse.down();
      await page.mouse.move(handleX + 30, beta.y + 10, { steps: 4 });
      await page.mouse.move(root.x, root.y, { steps: 8 });
      await page.mouse.up();
      await until(async () => (await mapState(page, mapId)).connections.length === 1, '1 connections');
      state = await mapState(page, mapId);
      const betaId = state.nodes.find((/** @type {any} */ n) => n.title === 'Beta').id;
      assert.deepEqual(
        state.connections.map((/** @type {any} */ c) => [c.sourceId, c.targetId, c.qualifier]),
        [[betaId, rootId, 'relates']],
      );

      // A second connection through the node menu, with the question "who".
      await page.getByTestId(`outliner-node-${gammaId}`).click({ button: 'right' });
      await page.getByTestId('ctx-connect').click();
      await page.getByTestId('connect-target').selectOption(betaId);
      await page.getByTestId('connect-qualifier-who').click();
      await page.getByTestId('connect-confirm').click();
      await until(async () => (await mapState(page, mapId)).connections.length === 2, '2 connections');

      // Undo removes it, redo brings it back (under a new id).
      await page.getByTestId('undo-btn').click();
      await until(async () => (await mapState(page, mapId)).connections.length === 1, '1 connections');
      await page.keyboard.press('Control+Shift+Z');
      await until(async () => (await mapState(page, mapId)).connections.length === 2, '2 connections');
      await positionsSaved(page);

      const before = await mapState(page, mapId);
      await page.reload();
      await page.getByTestId('nav-maps').click();
      await page.getByTestId(`map-card-${mapId}`).getByTestId('open-map-btn').click();
      await page.getByTestId('map-editor').waitFor();
      await page.locator('[data-node-title="Gamma renamed"]').waitFor();
      const counts = lang === 'it' ? '4 nodi · 2 conn.' : '4 nodes · 2 connections';
      assert.equal(await page.getByTestId('status-counts').textContent(), counts);
      const after = await mapState(page, mapId);
      assert.deepEqual(after.nodes, before.nodes);
      assert.deepEqual(
        after.connections.map((/** @type {any} */ c) => [c.sourceId, c.targetId, c.qualifier]).sort(),
        [[betaId, rootId, 'relates'], [gammaId, betaId, 'who']].sort(),
      );
      // The outline shows Gamma under Alpha.
      const rows = await page.locator('[data-testid="outliner"] [data-node-id]').evaluateAll((els) =>
        els.map((e) => [e.getAttribute('data-node-title'), e.style.paddingLeft]),
      );
      assert.deepEqual(rows, [['E2E map', '6px'], ['Alpha', '22px'], ['Gamma renamed', '38px'], ['Beta', '22px']]);
      assert.deepEqual(problems, []);
    } finally {
      await page.close();
    }
  });
  it('lays out the example maps so that no title or connection label covers another, in both languages', async () => {
    const page = await suite.browser.context.newPage();
    try {
      await page.goto(`${suite.site.origin}/`);
      await page.getByTestId('nav-maps').click();
      await page.locator('[data-testid^="map-card-"]').first().waitFor();
      // The app's own box, label and curve rules, run in this page.
      const rules = {
        'plan/geometry.ts': ['nodeSize', 'qualifierInfo'],
        'plan/curve.ts': ['CURVE_LABEL_FONT', 'CURVE_LABEL_HEIGHT', 'CURVE_LABEL_REACH', 'connectionCurve', 'cubicPoint', 'curveMiddle'],
        'core/i18n.ts': ['useLangStore'],
      };
      await page.addScriptTag({ content: await pageScript(rules, 'planRules') });
      const lang = /** @type {'it' | 'en'} */ (await page.evaluate(() => document.documentElement.lang));
      // The seeded maps are the examples as written, with their root at the origin.
      const listed = await page.evaluate(async () => (await (await fetch('/api/maps')).json()).maps);
      for (const example of EXAMPLE_MAPS[lang]) {
        const summary = listed.find((/** @type {any} */ m) => m.title === example.title);
        assert.ok(summary, example.title);
        const state = await mapState(page, summary.id);
        const root = state.nodes.find((/** @type {any} */ n) => n.id === state.map.rootNodeId);
        assert.deepEqual([root.positionX, root.positionY], [0, 0]);
        const seeded = state.nodes.filter((/** @type {any} */ n) => n.id !== root.id).map((/** @type {any} */ n) => [n.title, n.positionX, n.positionY]);
        assert.deepEqual(seeded, example.nodes.map((n) => [n.title, n.x, n.y]));
      }

      // Every map in both languages, laid out by the app's own rules with the fonts of this page.
      const maps = (['it', 'en']).flatMap((l) =>
        EXAMPLE_MAPS[/** @type {'it' | 'en'} */ (l)].map((m) => ({
          lang: l,
          name: `${l}: ${m.title}`,
          nodes: [{ key: 'root', parent: null, type: 'root', title: m.title, x: 0, y: 0 }, ...m.nodes],
          connections: m.connections,
        })),
      );
      const problems = await page.evaluate((all) => {
        const app = /** @type {any} */ (window).planRules;
        const ctx = /** @type {CanvasRenderingContext2D} */ (document.createElement('canvas').getContext('2d'));
        ctx.font = app.CURVE_LABEL_FONT;
        /** @type {string[]} */
        const found = [];
        for (const map of all) {
          app.useLangStore.setState({ lang: map.lang });
          const nodes = new Map(map.nodes.map((n) => [n.key, n]));
          /** @type {Array<{ id: string, x0: number, x1: number, y0: number, y1: number }>} */
          const boxes = map.nodes.map((n) => {
            const { w, h } = app.nodeSize(n.type, n.title);
            return { id: n.key, x0: n.x - w / 2, x1: n.x + w / 2, y0: n.y - h / 2, y1: n.y + h / 2 };
          });
          const curves = map.connections.map((c) => {
            const s = /** @type {any} */ (nodes.get(c.from));
            const t = /** @type {any} */ (nodes.get(c.to));
            return { c, curve: app.connectionCurve(s.x, s.y, t.x, t.y) };
          });
          for (const { c, curve } of curves) {
            const text = app.qualifierInfo(c.qualifier)?.curve;
            if (!text) continue;
            const mid = app.curveMiddle(curve);
            const rx = ctx.measureText(text).width / 2 + app.CURVE_LABEL_REACH.x;
            const ry = app.CURVE_LABEL_HEIGHT / 2 + app.CURVE_LABEL_REACH.y;
            boxes.push({ id: `${c.from}>${c.to}`, x0: mid.x - rx, x1: mid.x + rx, y0: mid.y - ry, y1: mid.y + ry });
          }
          for (let i = 0; i < boxes.length; i++) {
            for (let j = i + 1; j < boxes.length; j++) {
              const a = boxes[i];
              const b = boxes[j];
              if (a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1) found.push(`${map.name}: ${a.id} covers ${b.id}`);
            }
          }
          // No curve or parent line (straight, centre to centre) runs through a box or label that is not its own.
          const paths = [
            ...curves.map(({ c, curve }) => ({ name: `curve ${c.from}>${c.to}`, at: (/** @type {number} */ u) => app.cubicPoint(curve, u), own: [c.from, c.to, `${c.from}>${c.to}`] })),
            ...map.nodes.filter((n) => n.parent).map((n) => {
              const s = /** @type {any} */ (nodes.get(/** @type {string} */ (n.parent)));
              return { name: `line ${n.parent}>${n.key}`, at: (/** @type {number} */ u) => ({ x: s.x + (n.x - s.x) * u, y: s.y + (n.y - s.y) * u }), own: [n.parent, n.key] };
            }),
          ];
          for (const p of paths) {
            for (const b of boxes) {
              if (p.own.includes(b.id)) continue;
              for (let i = 1; i < 100; i++) {
                const { x, y } = p.at(i / 100);
                if (x > b.x0 && x < b.x1 && y > b.y0 && y < b.y1) {
                  found.push(`${map.name}: ${p.name} runs through ${b.id}`);
                  break;
                }
              }
            }
          }
        }
        return found;
      }, maps);
      assert.deepEqual(problems, []);
    } finally {
      await page.close();
    }
  });
  it('shows that a map is opening while its records are on their way and until it is first drawn', async () => {
    const page = await suite.browser.context.newPage();
    try {
      await page.goto(`${suite.site.origin}/`);
      const lang = await page.evaluate(() => document.documentElement.lang);
      const opening = lang === 'it' ? 'Apertura della mappa…' : 'Opening the map…';
      await page.getByTestId('nav-maps').click();
      const card = page.locator('[data-testid^="map-card-"]').first();
      const mapId = /** @type {string} */ (await card.getAttribute('data-testid')).slice('map-card-'.length);
      // The engine's answer with the map's records is held back until released.
      /** @type {() => void} */
      let releaseRecords = () => {};
      const held = new Promise((resolve) => {
        releaseRecords = () => resolve(undefined);
      });
      await page.route(`**/api/maps/${mapId}`, async (route) => {
        if (route.request().method() === 'GET') await held;
        await route.continue();
      });
      const button = card.getByTestId('open-map-btn');
      await button.click();
      assert.equal(await button.getAttribute('aria-busy'), 'true');
      assert.equal(await button.textContent(), opening);

      // Animation frames are held too, so that the first drawing waits.
      await page.evaluate(() => {
        const w = /** @type {any} */ (window);
        const request = window.requestAnimationFrame.bind(window);
        const cancel = window.cancelAnimationFrame.bind(window);
        /** @type {Map<number, FrameRequestCallback>} */
        const queue = new Map();
        let next = 1e9;
        w.__heldFrames = queue;
        window.requestAnimationFrame = (cb) => {
          if (!w.__heldFrames) return request(cb);
          queue.set(++next, cb);
          return next;
        };
        window.cancelAnimationFrame = (id) => (queue.delete(id) ? undefined : cancel(id));
        w.__releaseFrames = () => {
          w.__heldFrames = null;
          for (const cb of queue.values()) request(cb);
          queue.clear();
        };
      });
      releaseRecords();
      const loading = page.getByTestId('plan-canvas-loading');
      await page.waitForFunction(
        () => {
          const el = document.querySelector('[data-testid="plan-canvas-loading"]');
          return el !== null && getComputedStyle(el).display !== 'none' && getComputedStyle(el).visibility === 'visible';
        },
        undefined,
        { polling: 50 },
      );
      assert.equal(await loading.textContent(), opening);
      await page.evaluate(() => /** @type {any} */ (window).__releaseFrames());
      await page.waitForFunction(() => getComputedStyle(/** @type {Element} */ (document.querySelector('[data-testid="plan-canvas-loading"]'))).display === 'none', undefined, { polling: 50 });
    } finally {
      await page.close();
    }
  });
  it('builds with the keyboard: the view follows each new node, its field never moves the page, every add click adds', async () => {
    const page = await suite.browser.context.newPage();
    try {
      await page.setViewportSize({ width: 1100, height: 700 });
      await page.goto(`${suite.site.origin}/`);
      await page.getByTestId('nav-maps').click();
      await page.getByTestId('new-map-title').fill('Keyboard map');
      await page.getByTestId('create-map-btn').click();
      await page.locator('[data-testid="plan-canvas"] canvas').waitFor();
      const mapId = (await page.evaluate(async () => (await (await fetch('/api/maps')).json()).maps)).find((/** @type {any} */ m) => m.title === 'Keyboard map').id;
      const rootId = (await mapState(page, mapId)).map.rootNodeId;
      await page.getByTestId(`outliner-node-${rootId}`).click();
      const host = /** @type {{ x: number, y: number, width: number, height: number }} */ (await page.getByTestId('plan-canvas').boundingBox());
      const field = page.getByTestId('inline-title-input');
      // A chain of children runs off to the right: each one is brought into view.
      for (let i = 1; i <= 7; i++) {
        await page.locator('body').press('Tab');
        await field.waitFor();
        // The default title is selected: typing replaces it.
        await page.keyboard.type(`Step ${i}`);
        const box = /** @type {{ x: number, y: number, width: number, height: number }} */ (await field.boundingBox());
        assert.ok(box.x >= host.x - 1 && box.x + box.width <= host.x + host.width + 1, `field ${i} inside the canvas`);
        const scroll = await page.evaluate(() => [window.scrollX, document.documentElement.scrollLeft, document.body.scrollLeft]);
        assert.deepEqual(scroll, [0, 0, 0], `the page never scrolls sideways (step ${i})`);
        await field.press('Enter');
        await page.locator(`[data-node-title="Step ${i}"]`).waitFor();
        await until(async () => {
          const p = await nodePoint(page, mapId, `Step ${i}`);
          return p.x > host.x && p.x < host.x + host.width && p.y > host.y && p.y < host.y + host.height;
        }, `step ${i} in view`);
      }
      const header = /** @type {{ y: number }} */ (await page.locator('header').boundingBox());
      assert.ok(header.y >= 0, 'the header stays on screen');

      // With a title field open, each click on the add button adds a node and keeps what was typed.
      await page.locator('body').press('Tab');
      await field.waitFor();
      await page.keyboard.type('Kept');
      await page.getByTestId('add-child-node').click();
      await page.locator('[data-node-title="Kept"]').waitFor();
      await field.waitFor();
      await page.getByTestId('add-child-node').click();
      await until(async () => (await mapState(page, mapId)).nodes.length === 11, '11 nodes');

      // A double click on empty canvas goes under the node selected before it (its first click clears the selection).
      await page.keyboard.press('Escape');
      await positionsSaved(page);
      const before = await mapState(page, mapId);
      const step1 = before.nodes.find((/** @type {any} */ n) => n.title === 'Step 1');
      await page.getByTestId(`outliner-node-${step1.id}`).click();
      await page.waitForTimeout(400);
      const corners = [];
      for (let i = 0; i < 8; i++) for (let j = 0; j < 6; j++) corners.push({ x: host.x + 15 + (i * (host.width - 30)) / 7, y: host.y + 15 + (j * (host.height - 30)) / 5 });
      const centres = await Promise.all(before.nodes.map((/** @type {any} */ n) => nodePoint(page, mapId, n.title)));
      /** Screen distance from a point to the nearest node centre. */
      const clearance = async (/** @type {{ x: number, y: number }} */ c) => {
        let least = Infinity;
        for (const p of centres) least = Math.min(least, Math.hypot(p.x - c.x, p.y - c.y) / p.scale);
        return least;
      };
      let empty = corners[0];
      let best = -1;
      for (const c of corners) {
        const d = await clearance(c);
        if (d > best) [empty, best] = [c, d];
      }
      // Every box here is at most 170 × 54: 120 from each centre lies outside them all.
      assert.ok(best > 120, `an empty spot (${best})`);
      await page.mouse.dblclick(empty.x, empty.y);
      await until(async () => (await mapState(page, mapId)).nodes.length === before.nodes.length + 1, 'the double-clicked node');
      const added = (await mapState(page, mapId)).nodes.find((/** @type {any} */ n) => !before.nodes.some((/** @type {any} */ b) => b.id === n.id));
      assert.deepEqual([added.parentId, added.type], [step1.id, 'node']);

      // Renaming the root renames the map.
      await page.keyboard.press('Escape');
      await page.getByTestId(`outliner-node-${rootId}`).dblclick();
      await page.getByTestId('outliner-rename-input').fill('Renamed by its root');
      await page.getByTestId('outliner-rename-input').press('Enter');
      await until(async () => (await page.getByTestId('map-title').textContent()) === 'Renamed by its root', 'the toolbar title');
      assert.equal((await mapState(page, mapId)).map.title, 'Renamed by its root');
    } finally {
      await page.close();
    }
  });
  /** The colour on the screen at a page point, as [r, g, b]. */
  async function pixelAt(/** @type {import('playwright-core').Page} */ page, /** @type {number} */ x, /** @type {number} */ y) {
    const png = await page.screenshot({ clip: { x: Math.round(x), y: Math.round(y), width: 1, height: 1 } });
    return page.evaluate(async (b64) => {
      const bitmap = await createImageBitmap(await (await fetch(`data:image/png;base64,${b64}`)).blob());
      const ctx = /** @type {CanvasRenderingContext2D} */ (new OffscreenCanvas(1, 1).getContext('2d'));
      ctx.drawImage(bitmap, 0, 0);
      return [...ctx.getImageData(0, 0, 1, 1).data.slice(0, 3)];
    }, png.toString('base64'));
  }

  it('keeps the drawing under the view while it pans and zooms, and after', async () => {
    const page = await suite.browser.context.newPage();
    try {
      await page.goto(`${suite.site.origin}/`);
      await page.getByTestId('nav-maps').click();
      const card = page.locator('[data-testid^="map-card-"]').first();
      const mapId = (await card.getAttribute('data-testid'))?.replace('map-card-', '') ?? '';
      await card.getByTestId('open-map-btn').click();
      await page.locator('[data-testid="plan-canvas"] canvas').waitFor();
      const node = (await mapState(page, mapId)).nodes.find((/** @type {any} */ n) => n.type === 'node' && n.title.length < 16);
      assert.ok(node, 'a short node in the example map');
      const half = await halfBox(page, node.title);
      // A point inside the box, clear of its border, title and entity dot.
      const inside = async () => {
        const c = await nodePoint(page, mapId, node.title);
        return { x: c.x - (half - 7) * c.scale, y: c.y };
      };
      const host = /** @type {{ x: number, y: number, width: number, height: number }} */ (await page.getByTestId('plan-canvas').boundingBox());
      const close = (/** @type {number[]} */ a, /** @type {number[]} */ b, tolerance = 10) => a.every((v, i) => Math.abs(v - (b[i] ?? 0)) <= tolerance);
      // The map is fitted and drawn once its records have arrived: until then
      // the box's place and the view's corner (in the fit's margin: empty
      // space) show the same.
      let p = await inside();
      let box = await pixelAt(page, p.x, p.y);
      let empty = box;
      await until(async () => {
        p = await inside();
        [box, empty] = [await pixelAt(page, p.x, p.y), await pixelAt(page, host.x + 4, host.y + host.height - 4)];
        return !close(box, empty, 4);
      }, 'the box drawn apart from the background');

      const transform = () => page.evaluate(() => document.querySelector('[data-testid="plan-canvas"] canvas')?.getAttribute('style')?.match(/transform: ([^;]*)/)?.[1] ?? '');
      // A pan from the empty corner: while the button is held the drawing is moved, not drawn again.
      await page.mouse.move(host.x + 4, host.y + host.height - 4);
      await page.mouse.down();
      await page.mouse.move(host.x + 34, host.y + host.height - 24, { steps: 6 });
      assert.match(await transform(), /translate/);
      p = await inside();
      assert.ok(close(await pixelAt(page, p.x, p.y), box), 'the box followed the pan');
      await page.mouse.up();
      // A wheel zoom at the view's centre, then the drawing anew once it settles.
      await page.mouse.move(host.x + host.width / 2, host.y + host.height / 2);
      await page.mouse.wheel(0, -60);
      await page.mouse.wheel(0, -60);
      await page.waitForTimeout(60);
      p = await inside();
      assert.ok(close(await pixelAt(page, p.x, p.y), box, 24), 'the box followed the zoom');
      await until(async () => (await transform()) === '', 'the zoom to settle into a drawing anew');
      p = await inside();
      assert.ok(close(await pixelAt(page, p.x, p.y), box), 'the box is drawn where the view puts it');
    } finally {
      await page.close();
    }
  });
  it('draws a dragged node where it goes, over the rest of the map drawn as before', async () => {
    const page = await suite.browser.context.newPage();
    try {
      await page.goto(`${suite.site.origin}/`);
      // A map of known shape: a root, a leaf below it to drag, and a node beside it joined to the leaf.
      const mapId = await page.evaluate(async () => {
        const post = async (/** @type {string} */ path, /** @type {object} */ body) =>
          (await fetch(`/api${path}`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) })).json();
        const { map } = await post('/maps', { title: 'Drag check' });
        const leaf = await post('/nodes', { mapId: map.id, parentId: map.rootNodeId, title: 'Leaf', type: 'node', positionX: 0, positionY: 200 });
        const side = await post('/nodes', { mapId: map.id, parentId: map.rootNodeId, title: 'Side', type: 'node', positionX: 500, positionY: 0 });
        await post('/connections', { mapId: map.id, sourceId: leaf.node.id, targetId: side.node.id, qualifier: 'who' });
        return map.id;
      });
      await page.getByTestId('nav-maps').click();
      await page.getByTestId(`map-card-${mapId}`).getByTestId('open-map-btn').click();
      await page.locator('[data-testid="plan-canvas"] canvas').waitFor();
      const half = await halfBox(page, 'Leaf');
      const close = (/** @type {number[]} */ a, /** @type {number[]} */ b, tolerance = 10) => a.every((v, i) => Math.abs(v - (b[i] ?? 0)) <= tolerance);
      /** Waits until the colour at a point is (or, with `not`, is no longer) the given one. */
      const untilColour = async (/** @type {{ x: number, y: number }} */ p, /** @type {number[]} */ colour, what = '', not = false) => {
        const end = Date.now() + 5000;
        let seen = await pixelAt(page, p.x, p.y);
        while (close(seen, colour) === not) {
          if (Date.now() > end) throw new Error(`${what}: ${seen} at ${p.x},${p.y}`);
          await new Promise((r) => setTimeout(r, 50));
          seen = await pixelAt(page, p.x, p.y);
        }
      };
      // A point inside a box, clear of its border and title.
      const inside = async (/** @type {string} */ title, dx = 0, dy = 0) => {
        const c = await nodePoint(page, mapId, title);
        return { x: c.x - (half - 7) * c.scale + dx, y: c.y + dy, scale: c.scale };
      };
      const host = /** @type {{ x: number, y: number, width: number, height: number }} */ (await page.getByTestId('plan-canvas').boundingBox());
      const empty = await pixelAt(page, host.x + 4, host.y + host.height - 4);
      const leafAt = await inside('Leaf');
      const box = await pixelAt(page, leafAt.x, leafAt.y);
      assert.ok(!close(box, empty, 4), `box ${box} and background ${empty} differ`);
      const side = await inside('Side');
      await untilColour(side, box, 'the other node is drawn');

      // Drag the leaf 150 world units to the left (no node there): it is drawn there and no longer where it was.
      const shift = -150 * leafAt.scale;
      await page.mouse.move(leafAt.x, leafAt.y);
      await page.mouse.down();
      await page.mouse.move(leafAt.x + shift / 2, leafAt.y, { steps: 4 });
      await page.mouse.move(leafAt.x + shift, leafAt.y, { steps: 4 });
      await untilColour({ x: leafAt.x + shift, y: leafAt.y }, box, 'the leaf is drawn where it was dragged');
      await untilColour({ x: leafAt.x + 2 * (half - 7) * leafAt.scale, y: leafAt.y }, empty, 'the leaf is gone from where it was');
      assert.ok(close(await pixelAt(page, side.x, side.y), box), 'the rest of the map is drawn as before');
      await page.mouse.up();
      await until(async () => (await mapState(page, mapId)).nodes.some((/** @type {any} */ n) => n.title === 'Leaf' && n.positionX === -150), 'the new position saved');
      const moved = await inside('Leaf');
      await untilColour(moved, box, 'the leaf stays where it was dropped');
      assert.ok(close(await pixelAt(page, side.x, side.y), box), 'and the rest with it');
      // The map changed otherwise (a new selection): all of it is drawn again, the leaf included.
      await page.mouse.click(host.x + 4, host.y + host.height - 4);
      await page.mouse.click(side.x, side.y);
      // The selection's glow, just left of the box.
      await untilColour({ x: side.x - 12 * side.scale, y: side.y }, empty, 'the selected node glows', true);
      await untilColour(moved, box, 'the leaf drawn with the rest');
      assert.ok(close(await pixelAt(page, leafAt.x + 2 * (half - 7) * leafAt.scale, leafAt.y), empty), 'and not where it was');
    } finally {
      await page.close();
    }
  });
});
