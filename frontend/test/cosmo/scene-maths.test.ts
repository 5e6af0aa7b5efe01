import { describe, expect, it } from 'vitest';
import { nextBand, selectCrossSystemLinks, type Band } from '../../src/cosmo/bands';
import { mixColor, PAPER_SYSTEM_COLORS, quadraticBezier, scaleColor } from '../../src/cosmo/colors';
import { buildCosmosGraph } from '../../src/cosmo/graph';
import { layoutCosmos } from '../../src/cosmo/layout';
import { seededRandom } from '../../src/cosmo/random';
import { node, similar } from './fixtures';

describe('colours', () => {
  it.each([
    [0x4da3ff, 0.68, 0x346fad],
    [0x010101, 0.5, 0x010101], // 0.5 rounds up
    [0x030303, 0.5, 0x020202], // 1.5 rounds up
    [0xffffff, 2, 0xffffff],
    [0x123456, 0, 0],
  ])('scaleColor(%s, %d) = %s', (color, factor, want) => {
    expect(scaleColor(color, factor)).toBe(want);
  });

  it.each([
    [0x000000, 0xffffff, 0.5, 0x808080], // 127.5 rounds up
    [0x000000, 0x020202, 0.25, 0x010101], // 0.5 rounds up
    [0x102030, 0x405060, -1, 0x102030],
    [0x102030, 0x405060, 7, 0x405060],
    [0xff0000, 0x0000ff, 0.5, 0x800080],
  ])('mixColor(%s, %s, %d) = %s', (a, b, t, want) => {
    expect(mixColor(a, b, t)).toBe(want);
  });

  it('dims the system colours for the paper palette', () => {
    expect(PAPER_SYSTEM_COLORS.map((c) => `#${c.toString(16).toUpperCase().padStart(6, '0')}`)).toEqual([
      '#346FAD', '#7854AD', '#AD8E45', '#AD6149', '#439C81', '#AD4992',
      '#54A56A', '#409F90', '#A97290', '#6F9C24', '#558FAB', '#AC7E4F',
    ]);
  });

  it('follows the quadratic Bézier curve', () => {
    const p0 = { x: 0, y: 0, z: 0 }, p1 = { x: 1, y: 2, z: 0 }, p2 = { x: 2, y: 0, z: 4 };
    expect(quadraticBezier(p0, p1, p2, 0)).toEqual(p0);
    expect(quadraticBezier(p0, p1, p2, 1)).toEqual(p2);
    expect(quadraticBezier(p0, p1, p2, 0.5)).toEqual({ x: 1, y: 1, z: 1 });
  });
});

describe('zoom bands', () => {
  it.each([
    ['galassia', 951, 'galassia'],
    ['galassia', 949, 'sistema'],
    // One step per frame, even from far to very near.
    ['galassia', 100, 'sistema'],
    ['sistema', 1000, 'sistema'],
    ['sistema', 1051, 'galassia'],
    ['sistema', 359, 'pianeta'],
    ['sistema', 380, 'sistema'],
    ['pianeta', 400, 'pianeta'],
    ['pianeta', 401, 'sistema'],
    ['pianeta', 5000, 'sistema'],
    ['galassia', 1000, 'galassia'],
  ] as [Band, number, Band][])('from %s at %d gives %s', (band, d, want) => {
    expect(nextBand(band, d)).toBe(want);
  });
});

describe('selectCrossSystemLinks', () => {
  // Nine cross-system pairs from 0.1 to 0.9, and one pair inside a system.
  const nodes = [node('r', 'root'), node('t', 'topic', 'r')];
  for (let i = 1; i <= 9; i++) nodes.push(node(`a${i}`, 'node', 'r'), node(`b${i}`, 'node', 't'));
  const entries: [string, [string, number][]][] = [];
  for (let i = 1; i <= 9; i++) entries.push([`a${i}`, [[`b${i}`, i / 10]]]);
  entries.push(['b1', [['b2', 0.95]]]);
  const graph = buildCosmosGraph({ nodes, similar: similar(entries) });
  const layout = layoutCosmos(graph, seededRandom(1));
  const nodeOf = (i: number) => graph.bodies[layout.bodies[i]!.body]!.nodeId;

  it('keeps only the stronger pairs across systems when there are more than 8', () => {
    const links = selectCrossSystemLinks(graph, layout);
    expect(links.map((l) => [nodeOf(l.a), nodeOf(l.b), l.score])).toEqual([
      ['a9', 'b9', 0.9],
      ['a8', 'b8', 0.8],
      ['a7', 'b7', 0.7],
      ['a6', 'b6', 0.6],
      ['a5', 'b5', 0.5],
    ]);
  });

  it('keeps every cross-system pair when there are 8 or fewer, and none without data', () => {
    const few = buildCosmosGraph({ nodes, similar: similar(entries.slice(0, 8)) });
    expect(selectCrossSystemLinks(few, layoutCosmos(few, seededRandom(1)))).toHaveLength(8);
    expect(selectCrossSystemLinks(null, layout)).toEqual([]);
    expect(selectCrossSystemLinks(graph, null)).toEqual([]);
  });
});
