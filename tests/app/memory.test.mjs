// The page gives memory back through the shell: the web process extension
// beside the program is loaded, a release asked by the app's page runs and is
// answered with its cost, a second ask within the interval does nothing, and
// a program without the extension still starts and answers the ask.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { install, Running } from './harness.mjs';

const ASK_TWICE = `
const ask = () => window.__VELMORANT_SHELL__.invoke('release_memory', {});
const first = await ask();
const second = await ask();
return { first, second };`;

async function askTwice(t, inst) {
  const run = new Running(inst, { env: { VELMORANT_TEST_PAGE_SCRIPT: ASK_TWICE } });
  t.after(() => run.stop());
  const [, json] = await run.waitFor(/^test: (?:risultato|errore) (.*)$/, 120_000);
  return { run, out: JSON.parse(json.startsWith('{') ? json : JSON.stringify({ error: json })) };
}

test('the app page asks its web process to give memory back, once per interval', async (t) => {
  const inst = install();
  t.after(inst.cleanup);
  const { run, out } = await askTwice(t, inst);
  assert.equal(out.error, undefined, JSON.stringify(out));
  await run.waitFor(/^web process extension loaded \(full collection\)$/);

  assert.equal(out.first.released, true, JSON.stringify(out));
  assert.ok(out.first.collectMs > 0 && out.first.trimMs >= 0, JSON.stringify(out.first));
  const [, total] = await run.waitFor(/^memoria della pagina rilasciata in (\d+) ms \(raccolta \d+ ms, full; trim \d+ ms\)$/);
  assert.equal(Number(total), Math.round(out.first.collectMs + out.first.trimMs));

  assert.equal(out.second.released, false);
  assert.ok(out.second.retryAfterMs > 25_000 && out.second.retryAfterMs <= 30_000, JSON.stringify(out.second));
  assert.equal(run.log().filter((l) => l.startsWith('memoria della pagina rilasciata')).length, 1);
});

test('without the extension the program runs and the ask is answered without a release', async (t) => {
  const inst = install({ webExtensions: false });
  t.after(inst.cleanup);
  const { run, out } = await askTwice(t, inst);
  assert.equal(out.error, undefined, JSON.stringify(out));
  assert.deepEqual(out.first, { released: false });
  assert.equal(out.second.released, false);
  await run.waitFor(/^no web process extension in .*web-extensions: pages cannot give memory back$/);
  await run.waitFor(/^rilascio memoria della pagina non riuscito: no web process extension took the request$/);
  assert.ok(!run.log().some((l) => l.startsWith('web process extension loaded')));
});
