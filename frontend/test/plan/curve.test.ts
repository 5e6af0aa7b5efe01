import { describe, expect, it } from 'vitest';
import { connectionCurve, cubicPoint, curveMiddle, sampledDistance } from '../../src/plan/curve';

describe('connection curve', () => {
  it('leaves and reaches the nodes horizontally, bending halfway', () => {
    const c = connectionCurve(0, 0, 200, 100);
    expect(c).toEqual({ sx: 0, sy: 0, c1x: 100, c1y: 0, c2x: 100, c2y: 100, tx: 200, ty: 100 });
    expect(cubicPoint(c, 0)).toEqual({ x: 0, y: 0 });
    expect(cubicPoint(c, 1)).toEqual({ x: 200, y: 100 });
    // The middle of the curve is the label's place: halfway between the ends.
    const mid = cubicPoint(c, 0.5);
    expect(mid.x).toBeCloseTo(curveMiddle(c).x);
    expect(mid.y).toBeCloseTo(curveMiddle(c).y);
    expect(curveMiddle(c)).toEqual({ x: 100, y: 50 });
    // An S-bend: a quarter of the way along it is still near the source's height.
    expect(cubicPoint(c, 0.25).y).toBeCloseTo(15.625);
  });

  it.each([
    ['on the curve', [0, 0, 200, 100], { x: 100, y: 50 }, 0],
    ['above a straight one', [0, 0, 200, 0], { x: 100, y: 10 }, 10],
    ['beyond the target', [0, 0, 200, 100], { x: 230, y: 140 }, 50],
  ] as const)('measures the distance to its samples: %s', (_name, [sx, sy, tx, ty], p, d) => {
    expect(sampledDistance(connectionCurve(sx, sy, tx, ty), p)).toBeCloseTo(d, 5);
  });
});
