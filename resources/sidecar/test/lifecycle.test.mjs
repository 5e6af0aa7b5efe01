// The engine's life: one engine per database, and an engine started by the
// shell ends cleanly when the shell's pipe on its standard input closes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { MIGRATIONS, spawnEngine, stopEngine, tempDir, waitForListening } from './helpers.mjs';

/**
 * The engine with a pipe on its standard input, as the shell starts it.
 * @param {string} sqlitePath
 * @param {Record<string, string>} [extra]
 */
const startWithPipe = (sqlitePath, extra = {}) =>
  spawnEngine({ PORT: '0', SQLITE_PATH: sqlitePath, MIGRATIONS_DIR: MIGRATIONS, ...extra }, { stdin: 'pipe' });

test('started by the shell, the engine ends cleanly when its input closes; otherwise it does not', { timeout: 60_000 }, async (t) => {
  const tmp = tempDir();
  t.after(tmp.remove);
  const db = path.join(tmp.dir, 'db', 'velmorant.db');

  const plain = startWithPipe(db);
  t.after(() => stopEngine(plain, 'SIGKILL'));
  await waitForListening(plain);
  plain.child.stdin?.end();
  // Without VELMORANT_SIDECAR the input means nothing: still serving after a request.
  const port = await waitForListening(plain);
  assert.equal((await fetch(`http://127.0.0.1:${port}/healthz`)).status, 200);
  assert.equal(plain.child.exitCode, null);
  await stopEngine(plain);

  const sidecar = startWithPipe(db, { VELMORANT_SIDECAR: '1' });
  t.after(() => stopEngine(sidecar, 'SIGKILL'));
  await waitForListening(sidecar);
  sidecar.child.stdin?.end();
  assert.deepEqual(await sidecar.exited, { code: 0, signal: null });
  assert.match(sidecar.stdout(), /^engine: the shell has gone \(end of input\), shutting down$/m);
  assert.match(sidecar.stdout(), /^engine: stopped$/m);
  // Closed properly: the write-ahead log was folded into the database.
  assert.equal(existsSync(`${db}-wal`), false);
});

test('a second engine on the same database ends at once with one line; the lock goes with the first', { timeout: 60_000 }, async (t) => {
  const tmp = tempDir();
  t.after(tmp.remove);
  const db = path.join(tmp.dir, 'velmorant.db');
  const first = startWithPipe(db);
  t.after(() => stopEngine(first, 'SIGKILL'));
  const port = await waitForListening(first);

  const second = startWithPipe(db);
  t.after(() => stopEngine(second, 'SIGKILL'));
  assert.deepEqual(await second.exited, { code: 1, signal: null });
  assert.equal(second.stderr(), `engine: error: another engine is already running on the database ${db}\n`);
  assert.equal(second.stdout(), '');
  assert.equal((await fetch(`http://127.0.0.1:${port}/healthz`)).status, 200);

  // Another database beside it is not concerned.
  const other = startWithPipe(path.join(tmp.dir, 'other.db'));
  t.after(() => stopEngine(other, 'SIGKILL'));
  await waitForListening(other);

  // Killed outright, the first leaves no lock behind.
  first.child.kill('SIGKILL');
  await first.exited;
  const third = startWithPipe(db);
  t.after(() => stopEngine(third, 'SIGKILL'));
  await waitForListening(third);
});
