// Start, exit, single instance, web-view storage and child processes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { withHome, Fixture } from './harness.mjs';

const runEvents = (app) => app.names('run-event');

test('the setup hook runs on the main thread before Ready; SIGTERM ends through ExitRequested and Exit', () =>
  withHome(async ({ start }) => {
    const app = start();
    await app.loaded();
    const order = app.events.map((e) => (e.event === 'run-event' ? e.payload : e.event));
    assert.ok(order.indexOf('setup') >= 0 && order.indexOf('setup') < order.indexOf('Ready'), order.join());
    assert.deepEqual(app.names('setup'), [{ main_thread: true }]);

    app.proc.kill('SIGTERM');
    assert.deepEqual(await app.exited, { code: 0, signal: null });
    assert.deepEqual(runEvents(app), ['Ready', 'ExitRequested', 'Exit']);
  }));

test('closing the last window ends the app with code 0; exit(code) takes the same road', () =>
  withHome(async ({ start }) => {
    const first = start();
    await first.loaded();
    await first.close('main');
    assert.deepEqual(await first.exited, { code: 0, signal: null });
    assert.deepEqual(runEvents(first), ['Ready', 'WindowEvent', 'ExitRequested', 'Exit']);

    const second = start();
    await second.loaded();
    // The program may end before the answer reaches the page.
    second.invoke('exit', { code: 7 }).catch(() => {});
    assert.deepEqual(await second.exited, { code: 7, signal: null });
    assert.deepEqual(runEvents(second), ['Ready', 'ExitRequested', 'Exit']);
  }));

test('local storage survives a restart', () =>
  withHome(async ({ start }) => {
    const first = start();
    await first.loaded();
    assert.equal(await first.js(`
      localStorage.setItem('wsh.kept', 'value ' + 'é');
      return localStorage.getItem('wsh.kept');`), 'value é');
    // Ended at once, by a signal: what the page stored must still be written.
    first.proc.kill('SIGTERM');
    assert.deepEqual(await first.exited, { code: 0, signal: null });

    const second = start();
    await second.loaded();
    assert.equal(await second.js(`return localStorage.getItem('wsh.kept');`), 'value é');
  }));

test('a second copy hands its folder and arguments to the first and ends with code 0', () =>
  withHome(async ({ home, start }) => {
    const guard = ['--single-instance', 'org.example.wsh-fixture-guard'];
    const first = start({ args: guard });
    await first.loaded();

    const elsewhere = join(home.root, 'elsewhere');
    mkdirSync(elsewhere);
    const second = Fixture.start(home, { args: [...guard, 'open', 'two words', ''], cwd: elsewhere });
    try {
      assert.deepEqual(await second.exited, { code: 0, signal: null });
      assert.deepEqual(second.names('setup'), [], 'the second copy never ran its setup hook');
    } finally {
      await second.stop();
    }
    const handover = await first.waitFor('handover');
    assert.equal(handover.cwd, elsewhere);
    assert.equal(handover.main_thread, true);
    assert.deepEqual(handover.args.slice(-6),
      ['--storage', home.storage, ...guard, 'open', 'two words', ''].slice(-6));
    assert.equal(handover.args.at(-1), '');
    // The first copy goes on.
    assert.equal((await first.invoke('ping', {})).ok, true);
  }));

test('a second copy started without a display still hands over', () =>
  withHome(async ({ start }) => {
    const guard = ['--single-instance', 'org.example.wsh-fixture-headless'];
    const first = start({ args: guard });
    await first.loaded();
    const second = start({ args: [...guard, 'headless'], env: { DISPLAY: '', WAYLAND_DISPLAY: '' } });
    assert.deepEqual(await second.exited, { code: 0, signal: null });
    const handover = await first.waitFor('handover');
    assert.equal(handover.args.at(-1), 'headless');
  }));

test("a child's output arrives as line events; a kill after its end succeeds", () =>
  withHome(async ({ start }) => {
    const app = start();
    await app.loaded();
    const { ok, value } = await app.invoke('child', {});
    assert.equal(ok, true, JSON.stringify(value));
    const of = (kind) => value.events.filter((e) => e.kind === kind).map((e) => e.data);
    assert.deepEqual(of('stdout'), ['one\n', 'two\r\n', 'bad \uFFFD( end\n', 'last without end']);
    assert.deepEqual(of('stderr'), ['warning on stderr\n']);
    assert.deepEqual(value.events.at(-1), { kind: 'terminated', data: '', status: 3 });
    assert.equal(value.kill_after_end, 'ok');
  }));
