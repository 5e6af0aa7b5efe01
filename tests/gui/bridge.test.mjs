// The command bridge: window.<global>.invoke(command, args) from a real page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { run, withHome } from './harness.mjs';

test('calls are answered from the main thread, from a task and by components', () =>
  withHome(async ({ start }) => {
    const app = start();
    await app.loaded();

    assert.deepEqual(await app.invoke('ping', { a: [1, 'two', null], b: { c: true } }), {
      ok: true,
      value: { main_thread: true, echo: { a: [1, 'two', null], b: { c: true } }, window: 'main' },
    });
    // No arguments travel as an empty object.
    assert.deepEqual((await app.invoke('ping')).value.echo, {});
    assert.deepEqual(await app.invoke('from_task', {}), { ok: true, value: { main_thread: false } });
    // A component's granted command and a built-in one.
    assert.deepEqual(await app.invoke('plugin:fixture|echo', { x: 'é' }), { ok: true, value: { x: 'é' } });
    assert.deepEqual(await app.invoke('plugin:app|version', {}), { ok: true, value: '1.2.3' });
    // A managed value keeps its state across calls.
    assert.equal((await app.invoke('count', {})).value, 1);
    assert.equal((await app.invoke('count', {})).value, 2);

    // Many calls in flight at once each get their own answer.
    const answers = await app.js(`
      const calls = [];
      for (let i = 0; i < 40; i += 1) calls.push(fixture.call(i % 2 ? 'from_task' : 'ping', { i }));
      return (await Promise.all(calls)).map((r) => r.ok && (r.value.echo ? r.value.echo.i : 'task'));`);
    assert.deepEqual(answers, Array.from({ length: 40 }, (_, i) => (i % 2 ? 'task' : i)));
  }));

test('the built-in app and window commands describe the app and the calling window', () =>
  withHome(async ({ start }) => {
    const app = start();
    await app.loaded();
    const cases = [
      ['plugin:app|name', 'wsh fixture'],
      ['plugin:app|version', '1.2.3'],
      ['plugin:app|identifier', 'org.example.wsh-fixture'],
      ['plugin:window|title', 'wsh fixture main'],
      ['plugin:window|inner_size', { width: 640, height: 480 }],
    ];
    for (const [command, value] of cases) {
      assert.deepEqual(await app.invoke(command, {}), { ok: true, value }, command);
    }
    // The main window says whether it has the keyboard focus, as it moves to
    // a second window and back.
    assert.deepEqual(await app.invoke('open_window', { label: 'other' }), { ok: true, value: 'other' });
    await app.loaded('other');
    for (const [title, expected] of [['wsh fixture other', false], ['wsh fixture main', true]]) {
      const moved = await run('xdotool', ['search', '--sync', '--onlyvisible', '--name', `^${title}$`,
        'windowfocus', '--sync']);
      assert.equal(moved.code, 0, moved.stderr);
      let answer;
      for (let i = 0; i < 50; i += 1) {
        answer = await app.invoke('plugin:window|is_focused', {});
        if (answer.value === expected) break;
        await new Promise((r) => setTimeout(r, 100));
      }
      assert.deepEqual(answer, { ok: true, value: expected }, title);
    }
  }));

