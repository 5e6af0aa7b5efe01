// The cosmo view in Chromium with real WebGL (SwiftShader): every theme change
// makes a new scene, and each old one gives its WebGL context back.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { cosmoSuite, drawing, litPixels, openCosmo } from './lib/cosmo.mjs';

describe('cosmo theme changes in Chromium', () => {
  const suite = cosmoSuite();

  it('releases every scene across 20 theme changes', async () => {
    const { page, problems, consoleLines } = await suite.newPage();
    try {
      await openCosmo(page, suite.ids.map);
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
});
