// Writing in Chromium against the real engine: the content panel, the
// document view with a dragged section, and the three exports.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { describe, it } from 'node:test';
import { browserSuite } from './lib/harness.mjs';

describe('writing in Chromium', () => {
  const suite = browserSuite();

  it('edits markdown and notes, shows them in the document, drags a section and exports md, json and pdf', async () => {
    const page = await suite.browser.context.newPage();
    /** @type {string[]} */
    const problems = [];
    page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
    try {
      await page.goto(`${suite.site.origin}/`);
      // A map with two sections under the root, made through the engine.
      const ids = await page.evaluate(async () => {
        /** @param {string} p @param {unknown} body */
        const post = async (p, body) => (await fetch(p, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) })).json();
        const { map } = await post('/api/maps', { title: 'Città — bozza' });
        const first = await post('/api/nodes', { mapId: map.id, parentId: map.rootNodeId, title: 'Primo', type: 'node', positionX: 300, positionY: 0 });
        const second = await post('/api/nodes', { mapId: map.id, parentId: map.rootNodeId, title: 'Secondo Ω', type: 'node', positionX: 300, positionY: 200 });
        return { map: map.id, first: first.node.id, second: second.node.id };
      });
      await page.getByTestId('nav-maps').click();
      await page.getByTestId(`map-card-${ids.map}`).getByTestId('open-map-btn').click();
      await page.getByTestId('map-editor').waitFor();

      await page.locator('[data-node-title="Primo"]').first().click();
      await page.getByTestId('content-toggle').click();
      const panel = page.getByTestId('content-panel');
      await panel.getByTestId('content-textarea').fill('Testo **forte** del primo');
      await panel.getByTestId('content-note-input').fill('una nota');
      await panel.getByTestId('content-note-add').click();
      await panel.getByTestId('content-save').click();
      await panel.getByTestId('content-status').waitFor();

      await page.getByTestId('document-toggle').click();
      const view = page.getByTestId('document-view');
      await view.waitFor();
      const titles = () => view.locator('[data-drag-section]').evaluateAll((els) => els.map((e) => e.getAttribute('data-drag-section')));
      assert.deepEqual(await titles(), ['Città — bozza', 'Primo', 'Secondo Ω']);
      assert.equal(await view.locator('#doc-node-' + ids.first).evaluate((e) => e.tagName), 'H3');
      await view.locator('.doc-markdown strong', { hasText: 'forte' }).waitFor();
      assert.match((await view.getByTestId('doc-note').first().textContent()) ?? '', /una nota/);

      // Drag the second section above the first.
      await view.locator(`#doc-node-${ids.second}`).dragTo(view.locator('[data-section-title="Primo"]'), { targetPosition: { x: 5, y: 2 } });
      await page.waitForFunction(() => [...document.querySelectorAll('[data-drag-section]')].map((e) => e.getAttribute('data-drag-section'))[1] === 'Secondo Ω');
      assert.deepEqual(await titles(), ['Città — bozza', 'Secondo Ω', 'Primo']);

      /** @param {'md' | 'json' | 'pdf'} format */
      const exportFile = async (format) => {
        const [download] = await Promise.all([page.waitForEvent('download'), view.getByTestId(`download-${format}-btn`).click()]);
        const file = await download.path();
        return { name: download.suggestedFilename(), file };
      };
      const md = await exportFile('md');
      assert.equal(md.name, 'Città — bozza.md');
      const text = readFileSync(md.file, 'utf8');
      assert.ok(text.indexOf('### Secondo Ω') < text.indexOf('### Primo'), text);
      assert.match(text, /Testo \*\*forte\*\* del primo/);
      const json = await exportFile('json');
      const doc = JSON.parse(readFileSync(json.file, 'utf8'));
      assert.deepEqual(doc.sections.map((/** @type {any} */ s) => s.title), ['Città — bozza', 'Secondo Ω', 'Primo']);
      const pdf = await exportFile('pdf');
      const pdfText = execFileSync('pdftotext', [pdf.file, '-'], { encoding: 'utf8' });
      assert.ok(pdfText.indexOf('Secondo Ω') < pdfText.indexOf('Primo') && pdfText.includes('Città — bozza'), pdfText);
      assert.deepEqual(problems, []);
    } finally {
      await page.close();
    }
  });
});
