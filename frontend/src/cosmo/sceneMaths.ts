// The cosmo scene's arithmetic, kept apart from the drawing: picking, flights,
// orbit rings, trail and nebula colours, the starfield and the pulses.
import { Color, Vector3, type PerspectiveCamera } from 'three';
import { mixColor, quadraticBezier, type Point3 } from './colors';
import type { CosmosBody, CosmosGraph } from './graph';
import { rotateByQuat, type CosmosLayout, type LayoutBody, type OrbitLine } from './layout';
import type { CosmoPalette } from './palettes';
import type { Band } from './bands';

/** A press and release at most this far apart (px) is a click; further is a drag. */
export const CLICK_SLOP = 6;
export const FLIGHT_MS = 1100;
export const DISCOVERY_FLIGHT_DISTANCE = 520;

export function isClick(downX: number, downY: number, upX: number, upY: number): boolean {
  return Math.hypot(upX - downX, upY - downY) <= CLICK_SLOP;
}

/** Cubic ease in and out over [0, 1]. */
export function easeInOutCubic(a: number): number {
  return a < 0.5 ? 4 * a * a * a : 1 - (2 - 2 * a) ** 3 / 2;
}

/** How far from a body the camera stops when flying to it. */
export function flightDistance(kind: CosmosBody['kind'], depth: number): number {
  if (kind === 'star') return 430;
  if (kind === 'moon') return 26;
  return depth <= 1 ? 130 : 85;
}

/** Position along a comet's arc, there and back every 2 / 0.22 seconds of motion. */
export function cometHeadT(time: number): number {
  const p = (0.22 * time) % 2;
  return p < 1 ? p : 2 - p;
}

export const cometPulse = (time: number) => 0.75 + 0.25 * Math.sin(3.2 * time);
export const discoveryPulse = (time: number) => 0.55 + 0.35 * Math.sin((time * 2 * Math.PI) / 18);

/** A 24-bit sRGB colour in the linear working space. */
export const linear = (hex: number) => new Color(hex);

const scratchPoint = new Vector3();

/** Where a world point lands on a canvas of the given size, with its projected depth. */
export function screenPoint(camera: PerspectiveCamera, x: number, y: number, z: number, width: number, height: number) {
  scratchPoint.set(x, y, z).project(camera);
  return { sx: ((scratchPoint.x + 1) / 2) * width, sy: ((1 - scratchPoint.y) / 2) * height, depth: scratchPoint.z };
}

/**
 * The layout index of the body under the pointer, or -1: the nearest projected
 * body whose on-screen radius (at least 4 px) plus 10 px reaches the pointer.
 * Moons count only in the near band.
 */
export function pickBody(
  layout: CosmosLayout,
  camera: PerspectiveCamera,
  band: Band,
  width: number,
  height: number,
  px: number,
  py: number,
): number {
  const f = Math.tan(((camera.fov / 2) * Math.PI) / 180);
  let best = -1;
  let bestD = Infinity;
  layout.bodies.forEach((b, i) => {
    if (b.kind === 'moon' && band !== 'pianeta') return;
    const { sx, sy, depth } = screenPoint(camera, b.x, b.y, b.z, width, height);
    if (depth > 1) return;
    const d = Math.hypot(sx - px, sy - py);
    const away = camera.position.distanceTo(scratchPoint.set(b.x, b.y, b.z));
    const r = Math.max(4, (b.size / Math.max(1, away)) * (height / (2 * f)));
    if (d <= r + 10 && d < bestD) {
      best = i;
      bestD = d;
    }
  });
  return best;
}

export interface LabelRect {
  left: number;
  top: number;
  right: number;
  bottom: number;
  visible: boolean;
}

/**
 * The discovery under the pointer: within its halo's screen radius (at least 48 px)
 * or on its label grown by 8 px. Only shown labels count, so a hidden one at the
 * corner never catches a click. Strictly smaller halo distances win.
 */
