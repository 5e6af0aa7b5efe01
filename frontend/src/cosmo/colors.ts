import { DEFAULT_SYSTEM_COLORS } from './graph';

const channel = (c: number, shift: number) => (c >>> shift) & 0xff;
const pack = (r: number, g: number, b: number) => ((r << 16) | (g << 8) | b) >>> 0;
/** Nearest integer with halves upwards, kept to one 8-bit channel. */
const byte = (v: number) => Math.max(0, Math.min(255, Math.floor(v + 0.5)));

/** Each 8-bit channel of a 24-bit colour times `factor`. */
export function scaleColor(color: number, factor: number): number {
  return pack(byte(channel(color, 16) * factor), byte(channel(color, 8) * factor), byte(channel(color, 0) * factor));
}

/** The colour `t` of the way from `a` to `b` (t clamped to [0, 1]), channel by channel. */
export function mixColor(a: number, b: number, t: number): number {
  const k = Math.max(0, Math.min(1, Number.isFinite(t) ? t : 0));
  const mix = (shift: number) => byte(channel(a, shift) + (channel(b, shift) - channel(a, shift)) * k);
  return pack(mix(16), mix(8), mix(0));
}

export interface Point3 {
  x: number;
  y: number;
  z: number;
}

/** The point at `t` of the quadratic Bézier curve p0, p1, p2, written into `out`. */
export function quadraticBezier(p0: Point3, p1: Point3, p2: Point3, t: number, out: Point3 = { x: 0, y: 0, z: 0 }): Point3 {
  const u = 1 - t;
  const a = u * u, b = 2 * u * t, c = t * t;
  out.x = a * p0.x + b * p1.x + c * p2.x;
  out.y = a * p0.y + b * p1.y + c * p2.y;
  out.z = a * p0.z + b * p1.z + c * p2.z;
  return out;
}

/** The system colours of the light palette: the dark ones dimmed so they read on paper. */
export const PAPER_SYSTEM_COLORS: readonly number[] = DEFAULT_SYSTEM_COLORS.map((c) => scaleColor(c, 0.68));
