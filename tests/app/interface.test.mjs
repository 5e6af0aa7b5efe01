// The interface in the real window: the built pages served by the shell reach
// the engine through the injected address (CORS from the app origin, with a
// preflight for JSON writes), and the update control answers through the
// shell's command bridge.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { install, Running } from './harness.mjs';

const VERSION = readFileSync(new URL('../../VERSION', import.meta.url), 'utf8').trim();

// Runs in the loaded page; drives the interface as a user would.
const PAGE_SCRIPT = `
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const waitFor = async (find, what, ms = 15000) => {
  const end = Date.now() + ms;
  for (;;) {
    const found = find();
    if (found) return found;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(50);
  }
};
const byId = (id) => document.querySelector('[data-testid="' + id + '"]');
const type = (el, value) => {
  const proto = el.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
  el.dispatchEvent(new Event('input', { bubbles: true }));
};
const out = { base: window.__VELMORANT_API_BASE__, origin: location.origin, mounted: window.__VELMORANT_MOUNTED__ === true };
await waitFor(() => byId('nav-home'), 'the frame');
out.lang = document.documentElement.lang;
out.title = document.querySelector('h1.app-title').textContent.trim();

// The engine through the injected address: a read, then feedback through the dialog.
const status = await fetch(window.__VELMORANT_API_BASE__ + '/api/feedback/status');
out.status = { code: status.status, body: await status.json() };
byId('feedback-open').click();
const message = await waitFor(() => byId('feedback-message'), 'the feedback dialog');
type(message, 'A message from the whole-program test, long enough.');
await waitFor(() => !byId('feedback-submit').disabled, 'the submit button');
byId('feedback-submit').click();
const result = await waitFor(() => byId('feedback-result') || byId('feedback-error'), 'the feedback answer');
out.feedback = { id: result.dataset.testid, text: result.textContent };

// The update control through the bridge.
const control = await waitFor(() => byId('update-ctl'), 'the update control');
out.updateBefore = control.textContent;
control.click();
const answered = await waitFor(() => {
  const c = byId('update-ctl');
  return c && c.getAttribute('role') !== 'status' && c.textContent !== out.updateBefore ? c : null;
}, 'the update answer', 30000);
out.update = { text: answered.textContent, title: answered.getAttribute('title'), className: answered.className };
return out;
`;

test('the interface reaches the engine through the injected address and the shell through its bridge', async (t) => {
  const inst = install();
  t.after(inst.cleanup);
  const run = new Running(inst, { env: { VELMORANT_TEST_PAGE_SCRIPT: PAGE_SCRIPT } });
  t.after(() => run.stop());

  const [, port] = await run.waitFor(/^sidecar sano su 127\.0\.0\.1:(\d+)$/);
  const [, json] = await run.waitFor(/^test: risultato (.*)$/, 60_000);
  const out = JSON.parse(json);
  assert.equal(out.error, undefined, json);
  assert.equal(out.base, `http://127.0.0.1:${port}`);
  assert.equal(out.origin, 'velmorant://localhost');
  assert.equal(out.mounted, true);
  assert.match(out.lang, /^(it|en)$/);
  assert.equal(out.title, `Velmorant ${VERSION} ` + out.updateBefore);
  assert.deepEqual(out.status, { code: 200, body: { pending: 0 } });
  // No delivery address in this run: the message waits in the engine's outbox.
  assert.equal(out.feedback.id, 'feedback-result', json);
  assert.match(out.feedback.text, out.lang === 'it' ? /^Salvato:/ : /^Saved:/);

  assert.equal(out.updateBefore, out.lang === 'it' ? 'Aggiorna' : 'Update');
  t.diagnostic(`update control answered: ${out.update.text}`);
  // Until updates ship in this build the command fails with its own text; with
  // them, a check against no reachable server fails too, or finds the version.
  assert.match(
    out.update.text,
    /^(aggiornamento non riuscito \(.+\) — clicca per riprovare|update failed \(.+\) — click to retry|sei aggiornato · 0\.5\.0|up to date · 0\.5\.0|versione .+ disponibile.*|version .+ available.*)$/,
    json,
  );
  if (/non riuscito|failed/.test(out.update.text)) {
    assert.match(out.update.className, /update-warn/);
    assert.match(out.update.title, /^(Dettaglio|Detail): /);
  }
});
