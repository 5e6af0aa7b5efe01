// The program's life around the user's work: the engine never outlives the
// shell, and closing the window right after a change keeps the change.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import {
  install, Running, childrenOf, alive, cmdlineOf, waitForWindow, pressKey, sleep,
} from './harness.mjs';

// A private installation; every copy started in it ends before its folders go.
function session(t) {
  const inst = install();
  t.after(inst.cleanup);
  return { inst, start: (options) => new Running(inst, options) };
}

const engineOf = (run) => childrenOf(run.pid).find((pid) => cmdlineOf(pid).some((a) => a.endsWith('server.mjs')));

test('an engine whose shell is killed ends within 2 s with its database closed; a restart works', async (t) => {
  const { inst, start } = session(t);
  const first = start();
  await first.waitFor(/^sidecar sano su /);
  const engine = engineOf(first);
  assert.ok(engine, 'the engine runs');

  first.proc.kill('SIGKILL');
  await first.exited;
  const limit = Date.now() + 2000;
  while (alive(engine) && Date.now() < limit) await sleep(50);
  assert.equal(alive(engine), false, 'the engine outlived its shell');
  // Closed, not killed: the write-ahead log was folded into the database.
  assert.equal(existsSync(join(inst.dataDir, 'db', 'velmorant.db-wal')), false);

  const second = start();
  await second.waitFor(/^sidecar sano su /);
  assert.ok(engineOf(second));
});

// Page-script helpers: open the first example map in the editor.
const OPEN_MAP = `
const wait = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (find, what) => {
  for (let i = 0; i < 300; i++) { const x = find(); if (x) return x; await wait(100); }
  throw new Error('timed out waiting for ' + what);
};
const api = (path) => fetch(window.__VELMORANT_API_BASE__ + '/api' + path).then((r) => r.json());
(await until(() => document.querySelector('[data-testid="nav-maps"]'), 'the maps tab')).click();
document.querySelector('[data-testid="telemetry-consent-no"]')?.click();
const card = await until(() => document.querySelector('[data-testid^="map-card-"]'), 'a map card');
const mapId = card.dataset.testid.slice('map-card-'.length);
(card.querySelector('button') || card).click();
await until(() => document.querySelector('[data-testid="plan-canvas"] canvas'), 'the canvas');
const { nodes } = await api('/maps/' + mapId);
const node = nodes.find((n) => n.type !== 'root');
const row = await until(() => document.querySelector('[data-testid="outliner-node-' + node.id + '"]'), 'the outline');
// Once the editor has settled (its first drawing can hold the page a while),
// so that the page answers at once.
for (let calm = 0; calm < 10;) {
  const before = performance.now();
  await wait(50);
  calm = performance.now() - before < 150 ? calm + 1 : 0;
}
`;

// What the engine holds of one node, read by a restarted program.
const readNode = (mapId, nodeId) => `
const map = await (await fetch(window.__VELMORANT_API_BASE__ + '/api/maps/${mapId}')).json();
return map.nodes.find((n) => n.id === '${nodeId}');`;

async function restartAndRead(start, mapId, nodeId) {
  const again = start({ env: { VELMORANT_TEST_PAGE_SCRIPT: readNode(mapId, nodeId) } });
  const [, json] = await again.waitFor(/^test: risultato (.*)$/, 60_000);
  return JSON.parse(json);
}

test('a node dragged just before the program is ended keeps its new place', async (t) => {
  const { start } = session(t);
  const script = `${OPEN_MAP}
    const host = document.querySelector('[data-testid="plan-canvas"]');
    const [vx, vy, s] = (host.dataset.viewport ?? '0,0,1').split(',').map(Number);
    const rect = host.getBoundingClientRect();
    return { mapId, node, x: Math.round(rect.left + vx + node.positionX * s), y: Math.round(rect.top + vy + node.positionY * s), scale: s };`;
  const run = start({ env: { VELMORANT_TEST_PAGE_SCRIPT: script } });
  const [, json] = await run.waitFor(/^test: risultato (.*)$/, 60_000);
  const at = JSON.parse(json);
  assert.ok(at.mapId, json);
  const [win] = await waitForWindow('Velmorant');

  // A real drag in the window, then the end at once: well inside the save's
  // delay. (The close button takes the same road; the window tests show it.)
  const x11 = { env: { ...process.env, LC_ALL: 'C.UTF-8' } };
  execFileSync('xdotool', [
    'mousemove', '--window', win, String(at.x), String(at.y), 'mousedown', '1',
    'mousemove', '--window', win, String(at.x + 20), String(at.y + 10),
    'mousemove', '--window', win, String(at.x + 80), String(at.y + 40), 'mouseup', '1',
  ], x11);
  run.proc.kill('SIGTERM');
  assert.deepEqual(await run.waitExit(), { code: 0, signal: null });

  const node = await restartAndRead(start, at.mapId, at.node.id);
  assert.notDeepEqual([node.positionX, node.positionY], [at.node.positionX, at.node.positionY], 'the drag was lost');
  assert.ok(Math.abs(node.positionX - (at.node.positionX + 80 / at.scale)) < 30 / at.scale, JSON.stringify(node));
});

test('a title typed and not confirmed is kept when the program is quit with Ctrl+Q', async (t) => {
  const { start } = session(t);
  const script = `${OPEN_MAP}
    row.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
    const field = await until(() => document.querySelector('[data-testid="outliner-rename-input"]'), 'the rename field');
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, 'Typed, never confirmed');
    field.dispatchEvent(new Event('input', { bubbles: true }));
    return { mapId, node, focused: document.activeElement === field };`;
  const run = start({ env: { VELMORANT_TEST_PAGE_SCRIPT: script } });
  const [, json] = await run.waitFor(/^test: risultato (.*)$/, 60_000);
  const at = JSON.parse(json);
  assert.ok(at.mapId, json);
  const [win] = await waitForWindow('Velmorant');

  pressKey(win, 'ctrl+q');
  assert.deepEqual(await run.waitExit(), { code: 0, signal: null });
  assert.equal(run.log().filter((l) => l === 'sidecar terminato').length, 1);

  const node = await restartAndRead(start, at.mapId, at.node.id);
  assert.equal(node.title, 'Typed, never confirmed');
});
