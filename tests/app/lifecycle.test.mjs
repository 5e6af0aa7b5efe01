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
import { OPEN_MAP, TYPE_TITLE, readNode } from './page-scripts.mjs';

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
  const script = `${OPEN_MAP}${TYPE_TITLE('Typed, never confirmed')}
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
