// The test runner's safety net: a file that leaves a process behind or hangs
// fails, and what it started is ended either way.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { alive, waitGone } from './processes.mjs';

const RUNNER = new URL('./run-tests.mjs', import.meta.url).pathname;
const SUMMARY = new URL('./failure-summary.mjs', import.meta.url).pathname;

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
    says: new RegExp(`timed out after ${HANG_LIMIT} s[^]*FAILED \\S*case\\.test\\.mjs: timed out after ${HANG_LIMIT} s\n\\[self\\]   still running: hangs\n`),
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

// The closing lines name each failing test with the start of its error and
// where it was thrown; a failing suite also leaves them for `make test`.
test('runner: a failing file is summed up at the end, test by test', async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'velmorant-runner-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const failing = [
    "import { describe, it } from 'node:test';",
    "import assert from 'node:assert/strict';",
    "describe('outer', () => {",
    "  it('passes', () => {});",
    "  it('compares', () => { assert.equal(1 + 1, 3); });",
    "  it('throws', () => { throw new Error('first line\\nsecond line'); });",
    '});',
  ];
  writeFileSync(join(dir, 'failing.test.mjs'), failing.join('\n'));
  writeFileSync(join(dir, 'broken.test.mjs'), "throw new TypeError('cannot start');\n");
  const column = (line, text) => failing[line - 1].indexOf(text) + 1;
  const summaries = join(dir, 'summaries');
  const run = spawnSync(process.execPath, [RUNNER, '--name', 'self', 'failing.test.mjs', 'broken.test.mjs'], {
    cwd: dir,
    encoding: 'utf8',
    timeout: 300_000,
    env: { ...process.env, VELMORANT_TEST_SUMMARY_DIR: summaries },
  });
  const output = run.stdout + run.stderr;
  assert.equal(run.status, 1, output);
  const expected = [
    '[self] FAILED failing.test.mjs: failed (1)',
    '[self]   ✖ outer > compares',
    '[self]       Expected values to be strictly equal:',
    '[self]       actual:   2',
    '[self]       expected: 3',
    `[self]       at failing.test.mjs:5:${column(5, 'equal(')}`,
    '[self]   ✖ outer > throws',
    '[self]       first line',
    '[self]       second line',
    `[self]       at failing.test.mjs:6:${column(6, 'new Error')}`,
    '[self] FAILED broken.test.mjs: failed (1)',
    '[self]   ✖ broken.test.mjs',
    '[self]       TypeError: cannot start',
    '[self]       at broken.test.mjs:1:7',
  ];
  const closing = run.stdout.slice(run.stdout.indexOf('[self] FAILED ')).trimEnd().split('\n');
  assert.deepEqual(closing, [...expected, '[self] FAILED'], output);
  assert.deepEqual(readFileSync(join(summaries, 'self.txt'), 'utf8').trimEnd().split('\n'), expected);

  // node --test's time limit ends a whole file: the test still running is named.
  writeFileSync(join(dir, 'hangs.test.mjs'), [
    "import { describe, it } from 'node:test';",
    "describe('outer', () => { it('waits for ever', () => new Promise(() => setInterval(() => {}, 1000))); });",
  ].join('\n'));
  const hung = spawnSync(process.execPath, [RUNNER, '--name', 'self', '--test-timeout', '20000', 'hangs.test.mjs'], { cwd: dir, encoding: 'utf8', timeout: 300_000 });
  assert.deepEqual(hung.stdout.slice(hung.stdout.indexOf('[self] FAILED ')).trimEnd().split('\n'), [
    '[self] FAILED hangs.test.mjs: failed (1)',
    '[self]   ✖ hangs.test.mjs (testTimeoutFailure)',
    '[self]       test timed out after 20000ms',
    '[self]       still running: outer > waits for ever',
    '[self]       at hangs.test.mjs:1:1',
    '[self] FAILED',
  ], hung.stdout + hung.stderr);

  // make test repeats them at its very end, each failed suite in its share of
  // the lines; a suite that wrote none shows the last lines of its output.
  writeFileSync(join(dir, 'test-native.log'), `${Array.from({ length: 30 }, (_, i) => `line ${i}`).join('\n')}\nThe following tests FAILED:\n`);
  const summary = (...suites) => spawnSync(process.execPath, [SUMMARY, dir, ...suites], { encoding: 'utf8' }).stdout.trimEnd().split('\n');
  assert.deepEqual(summary('summaries', 'test-native', 'leftover-processes'), [
    '=== why the suites failed',
    ...expected,
    '[test-native] its last lines:',
    ...['line 23', 'line 24', 'line 25', 'line 26', 'line 27', 'line 28', 'line 29', 'The following tests FAILED:'].map((l) => `  ${l}`),
  ]);
  // A failed check far above a long log's last lines is shown too.
  writeFileSync(join(dir, 'test-package.log'), ['ok - one', 'not ok - run: a damaged installer installs nothing', ...Array.from({ length: 12 }, (_, i) => `ok - later ${i}`), '1 check(s) failed'].join('\n'));
  assert.deepEqual(summary('test-package').slice(1, 4), ['[test-package] its failing lines:', '  not ok - run: a damaged installer installs nothing', '[test-package] its last lines:']);
  mkdirSync(join(dir, 'long'));
  writeFileSync(join(dir, 'long', 'long.txt'), Array.from({ length: 60 }, (_, i) => `[long] failure ${i}`).join('\n'));
  const short = summary('long', 'summaries', 'test-native');
  assert.ok(short.length <= 41, short.join('\n'));
  for (const first of ['[long] failure 0', expected[0], '[test-native] its last lines:']) assert.ok(short.includes(first), short.join('\n'));
  assert.match(short.join('\n'), /… \d+ more line\(s\)/);
});