export function pickDiscovery(
  items: readonly { key: string; centroid: Point3 | null; label: LabelRect }[],
  camera: PerspectiveCamera,
  width: number,
  height: number,
  px: number,
  py: number,
): string | null {
  const f = Math.tan(((camera.fov / 2) * Math.PI) / 180);
  let best: string | null = null;
  let bestU = Infinity;
  for (const item of items) {
    if (!item.centroid) continue;
    const { x, y, z } = item.centroid;
    let u = Infinity;
    const { sx, sy, depth } = screenPoint(camera, x, y, z, width, height);
    if (depth <= 1) {
      const away = camera.position.distanceTo(scratchPoint.set(x, y, z));
      u = Math.hypot(sx - px, sy - py) - Math.max(48, (150 / Math.max(1, away)) * (height / (2 * f)));
    }
    const { label } = item;
    const onLabel =
      label.visible && px >= label.left - 8 && px <= label.right + 8 && py >= label.top - 8 && py <= label.bottom + 8;
    if ((u <= 0 || onLabel) && (best === null || u < bestU)) {
      best = item.key;
      bestU = u;
    }
  }
  return best;
}

const RING_SEGMENTS = 56;
const RING_COS = Float64Array.from({ length: RING_SEGMENTS + 1 }, (_, m) => Math.cos((2 * Math.PI * m) / RING_SEGMENTS));
const RING_SIN = Float64Array.from({ length: RING_SEGMENTS + 1 }, (_, m) => Math.sin((2 * Math.PI * m) / RING_SEGMENTS));

/** Positions and colours of every orbit ring: 56 segments each, turned by its plane and set at its centre. */
export function orbitRings(lines: readonly OrbitLine[], palette: CosmoPalette): { positions: Float32Array; colors: Float32Array } {
  const positions = new Float32Array(lines.length * RING_SEGMENTS * 2 * 3);
  const colors = new Float32Array(positions.length);
  const additive = palette.blending === 'additive';
  const ink = linear(additive ? 0xffffff : palette.orbit.ink);
  const bg = linear(palette.bg);
  const inner = additive ? ink.clone().multiplyScalar(palette.orbit.inner) : bg.clone().lerp(ink, palette.orbit.inner);
  const outer = additive ? ink.clone().multiplyScalar(palette.orbit.outer) : bg.clone().lerp(ink, palette.orbit.outer);
  const ring = new Float32Array((RING_SEGMENTS + 1) * 3);
  const p = { x: 0, y: 0, z: 0 };
  let o = 0;
  for (const line of lines) {
    const c = line.radius < 300 ? inner : outer;
    for (let m = 0; m <= RING_SEGMENTS; m++) {
      p.x = RING_COS[m]! * line.radius;
      p.y = 0;
      p.z = RING_SIN[m]! * line.radius;
      rotateByQuat(p, line.plane);
      ring[m * 3] = p.x + line.center.x;
      ring[m * 3 + 1] = p.y + line.center.y;
      ring[m * 3 + 2] = p.z + line.center.z;
    }
    for (let m = 0; m < RING_SEGMENTS; m++) {
      for (let k = 0; k < 6; k++) positions[o + k] = ring[m * 3 + k]!;
      colors[o] = colors[o + 3] = c.r;
      colors[o + 1] = colors[o + 4] = c.g;
      colors[o + 2] = colors[o + 5] = c.b;
      o += 6;
    }
  }
  return { positions, colors };
}

export interface TrailLinkLike {
  a: number;
  b: number;
  score: number;
}

export const TRAIL_SEGMENTS = 8;

const TRAIL_TS = Float64Array.from({ length: TRAIL_SEGMENTS * 2 }, (_, v) => (Math.floor(v / 2) + (v % 2)) / TRAIL_SEGMENTS);

/**
 * The vertex colours of the links' arcs (8 segments each): brightest at mid-arc,
 * tinted from colour a (weakest) to colour b (strongest). They do not change as
 * the bodies move, so they are written once.
 */
