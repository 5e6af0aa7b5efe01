// The cosmo view in Chromium with real WebGL (SwiftShader) against the real engine:
// pixels drawn, a star picked, and a browser without WebGL.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { launchBrowser } from './lib/harness.mjs';
import { cosmoSuite, drawing, litPixels, openCosmo } from './lib/cosmo.mjs';

describe('cosmo view in Chromium', () => {
  const suite = cosmoSuite();

  it('draws the map and opens a star when it is clicked', async () => {
    const { page, problems } = await suite.newPage();
    try {
      await openCosmo(page, suite.ids.map);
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

  it('shows a clear error in a browser without WebGL', async () => {
    const plain = await launchBrowser(['--disable-3d-apis']);
    try {
      const page = await plain.context.newPage();
      await page.goto(`${suite.stack.site.origin}/`);
      await openCosmo(page, suite.ids.map);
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
