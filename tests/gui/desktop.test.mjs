// A desktop program's window, not a web browser's: the page saves before the
// window closes or the app ends, no reload or history navigation, no browser
// menu outside text fields, select-all only inside them, Ctrl+Q quits.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withHome, pressKeyIn, run } from './harness.mjs';

const TITLE = 'wsh fixture main';

// The page's save: slow on purpose, it reports itself once done.
const SLOW_SAVE = `window.fixtureBeforeClose = async () => {
  await new Promise((r) => setTimeout(r, 300));
  await fixture.call('note', { saved: true });
}; return null;`;

const ends = [
  ['the close button', (app) => app.close('main')],
  ['SIGTERM', (app) => app.proc.kill('SIGTERM')],
  ['Ctrl+Q', (app) => pressKeyIn(TITLE, 'ctrl+q', app.exited)],
];

for (const [how, end] of ends) {
  test(`${how}: the page saves before the app ends`, () =>
    withHome(async ({ start }) => {
      const app = start();
      await app.loaded();
      await app.js(SLOW_SAVE);
      await end(app);
      assert.deepEqual(await app.exited, { code: 0, signal: null });
      const order = app.events
        .map((e) => (e.event === 'run-event' ? e.payload : e.event))
        .filter((name) => ['note', 'WindowEvent', 'ExitRequested', 'Exit'].includes(name));
      assert.equal(order[0], 'note', order.join());
      assert.deepEqual(app.names('note'), [{ saved: true }]);
    }));
}

test('a page that never answers delays the end only for a while', () =>
  withHome(async ({ start }) => {
    const app = start();
    await app.loaded();
    await app.js('window.fixtureBeforeClose = () => new Promise(() => {}); return null;');
    const asked = performance.now();
    app.proc.kill('SIGTERM');
    assert.deepEqual(await app.exited, { code: 0, signal: null });
    const waited = performance.now() - asked;
    assert.ok(app.names('log').includes('closing without waiting longer for the page to save'), app.report());
    // The shell gives the page its full 2 s to save, and then ends without it.
    assert.ok(waited >= 1950, `ended after ${Math.round(waited)} ms, before the page's time was up`);
    assert.ok(waited < 20_000, `ended after ${Math.round(waited)} ms`);
  }));

// Presses the keys in the main window, then a harmless one the page records,
// and waits until the page has seen that one (so every key before it was handled).
async function pressThenSync(app, keys) {
  await app.js('window.__keys = []; return null;');
  const seen = (async () => {
    for (;;) {
      if (await app.js("return window.__keys.includes('F9');")) return;
      await new Promise((r) => setTimeout(r, 100));
    }
  })();
  await pressKeyIn(TITLE, [...keys, 'F9'], seen);
  return app.js('return window.__keys;');
}

test('reload and history keys do nothing and never reach the page; the page asking is refused too', () =>
  withHome(async ({ start }) => {
    const app = start();
    await app.loaded();
    await app.js("window.__kept = true; addEventListener('keydown', (e) => window.__keys.push(e.key)); return null;");
    const keys = await pressThenSync(app, ['F5', 'ctrl+r', 'ctrl+shift+r', 'alt+Left', 'alt+Right', 'alt+Home']);
    const reached = keys.filter((k) => !['Control', 'Shift', 'Alt', 'F9'].includes(k));
    assert.deepEqual(reached, []);
    assert.equal(await app.js('return window.__kept === true;'), true);
    assert.equal(app.names('loaded').length, 1);

    await app.js('location.reload(); return null;');
    await app.waitFor('log', (l) => l === 'reload refused');
    await app.js("location.href = 'index.html?second'; return null;");
    await app.waitFor('loaded', (p) => p.uri.endsWith('?second'));
    await app.js('history.back(); return null;');
    await app.waitFor('log', (l) => l === 'history navigation refused');
    assert.equal(await app.js('return location.search;'), '?second');
  }));

test('Ctrl+A selects inside a text field only', () =>
  withHome(async ({ start }) => {
    const app = start();
    await app.loaded();
    await app.js(`
      addEventListener('keydown', (e) => window.__keys.push(e.key));
      const field = document.createElement('input');
      field.id = 'field';
      field.value = 'some text';
      document.body.append(field, document.createTextNode(' text around the field'));
      return null;`);
    await app.js('document.activeElement?.blur(); getSelection().removeAllRanges(); return null;');
    await pressThenSync(app, ['ctrl+a']);
    assert.equal(await app.js('return getSelection().toString();'), '');

    await app.js("document.getElementById('field').focus(); return null;");
    await pressThenSync(app, ['ctrl+a']);
    assert.deepEqual(await app.js("const f = document.getElementById('field'); return [f.selectionStart, f.selectionEnd];"), [0, 9]);
  }));

test('the context menu: none outside text fields, only editing actions inside', () =>
  withHome(async ({ start }) => {
    const app = start();
    await app.loaded();
    await app.js(`
      const field = document.createElement('input');
      field.value = 'text';
      field.style.cssText = 'position: fixed; left: 10px; top: 10px; width: 200px; height: 40px;';
      document.body.append(field);
      return null;`);
    const found = await run('xdotool', ['search', '--sync', '--onlyvisible', '--name', `^${TITLE}$`]);
    const win = found.stdout.trim().split('\n')[0];
    // Outside the field first, then inside: the first menu that comes is the field's.
    await run('xdotool', ['mousemove', '--window', win, '400', '300', 'click', '3']);
    await run('xdotool', ['mousemove', '--window', win, '60', '30', 'click', '3']);
    const menu = await app.waitFor('context-menu');
    assert.ok(menu.actions.includes('paste'), JSON.stringify(menu));
    for (const refused of ['back', 'forward', 'stop', 'reload', 'inspect']) assert.ok(!menu.actions.includes(refused), refused);
    assert.equal(app.names('context-menu').length, 1);
  }));
