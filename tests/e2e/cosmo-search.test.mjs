// The cosmo view's similarity in Chromium against the real engine and its
// built-in embedder: a link proposal accepted once, and the telescope.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { cosmoSuite, drawing, openCosmo } from './lib/cosmo.mjs';

describe('cosmo similarity in Chromium', () => {
  const suite = cosmoSuite();

  it('accepts a link proposal as exactly one connection', async () => {
    const { page, problems } = await suite.newPage();
    try {
      await openCosmo(page, suite.ids.map);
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
        suite.ids.map,
      );
      const connections = await page.evaluate(async (mapId) => (await (await fetch(`/api/maps/${mapId}`)).json()).connections, suite.ids.map);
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
    const { page, problems } = await suite.newPage();
    try {
      await openCosmo(page, suite.ids.map);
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
});
