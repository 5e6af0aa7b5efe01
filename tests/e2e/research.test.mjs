// The research panel in Chromium against the real engine, with a SearXNG
// stand-in on the loopback that also serves the pages found.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';
import { browserSuite, startLoopbackServer } from './lib/harness.mjs';

/** A SearXNG instance with the json format on, and the two pages its results name. */
async function startSearchStandIn() {
  /** @type {string[]} */
  const queries = [];
  const server = await startLoopbackServer((req, res, base) => {
    const url = new URL(req.url ?? '/', 'http://stand-in');
    if (url.pathname === '/search') {
      queries.push(url.searchParams.get('q') ?? '');
      res.writeHead(200, { 'content-type': 'application/json' }).end(
        JSON.stringify({
          results: [
            { title: 'Gothic arches', url: `${base}/page/gothic`, content: 'Pointed arches carry the weight.' },
            { title: 'Bad link', url: 'javascript:alert(1)', content: '' },
          ],
        }),
      );
      return;
    }
    if (url.pathname === '/page/gothic') {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(
        '<html><head><title>Gothic</title><script>var hidden = 1</script></head><body><article>' +
          '<p>Gothic cathedrals rose across Europe in the twelfth century.</p>' +
          '<p>Pointed arches and flying buttresses let the walls open into windows.</p>' +
          '</article></body></html>',
      );
      return;
    }
    res.writeHead(404).end();
  });
  return { ...server, queries };
}

describe('research panel in Chromium', () => {
  const suite = browserSuite();
  /** @type {Awaited<ReturnType<typeof startSearchStandIn>>} */
  let standIn;
  before(async () => {
    standIn = await startSearchStandIn();
  });
  after(async () => standIn?.close());

  it('searches after confirmation, makes a source node, cites a passage, exports, imports and deletes', async () => {
    const page = await suite.browser.context.newPage();
    /** @type {string[]} */
    const problems = [];
    page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
    /** @param {string} path */
    const engineGet = (path) => page.evaluate(async (p) => (await fetch(p)).json(), path);
    try {
      await page.goto(`${suite.site.origin}/`);
      await page.getByTestId('nav-maps').click();
      await page.getByTestId('maps-page').waitFor();
      /** @param {string} title */
      const createMap = async (title) => {
        await page.getByTestId('new-map-title').fill(title);
        await page.getByTestId('create-map-btn').click();
        await page.getByTestId('map-editor').waitFor();
      };
      await createMap('Research one');

      await page.getByTestId('research-toggle').click();
      const panel = page.getByTestId('research-panel');
      await panel.getByTestId('research-provider-select').selectOption('searxng');
      await panel.getByTestId('research-base-url-input').fill(standIn.base);
      await panel.getByTestId('research-save-config').click();
      await panel.getByTestId('research-config-saved').waitFor();

      await panel.getByTestId('research-query-input').fill('  gothic   arches ');
      await panel.getByTestId('research-search-btn').click();
      await panel.getByTestId('research-confirm-box').waitFor();
      const lang = await page.evaluate(() => document.documentElement.lang);
      assert.equal(await panel.getByTestId('research-confirm-query').textContent(), lang === 'it' ? '«gothic arches»' : '"gothic arches"');
      assert.deepEqual(standIn.queries, []);
      await panel.getByTestId('research-confirm-btn').click();
      await panel.getByTestId('research-result').first().waitFor();
      assert.deepEqual(standIn.queries, ['gothic arches']);
      assert.equal(await panel.getByTestId('research-result').count(), 1);

      await panel.getByTestId('research-create-node-btn').click();
      await panel.getByTestId('research-source-chip').waitFor();
      const row = panel.getByTestId('research-source-row');
      await row.waitFor();
      await row.getByTestId('research-snapshot-toggle').click();
      const paras = panel.getByTestId('snapshot-para');
      await paras.nth(1).waitFor();
      assert.match((await paras.nth(1).textContent()) ?? '', /^Pointed arches/);

      // Select the source node, then a passage of the second paragraph, and cite it.
      await page.locator('[data-node-title="Gothic arches"]').first().click();
      await paras.nth(1).evaluate((el) => {
        const text = /** @type {Text} */ (el.firstChild);
        const range = document.createRange();
        range.setStart(text, 0);
        range.setEnd(text, 'Pointed arches and flying buttresses'.length);
        const selection = /** @type {Selection} */ (window.getSelection());
        selection.removeAllRanges();
        selection.addRange(range);
      });
      await panel.getByTestId('research-cite-selection-btn').click();
      await panel.getByTestId('research-citation-row').nth(1).waitFor();
      const rows = await panel.getByTestId('research-citation-row').allTextContents();
      assert.ok(rows.some((r) => r.startsWith('Pointed arches and flying buttresses') && r.endsWith('— §2')), rows.join('\n'));

      const [download] = await Promise.all([page.waitForEvent('download'), panel.getByTestId('research-export-btn').click()]);
      const file = await download.path();
      const archive = JSON.parse(readFileSync(file, 'utf8'));
      assert.equal(archive.sources.length, 1);
      assert.equal(archive.citations.length, 2);

      // Another map with a node of the same title takes the citations back.
      await page.getByTestId('back-to-maps').click();
      await page.getByTestId('maps-page').waitFor();
      await createMap('Research two');
      const maps = (await engineGet('/api/maps')).maps;
      const second = maps.find((/** @type {any} */ m) => m.title === 'Research two');
      await page.evaluate(
        async ({ mapId, parentId }) =>
          fetch('/api/nodes', { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ mapId, parentId, title: 'Gothic arches' }) }),
        { mapId: second.id, parentId: second.rootNodeId },
      );
      // A map opens with its side panels closed.
      assert.equal(await panel.count(), 0);
      await page.getByTestId('research-toggle').click();
      await panel.getByTestId('research-import-input').setInputFiles(file);
      await panel.getByTestId('research-import-box').waitFor();
      await panel.getByTestId('research-import-confirm-btn').click();
      await panel.getByTestId('research-import-box').waitFor({ state: 'detached' });
      const imported = await page.evaluate(async () => {
        const maps = (await (await fetch('/api/maps')).json()).maps;
        const map = maps.find((/** @type {any} */ m) => m.title === 'Research two');
        return (await (await fetch(`/api/sources?mapId=${map.id}`)).json()).sources;
      });
      assert.equal(imported.length, 1);
      assert.equal(imported[0].citationCount, 4);

      // The cited source goes only through the forced confirmation.
      await panel.getByTestId('research-refresh-sources').click();
      await panel.getByTestId('research-source-citations').filter({ hasText: '4' }).waitFor();
      await panel.getByTestId('research-delete-btn').click();
      await panel.getByTestId('research-delete-confirm').waitFor();
      assert.match((await panel.getByTestId('research-delete-confirm-text').textContent()) ?? '', /4/);
      await panel.getByTestId('research-delete-confirm-btn').click();
      await panel.getByTestId('research-source-row').waitFor({ state: 'detached' });
      assert.deepEqual((await engineGet(`/api/sources?mapId=${second.id}`)).sources, []);
      assert.deepEqual(problems, []);
    } finally {
      await page.close();
    }
  });
});