test('failures reject with plain texts', () =>
  withHome(async ({ start }) => {
    const app = start();
    await app.loaded();
    const cases = [
      ['nope', {}, 'Command nope not found'],
      ['Ping', {}, 'Command Ping not found'],
      ['fail', { text: 'it broke' }, 'it broke'],
      ['plugin:fixture|secret', {}, 'Command plugin:fixture|secret not allowed by ACL'],
      ['plugin:dialog|message', { message: 'x' }, 'Command plugin:dialog|message not allowed by ACL'],
      ['plugin:shell|open', { path: 'https://example.invalid/' }, 'Command plugin:shell|open not allowed by ACL'],
      ['lang', {}, 'invalid args `lang` for command `lang`: command lang missing required key lang'],
      ['lang', { lang: 1 }, 'invalid args `lang` for command `lang`: invalid type: number, expected a string'],
      ['lang', { lang: null }, 'invalid args `lang` for command `lang`: invalid type: null, expected a string'],
      ['ping', [1, 2], 'invalid args for command `ping`: expected a JSON object'],
      ['drop', {}, 'command drop ended without an answer'],
    ];
    for (const [command, args, text] of cases) {
      assert.deepEqual(await app.invoke(command, args), { ok: false, error: text, type: 'string' },
        `${command} ${JSON.stringify(args)}`);
    }
    // Arguments that cannot become JSON fail in the page, also as a string.
    assert.deepEqual(
      await app.js(`const a = {}; a.self = a; return await fixture.call('ping', a);`),
      { ok: false, error: 'invalid args for command `ping`: JSON.stringify cannot serialize cyclic structures.', type: 'string' },
    );
    assert.deepEqual(await app.invoke('lang', { lang: 'en' }), { ok: true, value: 'en' });
  }));

test('raw messages that are not calls are refused without harm', () =>
  withHome(async ({ start }) => {
    const app = start();
    await app.loaded();
    const raw = async (message) => {
      const reply = await app.js(`return await fixture.raw(${message});`);
      assert.equal(reply.ok, true);
      return JSON.parse(reply.value);
    };
    assert.deepEqual(await raw('"garbage"'), { ok: false, error: 'invalid message: not JSON' });
    assert.deepEqual(await raw('"{\\"cmd\\":"'), { ok: false, error: 'invalid message: not JSON' });
    assert.deepEqual(await raw('42'), { ok: false, error: 'invalid message: expected JSON text' });
    assert.deepEqual(await raw('{ cmd: "ping" }'), { ok: false, error: 'invalid message: expected JSON text' });
    assert.deepEqual(await raw('"[1,2]"'), { ok: false, error: 'invalid message: no command name' });
    assert.deepEqual(await raw('"{\\"args\\":{}}"'), { ok: false, error: 'invalid message: no command name' });
    assert.deepEqual(await raw('"{\\"cmd\\":\\"\\"}"'), { ok: false, error: 'invalid message: no command name' });
    assert.deepEqual(await raw('"{\\"cmd\\":7}"'), { ok: false, error: 'invalid message: no command name' });
    assert.deepEqual(await raw('"{\\"cmd\\":\\"ping\\",\\"args\\":{\\"k\\":1}}"'),
      { ok: true, value: { main_thread: true, echo: { k: 1 }, window: 'main' } });
    assert.equal((await app.invoke('ping', {})).ok, true);
  }));

test('grants follow the window label; app commands pass from any window', () =>
  withHome(async ({ start }) => {
    const app = start();
    await app.loaded();
    assert.deepEqual(await app.invoke('open_window', { label: 'aux' }), { ok: true, value: 'aux' });
    assert.deepEqual(await app.invoke('open_window', { label: 'aux' }),
      { ok: false, error: 'a window labelled aux exists already', type: 'string' });
    await app.loaded('aux');
    const aux = { label: 'aux' };
    assert.deepEqual((await app.invoke('ping', {}, aux)).value.window, 'aux');
    assert.deepEqual(await app.invoke('plugin:fixture|echo', {}, aux),
      { ok: false, error: 'Command plugin:fixture|echo not allowed by ACL', type: 'string' });
    assert.deepEqual(await app.invoke('plugin:app|version', {}, aux),
      { ok: false, error: 'Command plugin:app|version not allowed by ACL', type: 'string' });
    // Closing one of two windows does not end the app.
    await app.close('aux');
    await app.waitFor('run-event', (e) => e === 'WindowEvent');
    assert.equal((await app.invoke('ping', {})).ok, true);
    assert.equal(app.names('run-event').includes('ExitRequested'), false);
  }));

test('a managed value that was never registered ends the program with its type name', () =>
  withHome(async ({ start }) => {
    const app = start();
    await app.loaded();
    app.invoke('missing_state', {}).catch(() => {});
    assert.deepEqual(await app.exited, { code: 101, signal: null });
    assert.ok(app.raw.includes('state not managed: wsh_fixture::NeverManaged'), app.report());
  }));
