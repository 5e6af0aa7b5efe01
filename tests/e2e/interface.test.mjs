import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';
import { browserSuite } from './lib/harness.mjs';

const VERSION = readFileSync(new URL('../../VERSION', import.meta.url), 'utf8').trim();

describe('interface in Chromium', () => {
  const suite = browserSuite();

  /**
   * Opens a new page that records console errors, page errors and failed loads.
   */
  async function openPage() {
    const page = await suite.browser.context.newPage();
    /** @type {string[]} */
    const problems = [];
    page.on('console', (msg) => {
      if (msg.type() === 'error') problems.push(`console: ${msg.text()}`);
    });
    page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
    page.on('requestfailed', (req) => {
      // A load cut short is no fault of the page: the test's own reloads abandon what the page
      // was still fetching (its maps, its favicon), and a busy machine makes that likelier.
      if (req.failure()?.errorText === 'net::ERR_ABORTED') return;
      problems.push(`failed: ${req.url()} ${req.failure()?.errorText ?? ''}`);
    });
    page.on('response', (res) => {
      if (res.status() >= 400) problems.push(`HTTP ${res.status()}: ${res.url()}`);
    });
    return { page, problems };
  }

  it('renders the frame and sets the start-up mark without errors', async () => {
    const { page, problems } = await openPage();
    try {
      await page.goto(`${suite.site.origin}/`);
      const title = page.locator('h1.app-title');
      await title.waitFor();
      assert.match(((await title.textContent()) ?? '').trim(), /^Velmorant\s+0\.5\.0$/);
      assert.equal(await page.title(), 'Velmorant');
      assert.equal(await page.evaluate(() => /** @type {any} */ (window).__VELMORANT_MOUNTED__), true);
      assert.equal(await page.evaluate(() => document.documentElement.hasAttribute('data-theme')), false);

      // The built page loads its script and style sheet from /assets/ with hashed names.
      const assets = suite.site.requests.filter((r) => r.startsWith('GET /assets/'));
      assert.ok(assets.some((r) => /\/assets\/[\w-]+-[\w-]{8}\.js$/.test(r)), assets.join(', '));
      assert.ok(assets.some((r) => /\/assets\/[\w-]+-[\w-]{8}\.css$/.test(r)), assets.join(', '));

      // Relative engine paths reach the engine through the page's own origin.
      const health = await page.evaluate(async () => {
        const res = await fetch('/healthz');
        return { status: res.status, body: await res.json() };
      });
      assert.deepEqual(health, { status: 200, body: { status: 'ok', version: VERSION } });

      const shots = process.env.VELMORANT_E2E_SCREENSHOTS;
      if (shots) await page.screenshot({ path: path.join(shots, 'frame-dark.png') });
      assert.deepEqual(problems, []);
    } finally {
      await page.close();
    }
  });

  it('applies the stored light theme from the inline script, before the interface script runs', async () => {
    const { page, problems } = await openPage();
    try {
      await page.goto(`${suite.site.origin}/`);
      await page.evaluate(() => localStorage.setItem('velmorant.theme', 'chiaro'));

      // With the interface script withheld, only the page's inline script can set the theme.
      await page.route('**/assets/*.js', (route) => route.abort());
      await page.reload();
      assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'chiaro');
      assert.equal(await page.evaluate(() => /** @type {any} */ (window).__VELMORANT_MOUNTED__), undefined);
      await page.unroute('**/assets/*.js');
      problems.length = 0; // the aborted script load above is expected

      await page.reload();
      await page.locator('h1.app-title').waitFor();
      const state = await page.evaluate(() => ({
        theme: document.documentElement.getAttribute('data-theme'),
        background: getComputedStyle(document.body).backgroundColor,
      }));
      assert.deepEqual(state, { theme: 'chiaro', background: 'rgb(244, 239, 228)' });

      const shots = process.env.VELMORANT_E2E_SCREENSHOTS;
      if (shots) await page.screenshot({ path: path.join(shots, 'frame-light.png') });

      for (const other of ['scuro', 'light']) {
        await page.evaluate((value) => localStorage.setItem('velmorant.theme', value), other);
        await page.reload();
        await page.locator('h1.app-title').waitFor();
        assert.equal(await page.evaluate(() => document.documentElement.hasAttribute('data-theme')), false, other);
      }
      assert.deepEqual(problems, []);
    } finally {
      await page.evaluate(() => localStorage.removeItem('velmorant.theme')).catch(() => {});
      await page.close();
    }
  });
});