export function writeTrailColors(
  links: readonly TrailLinkLike[],
  colorA: number,
  colorB: number,
  low: number,
  high: number,
  palette: CosmoPalette,
  colors: Float32Array,
): void {
  const span = Math.max(1e-6, high - low);
  const additive = palette.blending === 'additive';
  const a = linear(colorA), b = linear(colorB), tint = new Color();
  let o = 0;
  for (const link of links) {
    tint.copy(a).lerp(b, Math.min(1, Math.max(0, (link.score - low) / span)));
    const strength = Math.min(1, Math.max(0.25, (link.score - low + 0.01) / span));
    const tintHex = additive ? 0 : tint.getHex();
    for (const t of TRAIL_TS) {
      const level = (0.75 * Math.sin(Math.PI * t) + 0.25) * strength;
      if (additive) {
        colors[o] = tint.r * level;
        colors[o + 1] = tint.g * level;
        colors[o + 2] = tint.b * level;
      } else {
        const mixed = mixColor(palette.bg, tintHex, level);
        colors[o] = ((mixed >> 16) & 0xff) / 255;
        colors[o + 1] = ((mixed >> 8) & 0xff) / 255;
        colors[o + 2] = (mixed & 0xff) / 255;
      }
      o += 3;
    }
  }
}

const trailCtrl = { x: 0, y: 0, z: 0 };
const trailPoint = { x: 0, y: 0, z: 0 };

/** The arcs of the links from the bodies' current positions, raised by 0.12 of their length at the middle. */
export function writeTrailPositions(links: readonly TrailLinkLike[], bodies: readonly LayoutBody[], positions: Float32Array): void {
  let o = 0;
  for (const link of links) {
    const A = bodies[link.a]!, B = bodies[link.b]!;
    const dist = Math.hypot(B.x - A.x, B.y - A.y, B.z - A.z);
    trailCtrl.x = (A.x + B.x) / 2;
    trailCtrl.y = (A.y + B.y) / 2 + 0.12 * dist;
    trailCtrl.z = (A.z + B.z) / 2;
    for (const t of TRAIL_TS) {
      quadraticBezier(A, trailCtrl, B, t, trailPoint);
      positions[o] = trailPoint.x;
      positions[o + 1] = trailPoint.y;
      positions[o + 2] = trailPoint.z;
      o += 3;
    }
  }
}

const NEBULA_HALF = 1450;
const NEBULA_CELL = 62;
export const NEBULA_CELLS = Math.floor((2 * NEBULA_HALF) / NEBULA_CELL); // 46 per axis
const NEBULA_REACH = 320;
const NEBULA_WEIGHT = { star: 6, planet: 1.6, moon: 0.25 } as const;

/** The nebula's grid: one point per cell at its centre, coloured by the density of bodies around it. */
export function nebulaPoints(bodies: readonly Pick<LayoutBody, 'kind' | 'x' | 'y' | 'z'>[], palette: CosmoPalette) {
  const n = NEBULA_CELLS;
  const density = new Float32Array(n * n * n);
  const reachCells = Math.ceil(NEBULA_REACH / NEBULA_CELL);
  const centre = (i: number) => -NEBULA_HALF + NEBULA_CELL * i + NEBULA_CELL / 2;
  const cellOf = (v: number) => Math.floor((v + NEBULA_HALF) / NEBULA_CELL);
  for (const body of bodies) {
    const weight = NEBULA_WEIGHT[body.kind];
    const cx = cellOf(body.x), cy = cellOf(body.y), cz = cellOf(body.z);
    for (let ix = Math.max(0, cx - reachCells); ix <= Math.min(n - 1, cx + reachCells); ix++) {
      const dx = centre(ix) - body.x;
      for (let iy = Math.max(0, cy - reachCells); iy <= Math.min(n - 1, cy + reachCells); iy++) {
        const dy = centre(iy) - body.y;
        for (let iz = Math.max(0, cz - reachCells); iz <= Math.min(n - 1, cz + reachCells); iz++) {
          const dz = centre(iz) - body.z;
          const d = Math.sqrt(dx * dx + dy * dy + dz * dz);
          if (d <= NEBULA_REACH) density[(ix * n + iy) * n + iz]! += weight * (1 - d / NEBULA_REACH) ** 2;
        }
      }
    }
  }
  let highest = 0;
  for (const v of density) if (v > highest) highest = v;
  if (highest === 0) highest = 1;
  const positions = new Float32Array(density.length * 3);
  const colors = new Float32Array(density.length * 3);
  const additive = palette.blending === 'additive';
  const cold = linear(palette.nebula.cold), warm = linear(palette.nebula.warm), bg = linear(palette.bg);
  const c = new Color();
  for (let ix = 0, cell = 0; ix < n; ix++) {
    for (let iy = 0; iy < n; iy++) {
      for (let iz = 0; iz < n; iz++, cell++) {
        const level = Math.min(1, density[cell]! / highest) ** 0.55;
        c.copy(cold).lerp(warm, level);
        if (additive) c.multiplyScalar(0.1 + 1.35 * level);
        else c.copy(bg).lerp(c, palette.nebula.minMix + level * (palette.nebula.maxMix - palette.nebula.minMix));
        const o = cell * 3;
        positions[o] = centre(ix);
        positions[o + 1] = centre(iy);
        positions[o + 2] = centre(iz);
        colors[o] = c.r;
        colors[o + 1] = c.g;
        colors[o + 2] = c.b;
      }
    }
  }
  return { positions, colors };
}

