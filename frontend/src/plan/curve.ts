// The curve of a connection between two node centres: a cubic that leaves the
// source and reaches the target horizontally, bending halfway between them.
// The canvas draws it and hit-tests clicks against it from this one definition.

export interface Point {
  x: number;
  y: number;
}

/** A cubic from (sx, sy) to (tx, ty) with control points (c1x, c1y) and (c2x, c2y). */
export interface Cubic {
  sx: number;
  sy: number;
  c1x: number;
  c1y: number;
  c2x: number;
  c2y: number;
  tx: number;
  ty: number;
}

/** A connection label's text, drawn round the curve's middle: its size (px), font and line height. */
export const CURVE_LABEL_SIZE = 10;
export const CURVE_LABEL_FONT = `${CURVE_LABEL_SIZE}px system-ui, sans-serif`;
export const CURVE_LABEL_HEIGHT = 12;
/** How far a connection label reaches beyond its text on each side: its box (5 and 3) and the border's smoothing. */
export const CURVE_LABEL_REACH: Readonly<Point> = { x: 6, y: 4 };

/** Points sampled along a curve when testing a click against it. */
export const CURVE_SAMPLES = 25;

export function connectionCurve(sx: number, sy: number, tx: number, ty: number): Cubic {
  const mx = (sx + tx) / 2;
  return { sx, sy, c1x: mx, c1y: sy, c2x: mx, c2y: ty, tx, ty };
}

export function cubicPoint(c: Cubic, t: number): Point {
  const u = 1 - t;
  const a = u * u * u;
  const b = 3 * u * u * t;
  const d = 3 * u * t * t;
  const e = t * t * t;
  return { x: a * c.sx + b * c.c1x + d * c.c2x + e * c.tx, y: a * c.sy + b * c.c1y + d * c.c2y + e * c.ty };
}

/** Where the connection's label sits: the curve's middle (t = 0.5), which is halfway between the ends. */
export function curveMiddle(c: Cubic): Point {
  return { x: (c.sx + c.tx) / 2, y: (c.sy + c.ty) / 2 };
}

/** The least distance from a point to the curve's samples at t = 0, 1/24, … 1. */
export function sampledDistance(c: Cubic, p: Point): number {
  let best = Infinity;
  for (let i = 0; i < CURVE_SAMPLES; i++) {
    const q = cubicPoint(c, i / (CURVE_SAMPLES - 1));
    best = Math.min(best, Math.hypot(q.x - p.x, q.y - p.y));
  }
  return best;
}
