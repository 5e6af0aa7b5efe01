import { describe, expect, it } from 'vitest';
import { isSpaceKey, keepsSpace } from '../../src/cosmo/keys';

describe('Space key', () => {
  it.each([
    [' ', true],
    ['Spacebar', true],
    ['Enter', false],
    ['s', false],
  ])('%j is Space: %s', (key, want) => {
    expect(isSpaceKey({ key })).toBe(want);
  });

  it.each([
    ['<input type="text">', true],
    ['<input type="checkbox">', true],
    ['<select><option>a</option></select>', true],
    ['<textarea></textarea>', true],
    ['<button><span id="t">inner</span></button>', true],
    ['<a href="#x">link</a>', true],
    ['<div role="checkbox" aria-checked="false"></div>', true],
    ['<div role="button"></div>', true],
    ['<div contenteditable="true"><p id="t">text</p></div>', true],
    ['<a>no link</a>', false],
    ['<div></div>', false],
    ['<canvas></canvas>', false],
  ])('%s keeps its Space: %s', (html, want) => {
    const host = document.createElement('div');
    host.innerHTML = html;
    document.body.append(host);
    try {
      const target = host.querySelector('#t') ?? host.firstElementChild;
      // jsdom does not compute isContentEditable; stand in for the browser's answer.
      if (target instanceof HTMLElement && target.closest('[contenteditable="true"]')) {
        Object.defineProperty(target, 'isContentEditable', { value: true });
      }
      expect(keepsSpace(target)).toBe(want);
    } finally {
      host.remove();
    }
  });

  it('pauses for the window and the document themselves', () => {
    expect(keepsSpace(window)).toBe(false);
    expect(keepsSpace(document)).toBe(false);
    expect(keepsSpace(null)).toBe(false);
  });
});