export const STARFIELD_POINTS = 1400;

/** 1400 far points on a thick shell, drawn from the layout's generator in a fixed order. */
export function starfieldPoints(random: () => number, palette: CosmoPalette) {
  const positions = new Float32Array(STARFIELD_POINTS * 3);
  const colors = new Float32Array(STARFIELD_POINTS * 3);
  const paper = palette.id === 'paper';
  const granuleA = linear(palette.starfield.granuleA), granuleB = linear(palette.starfield.granuleB);
  const c = new Color();
  for (let i = 0; i < STARFIELD_POINTS; i++) {
    const u = 2 * random() - 1;
    const a = 2 * Math.PI * random();
    const R = 3600 + 800 * random();
    const s = Math.sqrt(1 - u * u);
    positions[i * 3] = s * Math.cos(a) * R;
    positions[i * 3 + 1] = u * R;
    positions[i * 3 + 2] = s * Math.sin(a) * R;
    if (paper) c.copy(granuleA).lerp(granuleB, random());
    else {
      const hue = 0.55 + 0.12 * random();
      c.setRGB(0, 0, 0).setHSL(hue, 0.35, 0.35 + 0.3 * random());
      c.multiplyScalar(0.5);
    }
    colors[i * 3] = c.r;
    colors[i * 3 + 1] = c.g;
    colors[i * 3 + 2] = c.b;
  }
  return { positions, colors };
}

/** A body's colour before selection and query: its system's, mixed by kind, depth, hub and isolation. */
export function baseColor(body: CosmosBody, graph: CosmosGraph, palette: CosmoPalette): Color {
  const c = linear(graph.systems[body.system]?.color ?? 0x888888);
  const { moon, shallowPlanet, hub, isolated } = palette.bodyLerps;
  if (body.kind === 'moon') return c.lerp(linear(moon.color), moon.t);
  if (body.kind === 'planet' && body.depth <= 1) c.lerp(linear(shallowPlanet.color), shallowPlanet.t);
  if (body.isHub) c.lerp(linear(hub.color), hub.t);
  if (body.isIsolated) c.lerp(linear(isolated.color), isolated.t);
  return c;
}

/**
 * The drawn colour of a body: the selection colour when selected; else its base
 * colour, scaled (or mixed from the background) by its telescope score while a
 * query is shown, dimmed when it has none.
 */
export function shownColor(
  base: Color | undefined,
  selected: boolean,
  query: { active: boolean; score: number | undefined },
  palette: CosmoPalette,
  out: Color,
): Color {
  if (selected) return out.set(palette.select);
  out.copy(base ?? linear(0x888888));
  if (!query.active) return out;
  const { dim, min, max } = palette.query;
  const level = query.score === undefined ? dim : min + Math.min(1, Math.max(0, (query.score + 1) / 2)) * (max - min);
  if (palette.blending === 'additive') return out.multiplyScalar(level);
  return out.copy(linear(palette.bg)).lerp(base ?? linear(0x888888), level);
}
