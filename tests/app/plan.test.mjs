// The map editor in the shell's own web view: the canvas starts under the
// page's security policy (no eval) and draws the opened map.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { install, Running } from './harness.mjs';

test('an example map opens on a drawn canvas in the real window', async (t) => {
  const inst = install();
  t.after(inst.cleanup);
  const script = `
    const wait = (ms) => new Promise((r) => setTimeout(r, ms));
    const until = async (find) => { for (let i = 0; i < 100; i++) { const x = find(); if (x) return x; await wait(100); } return null; };
    const warnings = [];
    const warn = console.warn;
    console.warn = (...a) => { warnings.push(a.map(String).join(' ')); warn(...a); };
    (await until(() => document.querySelector('[data-testid="nav-maps"]'))).click();
    document.querySelector('[data-testid="telemetry-consent-no"]')?.click();
    const card = await until(() => document.querySelector('[data-testid^="map-card-"]'));
    (card.querySelector('button') || card).click();
    const canvas = await until(() => document.querySelector('[data-testid="plan-canvas"] canvas'));
    await wait(300);
    return { canvas: canvas && [canvas.width, canvas.height], warnings };`;
  const run = new Running(inst, { env: { VELMORANT_TEST_PAGE_SCRIPT: script } });
  t.after(() => run.stop());
  const [, result] = await run.waitFor(/^test: risultato (.*)$/, 90_000);
  const { canvas, warnings } = JSON.parse(result);
  assert.deepEqual(warnings, []);
  assert.ok(canvas && canvas[0] > 0 && canvas[1] > 0, `canvas ${JSON.stringify(canvas)}`);
});
