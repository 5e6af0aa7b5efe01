// The media panel in Chromium against the real engine and the real speech
// tool (built by `make build`) with a tiny model: upload a spoken mp3, watch
// the queue, open the transcript and cite a segment into the node.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';
import { writeTinyModel } from '../../tools/whisper/tiny-model.mjs';
import { REPO_ROOT, browserSuite, tempDir } from './lib/harness.mjs';

const WHISPER_CLI = path.join(REPO_ROOT, 'build/app/resources/whisper/whisper-cli');

describe('media panel in Chromium', () => {
  const suite = browserSuite();

  it('uploads an mp3, follows the queue to the transcript and cites a segment with its time', async () => {
    assert.ok(existsSync(WHISPER_CLI), `whisper-cli not found at ${WHISPER_CLI}: run "make build" first`);
    const files = tempDir('velmorant-e2e-media-');
    const page = await suite.browser.context.newPage();
    /** @type {string[]} */
    const problems = [];
    page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
    try {
      const wav = path.join(files.dir, 'speech.wav');
      const mp3 = path.join(files.dir, 'lezione.mp3');
      execFileSync('espeak-ng', ['-v', 'it', '-w', wav, 'Oggi parliamo delle fonti e delle citazioni nella mappa.']);
      execFileSync('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y', '-i', wav, '-c:a', 'libmp3lame', mp3]);
      const model = path.join(files.dir, 'model.bin');
      writeTinyModel(model);
      await suite.restartEngine({ WHISPER_BIN: WHISPER_CLI, WHISPER_MODEL: model, MEDIA_STORAGE_DIR: path.join(files.dir, 'media') });

      await page.goto(`${suite.site.origin}/`);
      await page.getByTestId('nav-maps').click();
      await page.getByTestId('new-map-title').fill('Lezioni');
      await page.getByTestId('create-map-btn').click();
      await page.getByTestId('map-editor').waitFor();
      await page.locator('[data-node-title="Lezioni"]').first().click();
      await page.getByTestId('media-toggle').click();
      const panel = page.getByTestId('media-panel');
      await panel.getByTestId('media-list-section').waitFor();

      await panel.getByTestId('media-file-input').setInputFiles(mp3);
      assert.match((await panel.getByTestId('media-dropzone').textContent()) ?? '', /^lezione\.mp3 · \d+ KB$/);
      await panel.getByTestId('media-lang-input').fill('it');
      await panel.getByTestId('media-title-input').fill('Lezione uno');
      await panel.getByTestId('media-upload-btn').click();

      // The queue: the item shows up queued or transcribing, then completed.
      const item = panel.getByTestId('media-item');
      await item.first().waitFor();
      assert.ok(['pending', 'transcribing', 'done'].includes((await item.first().getAttribute('data-media-status')) ?? ''));
      await panel.getByTestId('media-queue-stats').waitFor();
      await page.waitForFunction(() => document.querySelector('[data-testid="media-item"]')?.getAttribute('data-media-status') === 'done', null, { timeout: 180_000 });

      // The open detail follows the list to its transcript and segments.
      const detail = panel.getByTestId('media-detail');
      await detail.getByTestId('media-transcript').waitFor({ timeout: 30_000 });
      const segment = detail.getByTestId('media-segment').first();
      const text = ((await segment.getByTestId('media-segment-text').textContent()) ?? '').trim();
      const time = ((await segment.getByTestId('media-segment-time').textContent()) ?? '').trim();
      assert.ok(text.length > 0);
      assert.match(time, /^\[\d+:\d\d–\d+:\d\d\]$/);
      await segment.getByTestId('media-segment-cite').click();

      const mapId = await page.evaluate(async () => (await (await fetch('/api/maps')).json()).maps[0].id);
      const markdown = await page.waitForFunction(
        async (id) => {
          const map = await (await fetch(`/api/maps/${id}`)).json();
          const md = map.nodes.find((/** @type {any} */ n) => n.type === 'root')?.contentJson?.markdown ?? '';
          return md.includes('Lezione uno') ? md : false;
        },
        mapId,
        { timeout: 30_000, polling: 200 },
      );
      const md = String(await markdown.jsonValue());
      assert.ok(md.includes(text), md);
      assert.ok(md.includes(time), md);
      assert.match(md, /^> /);
      assert.deepEqual(problems, []);
    } finally {
      await page.close();
      files.remove();
    }
  });
});
