// Native message dialogs answered with the keyboard (xdotool on the test display).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withHome, pressKeyIn } from './harness.mjs';

test('Return answers the first button, Escape answers false; the answer comes off the main thread', () =>
  withHome(async ({ start }) => {
    const app = start();
    await app.loaded();
    const cases = [
      // A text with format directives is shown as it is (and does not crash).
      { title: 'wsh question one', text: '100% sure? %s %n %d', buttons: ['Yes', 'No'], key: 'Return', answer: true },
      { title: 'wsh question two', text: 'Really?', buttons: ['Yes', 'No'], key: 'Escape', answer: false },
      // The buttons stand in the order given: the second is right of the first.
      { title: 'wsh question three', text: 'Sure?', buttons: ['Yes', 'No'], key: ['Right', 'Return'], answer: false },
      { title: 'wsh question four', text: 'Sure?', buttons: ['Yes', 'No'], key: ['Left', 'Return'], answer: true },
      { title: 'wsh notice', text: 'Only OK.', kind: 'warning', key: 'Return', answer: true },
      { title: 'wsh error', text: 'Broken.', kind: 'error', key: 'Escape', answer: false },
    ];
    for (const { key, answer, ...args } of cases) {
      const call = app.invoke('dialog', args, { timeout: 60_000 });
      await app.waitFor('dialog-requested', (p) => p.title === args.title);
      const result = await pressKeyIn(args.title, key, call);
      assert.deepEqual(result, { ok: true, value: { answer, main_thread: false } }, args.title);
    }
  }));

test("the page's confirm goes through the dialog component when the list grants it", () =>
  withHome(async ({ start }) => {
    const app = start();
    await app.loaded();
    const call = app.js(`
      const answer = await window.confirm('Proceed?');
      const refused = await window.__WSH_FIXTURE__.dialog.message('not granted').then(() => 'resolved', (e) => e);
      return { answer, refused };`, { timeout: 60_000 });
    // Titled with the product name, as the component does by default.
    const result = await pressKeyIn("wsh fixture", "Return", call);

    assert.deepEqual(result, {
      answer: true,
      refused: 'Command plugin:dialog|message not allowed by ACL',
    });
  }));
