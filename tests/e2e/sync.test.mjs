// The sync page in Chromium against the real engine and rclone's WebDAV
// server: configure and test the storage, activate the passphrase, sync a map
// and then its media file, read the reports, retry the queue after an outage,
// and remove the storage through the confirmation.
import assert from 'node:assert/strict';
import { existsSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { DAV_PASS, DAV_USER, allBytes, startWebdav } from '../../resources/sidecar/test/sync-servers.mjs';
import { markerEnv, ownerEnv } from '../support/processes.mjs';
import { browserSuite, tempDir } from './lib/harness.mjs';

describe('sync page in Chromium', () => {
  const suite = browserSuite();
  const storageDir = tempDir('velmorant-dav-');
  /** @type {Awaited<ReturnType<typeof startWebdav>>} */
  let dav;
  before(async () => {
    dav = await startWebdav(storageDir.dir, 0, { ...markerEnv(), ...ownerEnv('rclone') });
  });
  after(async () => {
    await dav?.stop();
    storageDir.remove();
  });

  it('configures, tests, activates, syncs a map with a report, queues and retries while the storage is down, and removes the storage after confirming', async () => {
    const page = await suite.browser.context.newPage();
    /** @type {string[]} */
    const problems = [];
    page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
    /** @param {string} method @param {string} p @param {unknown} [body] */
    const engine = (method, p, body) =>
      page.evaluate(
        async ([m, url, b]) => {
          const res = await fetch(String(url), { method: String(m), headers: b ? { 'content-type': 'application/json' } : {}, body: b ? JSON.stringify(b) : undefined });
          return res.json();
        },
        [method, p, body],
      );
    try {
      await page.goto(`${suite.site.origin}/`);
      await page.evaluate(() => localStorage.setItem('velmorant.lang', 'en'));
      const created = (await engine('POST', '/api/maps', { title: 'Travelling map Okapi' })).map;
      const mapId = created.id;
      await page.reload();
      await page.getByTestId('nav-sync').click();
      await page.getByTestId('sync-panel').waitFor();
      await page.getByTestId(`sync-map-row-${mapId}`).getByText('last sync: never synced').waitFor();
      assert.equal(await page.getByTestId(`sync-now-${mapId}`).isDisabled(), true);

      await page.getByTestId('sync-url-input').fill(dav.url);
      await page.getByTestId('sync-user-input').fill(DAV_USER);
      await page.getByTestId('sync-secret-input').fill(DAV_PASS);
      await page.getByTestId('sync-prefix-input').fill('e2e/velmorant');
      await page.getByTestId('sync-save-btn').click();
      await page.getByTestId('sync-test-result').getByText('connection OK — storage ready').waitFor();
      const shown = await page.getByTestId('sync-storage').textContent();
      assert.match(shown ?? '', /username: dav-user/);
      assert.ok(!(shown ?? '').includes(DAV_PASS));

      await page.getByTestId('sync-test-btn').click();
      await page.getByTestId('sync-test-result').getByText('connection OK — storage reachable and writable').waitFor();

      await page.getByTestId('sync-passphrase-input').fill('e2e passphrase');
      await page.getByTestId('sync-passphrase-btn').click();
      await page.getByTestId('sync-key-result').getByText('key active on this device').waitFor();
      await page.locator('[data-testid="sync-key-badge"].badge-ok').waitFor();

      await page.getByTestId(`sync-now-${mapId}`).click();
      await page.getByTestId(`sync-report-${mapId}`).getByText('+0 nodes / −0').waitFor();
      const row = await page.getByTestId(`sync-map-row-${mapId}`).textContent();
      assert.doesNotMatch(row ?? '', /never synced/);
      const mapsDir = path.join(storageDir.dir, 'e2e', 'velmorant', 'maps');
      assert.deepEqual(readdirSync(mapsDir), [`${mapId}.bin`]);
      assert.equal(allBytes(storageDir.dir).indexOf(Buffer.from('Okapi')), -1);

      // A media file on the map's root goes with the next sync, sealed.
      const mediaId = await page.evaluate(async (nodeId) => {
        const form = new FormData();
        form.append('nodeId', nodeId);
        form.append('file', new Blob([new Uint8Array(300_000).map((_, i) => (i * 7) & 255)], { type: 'audio/mpeg' }), 'okapi.mp3');
        const res = await fetch('/api/media', { method: 'POST', body: form });
        return (await res.json()).id;
      }, created.rootNodeId);
      await page.getByTestId(`sync-now-${mapId}`).click();
      await page.getByTestId(`sync-report-${mapId}`).getByText('+0 nodes / −0 · 1 media uploaded').waitFor();
      assert.deepEqual(readdirSync(path.join(storageDir.dir, 'e2e', 'velmorant', 'media')), [`${mediaId}.bin`]);

      // A wrong passphrase gets its own text; the right one again before going on.
      await page.getByTestId('sync-passphrase-input').fill('not the passphrase');
      await page.getByTestId('sync-passphrase-btn').click();
      await page.getByTestId('sync-key-result').getByText('wrong passphrase: it does not match the key already used on this storage').waitFor();
      await page.getByTestId('sync-passphrase-input').fill('e2e passphrase');

      // Storage down: the sync waits in the queue; back: the queue is retried.
      const port = dav.port;
      await dav.stop();
      await page.getByTestId(`sync-now-${mapId}`).click();
      await page.getByTestId('sync-pending-badge').getByText('1 in queue (offline)').waitFor();
      await page.getByTestId(`sync-map-pending-${mapId}`).waitFor();
      assert.match((await page.getByTestId(`sync-report-${mapId}`).textContent()) ?? '', /cannot reach the storage/);
      dav = await startWebdav(storageDir.dir, port, { ...markerEnv(), ...ownerEnv('rclone') });
      await page.getByTestId('sync-drain-btn').click();
      await page.getByTestId('sync-drain-result').getByText('retried 1 syncs: 1 succeeded').waitFor();
      await page.getByTestId('sync-pending-badge').waitFor({ state: 'detached' });

      // Removal waits for the product's own confirmation; declining keeps everything.
      await page.getByTestId('sync-remove-btn').click();
      await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();
      assert.notEqual((await engine('GET', '/api/sync')).storage, null);
      await page.getByTestId('sync-remove-btn').click();
      await page.getByTestId('sync-remove-confirm').click();
      await page.getByTestId('sync-storage-form').waitFor();
      assert.equal((await engine('GET', '/api/sync')).storage, null);
      assert.ok(existsSync(path.join(mapsDir, `${mapId}.bin`)), 'the storage is left untouched');
      assert.deepEqual(problems, []);
    } finally {
      await page.close();
    }
  });
});
