// The test runner's safety net: a file that leaves a process behind or hangs
// fails, and what it started is ended either way.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { alive, waitGone } from './processes.mjs';

const RUNNER = new URL('./run-tests.mjs', import.meta.url).pathname;

// Each body starts `sleep` in some way and records its pid in pid.txt. Files
// that end by themselves run under a limit only a real hang reaches (three
// Node starts can take seconds on a small, busy machine); the hanging one
// under a short limit that still leaves it time to start its child.
const ENDS_LIMIT = 300;
const HANG_LIMIT = 10;
const cases = [
  {
    name: 'a passing file that ends what it started',
    body: `const c = spawn('sleep', ['300'], { stdio: 'ignore' }); record(c.pid);
      test('ok', async () => { c.kill(); await new Promise((r) => c.on('exit', r)); });`,
    ok: true,
    limit: ENDS_LIMIT,
  },
  {
    name: 'a passing file that leaves a process in a group of its own',
    body: `const c = spawn('sleep', ['300'], { stdio: 'ignore', detached: true }); c.unref(); record(c.pid);
      test('ok', () => {});`,
    ok: false,
    says: /left 1 process\(es\) running, now killed:\n\s+\d+ sleep 300/,
    limit: ENDS_LIMIT,
  },
  {
    name: 'a file kept open by a child holding its pipe',
    body: `const c = spawn('sleep', ['300'], { stdio: 'pipe' }); record(c.pid);
      test('hangs', () => new Promise(() => {}));`,
    ok: false,
    says: new RegExp(`timed out after ${HANG_LIMIT} s`),
    limit: HANG_LIMIT,
  },
];

for (const c of cases) {
  test(`runner: ${c.name}`, async (t) => {
    const dir = mkdtempSync(join(tmpdir(), 'velmorant-runner-'));
    t.after(() => rmSync(dir, { recursive: true, force: true }));
    const file = join(dir, 'case.test.mjs');
    writeFileSync(file, `import { test } from 'node:test';
      import { spawn } from 'node:child_process';
      import { writeFileSync } from 'node:fs';
      const record = (pid) => writeFileSync(${JSON.stringify(join(dir, 'pid.txt'))}, String(pid));
      ${c.body}`);
    const run = spawnSync(process.execPath, [RUNNER, '--name', 'self', '--file-timeout', String(c.limit), file],
      { encoding: 'utf8', timeout: (c.limit + 120) * 1000 });
    const output = run.stdout + run.stderr;
    assert.equal(run.status, c.ok ? 0 : 1, output);
    if (c.says) assert.match(output, c.says);
    assert.ok(existsSync(join(dir, 'pid.txt')), `the file did not start its child before the runner stopped it:\n${output}`);
    const pid = Number(readFileSync(join(dir, 'pid.txt'), 'utf8'));
    assert.ok(await waitGone(pid, 5000), `sleep (${pid}) still runs: ${alive(pid)}`);
  });
}
