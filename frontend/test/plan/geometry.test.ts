import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { useLangStore } from '../../src/core/i18n';
import type { NodeRecord } from '../../src/core/records';
import {
  documentOrder,
  measureTextWidth,
  nodeMarkdown,
  nodeNotes,
  nodeSize,
  qualifierInfo,
  QUALIFIER_CATALOGUE,
  QUALIFIER_IDS,
  resetTextMeasure,
  textCacheSize,
  tidyLayout,
  wrapTitle,
} from '../../src/plan/geometry';

// A drawing context whose font is 10 px per character, so widths are exact,
// except that the pair "AV" is kerned 3 px closer.
const originalGetContext = HTMLCanvasElement.prototype.getContext;
let measured = 0;
beforeAll(() => {
  HTMLCanvasElement.prototype.getContext = function () {
    return {
      font: '',
      measureText: (s: string) => {
        measured++;
        return { width: s.length * 10 - 3 * (s.split('AV').length - 1) };
      },
    } as unknown as CanvasRenderingContext2D;
  } as unknown as typeof originalGetContext;
});
afterAll(() => {
  HTMLCanvasElement.prototype.getContext = originalGetContext;
  resetTextMeasure();
});
beforeEach(() => {
  resetTextMeasure();
  useLangStore.setState({ lang: 'en' });
});

type N = Pick<NodeRecord, 'id' | 'parentId' | 'positionX' | 'positionY' | 'title' | 'type'>;
const node = (id: string, parentId: string | null, y = 0, x = 0, title = id, type: N['type'] = 'node'): N => ({
  id,
  parentId,
  positionX: x,
  positionY: y,
  title,
  type,
});

describe('text width and wrapping', () => {
  it('sums Latin text from per-character widths and pair kerning, measuring each once', () => {
    for (const text of ['abc', 'AVAV', 'xAVy AV', 'Città, perché?', '']) expect(measureTextWidth(text)).toBe(text.length * 10 - 3 * (text.split('AV').length - 1));
    measured = 0;
    // Thousands of distinct titles from a small alphabet measure only new characters and pairs.
    for (let i = 0; i < 5000; i++) expect(measureTextWidth(`Node ${i}`)).toBe(10 * `Node ${i}`.length);
    expect(measured).toBeLessThan(200);
    expect(textCacheSize()).toBe(0);
  });

  it('measures other scripts whole, keeping the 2000 most recently used', () => {
    const text = (i: number) => `नमस्ते ${i}`;
    measureTextWidth(text(0));
    measured = 0;
    for (let i = 1; i < 2000; i++) measureTextWidth(text(i));
    expect(textCacheSize()).toBe(2000);
    expect(measureTextWidth(text(0))).toBe(text(0).length * 10);
    expect(measured).toBe(1999);
    // Full: the least recently used (1, not the text just read) gives way.
    measureTextWidth('😀 new');
    expect(textCacheSize()).toBe(2000);
    measured = 0;
    measureTextWidth(text(0));
    measureTextWidth(text(1));
    expect(measured).toBe(1);
  });

  it('falls back to 7 per character without a drawing context', () => {
    const patched = HTMLCanvasElement.prototype.getContext;
    HTMLCanvasElement.prototype.getContext = () => null;
    resetTextMeasure();
    expect(measureTextWidth('abcd')).toBe(28);
    HTMLCanvasElement.prototype.getContext = patched;
  });

  it.each([
    ['blank title', '   ', ['']],
    ['fits on one line', 'short words here', ['short words here']],
    ['breaks between words', 'a'.repeat(20) + ' ' + 'b'.repeat(10), ['a'.repeat(20), 'b'.repeat(10)]],
    // 25 characters fill the 250 of room; a longer word is cut, and the next word joins the last piece.
    ['cuts a long word and joins the next', 'x'.repeat(30) + ' yy', ['x'.repeat(25), 'xxxxx yy']],
    ['finishes the current line before a cut word', 'ab ' + 'z'.repeat(27), ['ab', 'z'.repeat(25), 'zz']],
  ])('%s', (_name, title, lines) => {
    expect(wrapTitle(title, 280)).toEqual(lines);
  });

  it('cuts to single characters when even two do not fit', () => {
    expect(wrapTitle('abc', 40)).toEqual(['a', 'b', 'c']);
  });
});

describe('nodeSize', () => {
  it.each([
    ['root', '', 170, 54],
    ['topic', '  ', 148, 46],
    ['node', '', 128, 40],
    ['something else', 'ab', 128, 40],
    ['node', 'x'.repeat(15), 180, 40],
    // exactly 250 wide: one line, box 280
    ['node', 'x'.repeat(25), 280, 40],
    // a little wider: wraps to two lines, 2 × 17 + 20 = 54
    ['node', 'x'.repeat(26), 280, 54],
    ['root', 'x'.repeat(26), 280, 54],
    ['node', 'word '.repeat(30), 280, 6 * 17 + 20],
  ])('%s "%s" → %d × %d', (type, title, w, h) => {
    expect(nodeSize(type, title)).toEqual({ w, h });
  });
});

