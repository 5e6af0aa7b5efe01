import { describe, expect, it } from 'vitest';
import type { ConnectionRecord, NodeRecord } from '../../src/core/records';
import { fillBoxes, strokeCurves, strokeParentLines, type MapPathsInput } from '../../src/plan/mapPaths';
import { planPalettes } from '../../src/plan/palettes';

const pal = planPalettes.scuro;
const node = (id: string, x: number, y: number, parentId: string | null = null, extra: Partial<NodeRecord> = {}): NodeRecord =>
  ({ id, mapId: 'm', type: 'node', entityType: null, title: id, contentJson: {}, metadata: {}, positionX: x, positionY: y, parentId, styleJson: {}, collapsed: false, createdAt: '', updatedAt: '', ...extra }) as NodeRecord;
const link = (id: string, sourceId: string, targetId: string): ConnectionRecord =>
  ({ id, mapId: 'm', sourceId, targetId, label: '', weight: null, qualifier: null, confidence: null, contentJson: {}, styleJson: {}, aiGenerated: false, createdAt: '', updatedAt: '' }) as ConnectionRecord;
const box = () => ({ w: 100, h: 40 });

/** A 2D context that records the calls that make and paint paths. */
function recorder() {
  const calls: Array<{ op: string; args: unknown[]; style?: string; alpha?: number; width?: number }> = [];
  const ctx = { globalAlpha: 1, fillStyle: '', strokeStyle: '', lineWidth: 1 } as Record<string, unknown>;
  for (const op of ['beginPath', 'moveTo', 'lineTo', 'bezierCurveTo', 'rect', 'roundRect', 'arc', 'arcTo', 'closePath']) ctx[op] = (...args: unknown[]) => calls.push({ op, args });
  ctx.fill = () => calls.push({ op: 'fill', args: [], style: ctx.fillStyle as string, alpha: ctx.globalAlpha as number });
  ctx.stroke = () => calls.push({ op: 'stroke', args: [], style: ctx.strokeStyle as string, alpha: ctx.globalAlpha as number, width: ctx.lineWidth as number });
  const count = (op: string) => calls.filter((c) => c.op === op).length;
  return { ctx: ctx as unknown as CanvasRenderingContext2D, calls, count };
}

// A root with two children and a grandchild; two connections, one of them from the grandchild.
const nodes = new Map(
  [node('R', 0, 0), node('A', 300, 0, 'R'), node('B', 300, 200, 'R'), node('B1', 600, 200, 'B', { entityType: 'person' })].map((n) => [n.id, n]),
);
const connections = new Map([link('c1', 'A', 'B'), link('c2', 'B1', 'R'), link('gone', 'A', 'nowhere')].map((c) => [c.id, c]));
const input = (extra: Partial<MapPathsInput> = {}): MapPathsInput => ({ nodes, connections, pal, ...extra });

describe('the map painted as one path per kind', () => {
  it('strokes every parent line and every curve with both ends in the map in one stroke each; moving nodes and what is out of the place are left out', () => {
    const cases: Array<[string, Partial<MapPathsInput>, number, number]> = [
      ['all', {}, 3, 2],
      ['B on the motion layer', { skip: new Set(['B']) }, 1, 1],
      ['only what lies right of x = 250', { touches: (x1) => x1 > 250 }, 1, 1],
    ];
    for (const [what, extra, lines, curves] of cases) {
      const r = recorder();
      strokeParentLines(r.ctx, input(extra));
      strokeCurves(r.ctx, input(extra));
      expect(r.count('lineTo'), what).toBe(lines);
      expect(r.count('bezierCurveTo'), what).toBe(curves);
      expect(r.calls.filter((c) => c.op === 'stroke').map((c) => [c.style, c.alpha, c.width]), what).toEqual([
        [pal.hier, 0.45, 1],
        [pal.conn, 0.75, 1.5],
      ]);
      expect(r.ctx.globalAlpha).toBe(1);
    }
    // Nothing to draw: no stroke at all.
    const r = recorder();
    strokeParentLines(r.ctx, input({ touches: () => false }));
    strokeCurves(r.ctx, input({ touches: () => false }));
    expect(r.count('stroke')).toBe(0);
  });

  it('fills the boxes a look at a time, glows under them, squares corners too small to see, and leaves out what is not in the place', () => {
    const r = recorder();
    // 0.1 device pixels per unit: an 8-unit corner is under a pixel.
    fillBoxes(r.ctx, input({ pixels: 0.1 }), new Set(['A']), new Set(['B', 'A']), box);
    const paints = r.calls.filter((c) => c.op === 'fill' || c.op === 'stroke').map((c) => `${c.op} ${c.style}`);
    expect(paints).toEqual([
      `fill ${pal.accent}`, // A's selection glow
      `fill ${pal.searchHit}`, // B's search glow (A is selected: no second glow)
      `fill ${pal.fill.node}`, // the plain boxes: R and B1
      `stroke ${pal.border.node}`,
      `fill ${pal.fill.node}`, // A, selected
      `stroke ${pal.accent}`,
      `fill ${pal.fill.node}`, // B, a search hit
      `stroke ${pal.searchHit}`,
      `fill ${pal.entityDot}`, // B1's entity dot
    ]);
    expect(r.count('roundRect') + r.count('arcTo')).toBe(0);
    expect(r.count('rect')).toBe(2 + 4);
    expect(r.count('arc')).toBe(1);

    // Close up the corners are rounded; a place holding only B1 draws only its box.
    const near = recorder();
    fillBoxes(near.ctx, input({ pixels: 1, touches: (x1) => x1 > 450 }), new Set(), new Set(), box);
    expect(near.count('rect')).toBe(0);
    expect(near.count('roundRect') + near.count('arcTo') / 4).toBe(1);
  });
});
