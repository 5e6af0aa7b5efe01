import { describe, expect, it } from 'vitest';
import type { ConnectionRecord, NodeRecord } from '../../src/core/records';
import { connectionCurve, cubicPoint } from '../../src/plan/curve';
import { changedNodeIds, footprint } from '../../src/plan/footprint';
import type { Rect } from '../../src/plan/viewCache';

const node = (id: string, x: number, y: number, parentId: string | null = null): NodeRecord =>
  ({ id, mapId: 'm', type: 'node', entityType: null, title: id, contentJson: {}, metadata: {}, positionX: x, positionY: y, parentId, styleJson: {}, collapsed: false, createdAt: '', updatedAt: '' }) as NodeRecord;
const link = (id: string, sourceId: string, targetId: string, qualifier: string | null = null): ConnectionRecord =>
  ({ id, mapId: 'm', sourceId, targetId, label: '', weight: null, qualifier, confidence: null, contentJson: {}, styleJson: {}, aiGenerated: false, createdAt: '', updatedAt: '' }) as ConnectionRecord;
const box = () => ({ w: 100, h: 40 });
const covered = (rects: Rect[], x: number, y: number) => rects.some((r) => x >= r.x && x <= r.x + r.width && y >= r.y && y <= r.y + r.height);

describe('footprint of a few nodes', () => {
  // A root with a child far below and right, a connection from the child across the map, and a bystander.
  const nodes = new Map([
    ['root', node('root', 0, 0)],
    ['leaf', node('leaf', 3000, 2500, 'root')],
    ['far', node('far', -4000, 3000)],
    ['other', node('other', -4000, -3000)],
    ['sub', node('sub', 3300, 2700, 'leaf')],
  ]);
  const connections = [link('c1', 'leaf', 'far', 'supports'), link('c2', 'root', 'other')];

  it('covers every drawn point of the node, its lines and its connections, and little else', () => {
    const pad = 3;
    const rects = footprint(nodes, connections, new Set(['leaf']), box, pad);
    // Its box with the selection glow.
    for (const [dx, dy] of [[-60, -30], [60, 30], [0, 0]]) expect(covered(rects, 3000 + dx!, 2500 + dy!)).toBe(true);
    // The line to its parent and the one from its child, densely sampled.
    for (let i = 0; i <= 200; i++) {
      const t = i / 200;
      expect(covered(rects, 3000 * t, 2500 * t)).toBe(true);
      expect(covered(rects, 3000 + 300 * t, 2500 + 200 * t)).toBe(true);
    }
    // Its connection's curve and label.
    const curve = connectionCurve(3000, 2500, -4000, 3000);
    for (let i = 0; i <= 400; i++) {
      const p = cubicPoint(curve, i / 400);
      expect(covered(rects, p.x, p.y)).toBe(true);
    }
    expect(covered(rects, -500 - 40, 2750 + 8)).toBe(true);
    // Neither the bystander nor the connection that does not touch it.
    expect(covered(rects, -4000, -3000)).toBe(false);
    expect(covered(rects, -2000, -1500)).toBe(false);
    // Pieces, not the bounding boxes: far less than the 7,000 × 3,000 the curve spans.
    const area = rects.reduce((sum, r) => sum + r.width * r.height, 0);
    expect(area).toBeLessThan(0.1 * 7000 * 3000);
  });

  it('is empty for no nodes and skips ids not in the map', () => {
    expect(footprint(nodes, connections, new Set(), box, 3)).toEqual([]);
    expect(footprint(nodes, connections, new Set(['gone']), box, 3)).toEqual([]);
  });
});

describe('changed nodes between two maps', () => {
  const a = node('a', 0, 0);
  const b = node('b', 1, 1);
  const c = node('c', 2, 2);
  it.each([
    ['the same records', new Map([['a', a]]), new Map([['a', a]]), 5, []],
    ['a replaced record', new Map([['a', a], ['b', b]]), new Map([['a', a], ['b', { ...b }]]), 5, ['b']],
    ['one added, one removed', new Map([['a', a], ['b', b]]), new Map([['a', a], ['c', c]]), 5, ['c', 'b']],
    ['one removed', new Map([['a', a], ['b', b]]), new Map([['a', a]]), 5, ['b']],
    ['more than the limit', new Map([['a', a]]), new Map([['b', b], ['c', c]]), 2, null],
  ] as const)('%s', (_name, prev, next, limit, expected) => {
    const ids = changedNodeIds(prev, next, limit);
    expect(ids === null ? null : [...ids]).toEqual(expected);
  });
});