describe('tidyLayout', () => {
  it('places a root with two children as the fixture says', () => {
    const nodes = [
      node('r', null, 0, 0, 'R', 'root'),
      node('a', 'r', 10, 0, 'A'),
      node('b', 'r', 20, 0, 'B'),
      node('other', null, 500, 0, 'O'),
    ];
    const out = tidyLayout(nodes, 'r');
    expect(out.get('r')).toEqual({ x: 85, y: 53 });
    expect(out.get('a')).toEqual({ x: 304, y: 20 });
    expect(out.get('b')).toEqual({ x: 304, y: 86 });
    // The next tree begins at 196: a 128 × 40 box centred 20 below.
    expect(out.get('other')).toEqual({ x: 64, y: 216 });
  });

  it('is empty for no nodes and keeps the parent centred on its own box when its children are shorter', () => {
    expect(tidyLayout([], null).size).toBe(0);
    const out = tidyLayout([node('r', null, 0, 0, 'R', 'root'), node('a', 'r')], 'r');
    expect(out.get('r')!.y).toBe(27);
    expect(out.get('a')!.y).toBe(20);
  });

  it('makes broken chains and loops tops of their own, and puts the root first', () => {
    const nodes = [
      node('a', 'missing', 0),
      node('b', 'a', 1),
      node('c', 'b', 2),
      node('l1', 'l2', 3),
      node('l2', 'l1', 4),
      node('root', null, 900, 0, 'root', 'root'),
    ];
    const out = tidyLayout(nodes, 'root');
    const tops = [...out.entries()].filter(([, p]) => p.x === 64 || p.x === 85).map(([id]) => id);
    expect(new Set(tops)).toEqual(new Set(['a', 'b', 'c', 'l1', 'l2', 'root']));
    expect(out.get('root')).toEqual({ x: 85, y: 27 });
    // Trees stack 90 apart in position order after the root: a, b, c, l1, l2.
    expect(['a', 'b', 'c', 'l1', 'l2'].map((id) => out.get(id)!.y)).toEqual([164, 294, 424, 554, 684]);
  });

  it('orders siblings by y, then x, then title', () => {
    const nodes = [node('p', null), node('z', 'p', 5, 0, 'Zeta'), node('x2', 'p', 5, 10, 'B'), node('x1', 'p', 5, 10, 'A'), node('f', 'p', 1, 99)];
    const out = tidyLayout(nodes, null);
    const order = ['f', 'z', 'x1', 'x2'].map((id) => out.get(id)!.y);
    expect([...order].sort((a, b) => a - b)).toEqual(order);
  });

  it('lays out a chain of 20,000 nodes, one beside the next', () => {
    const chain = Array.from({ length: 20000 }, (_, i) => node(`c${i}`, i === 0 ? null : `c${i - 1}`, 0, 0, ''));
    const out = tidyLayout(chain, 'c0');
    expect(out.size).toBe(20000);
    // Each box is 128 wide with 70 between: centres 198 apart, all on the first band's middle.
    expect(out.get('c19999')).toEqual({ x: 64 + 19999 * 198, y: 20 });
  });

  it('rounds to two decimals and does not move a root that has a parent to the front', () => {
    const nodes = [node('top', null, 0), node('r', 'top', 0, 0, 'r', 'root')];
    const out = tidyLayout(nodes, 'r');
    expect(out.get('top')!.x).toBe(64);
    for (const p of out.values()) {
      expect(Math.round(p.x * 100) / 100).toBe(p.x);
      expect(Object.is(p.y, -0)).toBe(false);
    }
  });
});

describe('documentOrder', () => {
  it('walks depth-first with the root first; loops are left out, orphans are tops', () => {
    const nodes = [
      node('early', null, -100),
      node('r', null, 0, 0, 'r', 'root'),
      node('r2', 'r', 20),
      node('r1', 'r', 10),
      node('r1a', 'r1', 0),
      node('a', 'missing', 50),
      node('b', 'a', 0),
      node('l1', 'l2'),
      node('l2', 'l1'),
    ];
    expect(documentOrder(nodes, 'r').map((o) => `${o.node.id}:${o.depth}`)).toEqual([
      'r:0',
      'r1:1',
      'r1a:2',
      'r2:1',
      'early:0',
      'a:0',
      'b:1',
    ]);
  });
});

describe('content helpers', () => {
  it.each([
    [{ markdown: '# T' }, '# T'],
    [{ markdown: 5 }, ''],
    [null, ''],
    [undefined, ''],
  ])('nodeMarkdown(%j) → %j', (content, md) => {
    expect(nodeMarkdown(content as never)).toBe(md);
  });

  it.each([
    [{ notes: '  one note  ' }, ['one note']],
    [{ notes: [' kept ', '   ', 3] }, [' kept ']],
    [{ notes: '   ' }, []],
    [{ notes: { a: 1 } }, []],
    [undefined, []],
  ])('nodeNotes(%j) → %j', (content, notes) => {
    expect(nodeNotes(content as never)).toEqual(notes);
  });
});

describe('qualifiers', () => {
  it('gives catalogue texts in the current language, custom texts as themselves, null for none', () => {
    expect(QUALIFIER_IDS).toHaveLength(12);
    expect(qualifierInfo('supports')).toMatchObject({ chip: 'Supports', hint: 'evidence in favor', curve: 'supports' });
    useLangStore.setState({ lang: 'it' });
    expect(QUALIFIER_CATALOGUE['part-of'].chip).toBe('Parte di');
    expect(qualifierInfo('perché')).toEqual({ chip: 'perché', hint: 'qualificatore personalizzato', curve: 'perché' });
    expect(qualifierInfo(null)).toBeNull();
    expect(qualifierInfo('')).toBeNull();
  });
});
