import type { BodyKind, CosmosGraph } from './graph';

export interface Vec3 {
  x: number;
  y: number;
  z: number;
}

/** A rotation as a unit quaternion. */
export interface Quat {
  x: number;
  y: number;
  z: number;
  w: number;
}

export interface LayoutSystem {
  index: number;
  center: Vec3;
  plane: Quat;
}

export interface LayoutBody {
  body: number;
  kind: BodyKind;
  system: number;
  parent: number;
  plane: Quat;
  orbitRadius: number;
  angle: number;
  speed: number;
  size: number;
  x: number;
  y: number;
  z: number;
}

export interface OrbitLine {
  system: number;
  center: Vec3;
  radius: number;
  plane: Quat;
}

export interface CosmosLayout {
  systems: LayoutSystem[];
  bodies: LayoutBody[];
  stars: number[];
  planets: number[];
  moons: number[];
  orbitLines: OrbitLine[];
}

const TAU = Math.PI * 2;
const ORBIT_SPEED = 2.6;
const MOON_SPEED = 2.2;
const MIN_SYSTEM_GAP = 720;
const STRESS_SWEEPS = 500;
const STRESS_FORCE = 0.06;
const SHELL_RADIUS = 700;
const SHELL_SQUEEZE = 0.55;

/** The rotation of Euler angles applied in the order X, Y, Z (matrix Rx Ry Rz). */
export function quatFromEulerXYZ(x: number, y: number, z: number): Quat {
  const c1 = Math.cos(x / 2), c2 = Math.cos(y / 2), c3 = Math.cos(z / 2);
  const s1 = Math.sin(x / 2), s2 = Math.sin(y / 2), s3 = Math.sin(z / 2);
  return {
    x: s1 * c2 * c3 + c1 * s2 * s3,
    y: c1 * s2 * c3 - s1 * c2 * s3,
    z: c1 * c2 * s3 + s1 * s2 * c3,
    w: c1 * c2 * c3 - s1 * s2 * s3,
  };
}

/** Turns `v` by `q` in place. */
export function rotateByQuat(v: Vec3, q: Quat): Vec3 {
  const tx = 2 * (q.y * v.z - q.z * v.y);
  const ty = 2 * (q.z * v.x - q.x * v.z);
  const tz = 2 * (q.x * v.y - q.y * v.x);
  const x = v.x + q.w * tx + q.y * tz - q.z * ty;
  const y = v.y + q.w * ty + q.z * tx - q.x * tz;
  const z = v.z + q.w * tz + q.x * ty - q.y * tx;
  v.x = x;
  v.y = y;
  v.z = z;
  return v;
}

/** Wanted distance between two systems for a similarity: 900 at 0 or below, 260 at 1. */
export function targetDistance(similarity: number): number {
  const s = Number.isFinite(similarity) ? Math.max(0, Math.min(1, similarity)) : 0;
  return 260 + 640 * Math.pow(1 - s, 1.35);
}

export function shellPositions(n: number, random: () => number): Vec3[] {
  const out: Vec3[] = [];
  for (let i = 0; i < n; i++) {
    const u = 2 * random() - 1;
    const a = TAU * random() + (TAU * i) / Math.max(1, n);
    const r = Math.sqrt(1 - u * u);
    out.push({ x: SHELL_RADIUS * r * Math.cos(a), y: SHELL_RADIUS * SHELL_SQUEEZE * u, z: SHELL_RADIUS * r * Math.sin(a) });
  }
  return out;
}

export function stressLayout(sim: readonly (readonly number[])[], random: () => number): Vec3[] {
  const n = sim.length;
  const pos = shellPositions(n, random);
  if (n < 2) return pos;
  for (let k = 0; k < STRESS_SWEEPS; k++) {
    const limit = 6 + 10 * (1 - k / STRESS_SWEEPS);
    for (let l = 0; l < n; l++) {
      const p = pos[l]!;
      let sx = 0, sy = 0, sz = 0;
      for (let c = 0; c < n; c++) {
        if (c === l) continue;
        const q = pos[c]!;
        const dx = q.x - p.x, dy = q.y - p.y, dz = q.z - p.z;
        const len2 = dx * dx + dy * dy + dz * dz;
        if (len2 <= 1e-6) continue;
        const len = Math.sqrt(len2);
        const f = ((len - targetDistance(sim[l]![c]!)) * STRESS_FORCE) / len;
        sx += dx * f;
        sy += dy * f;
        sz += dz * f;
      }
      const step = Math.sqrt(sx * sx + sy * sy + sz * sz);
      if (step > limit) {
        const s = limit / step;
        sx *= s;
        sy *= s;
        sz *= s;
      }
      p.x += sx;
      p.y += sy;
      p.z += sz;
    }
  }
  return pos;
}

function finiteOrOrigin(v: Vec3): void {
  if (!Number.isFinite(v.x) || !Number.isFinite(v.y) || !Number.isFinite(v.z)) {
    v.x = 0;
    v.y = 0;
    v.z = 0;
  }
}

/** Spreads centres that are too close to 720 apart (about the origin), then centres them on their mean. */
export function separateCenters(centers: Vec3[]): Vec3[] {
  centers.forEach(finiteOrOrigin);
  let nearest = Infinity;
  for (let i = 0; i < centers.length; i++) {
    for (let j = i + 1; j < centers.length; j++) {
      const a = centers[i]!, b = centers[j]!;
      nearest = Math.min(nearest, Math.hypot(a.x - b.x, a.y - b.y, a.z - b.z));
    }
  }
  if (Number.isFinite(nearest) && nearest > 0.001 && nearest < MIN_SYSTEM_GAP) {
    const s = MIN_SYSTEM_GAP / nearest;
    for (const c of centers) {
      c.x *= s;
      c.y *= s;
      c.z *= s;
    }
  }
  if (centers.length > 0) {
    let mx = 0, my = 0, mz = 0;
    for (const c of centers) {
      mx += c.x;
      my += c.y;
      mz += c.z;
    }
    mx /= centers.length;
    my /= centers.length;
    mz /= centers.length;
    for (const c of centers) {
      c.x -= mx;
      c.y -= my;
      c.z -= mz;
    }
  }
  centers.forEach(finiteOrOrigin);
  return centers;
}

const copyQuat = (q: Quat): Quat => ({ x: q.x, y: q.y, z: q.z, w: q.w });
const copyVec = (v: Vec3): Vec3 => ({ x: v.x, y: v.y, z: v.z });
const direction = (random: () => number) => (random() > 0.5 ? 1 : -1);

/** Places a cosmos graph; planets and moons get their positions from the first `advanceOrbits`. */
export function layoutCosmos(graph: CosmosGraph, random: () => number): CosmosLayout {
  const n = graph.systems.length;
  const centers = separateCenters(graph.systemSim ? stressLayout(graph.systemSim, random) : shellPositions(n, random));
  const systems: LayoutSystem[] = centers.map((center, index) => {
    const x = (random() - 0.5) * 0.5;
    const y = random() * TAU;
    const z = (random() - 0.5) * 0.35;
    return { index, center, plane: quatFromEulerXYZ(x, y, z) };
  });
  const systemOf = (index: number) => systems[index] ?? systems[0]!;

  const bodies: LayoutBody[] = new Array(graph.bodies.length);
  const orbitLines: OrbitLine[] = [];

  for (const index of graph.stars) {
    const body = graph.bodies[index]!;
    const system = systemOf(body.system);
    const mass = Math.max(0, body.degreeTotal + body.childCount);
    bodies[index] = {
      body: index,
      kind: 'star',
      system: body.system,
      parent: -1,
      plane: copyQuat(system.plane),
      orbitRadius: 0,
      angle: 0,
      speed: 0,
      size: 20 * (1 + Math.min(1.4, 0.16 * Math.sqrt(mass))),
      ...copyVec(system.center),
    };
  }

  let k = 0;
  for (const index of graph.planets) {
    const body = graph.bodies[index]!;
    const system = systemOf(body.system);
    const radius = 190 + (body.depth - 1) * 90 + k * 22;
    k += 1;
    const angle = random() * TAU;
    const speed = (direction(random) * ORBIT_SPEED) / Math.sqrt(radius);
    bodies[index] = {
      body: index,
      kind: 'planet',
      system: body.system,
      parent: -1,
      plane: copyQuat(system.plane),
      orbitRadius: radius,
      angle,
      speed,
      size: (body.depth <= 1 ? 7.5 : 5.2) * (1 + Math.min(0.8, 0.6 * body.betweenness)),
      x: 0,
      y: 0,
      z: 0,
    };
    orbitLines.push({ system: body.system, center: system.center, radius, plane: system.plane });
  }

  const hostOf = new Map<string, number>();
  for (const index of [...graph.stars, ...graph.planets].sort((a, b) => a - b)) {
    const nodeId = graph.bodies[index]!.nodeId;
    if (!hostOf.has(nodeId)) hostOf.set(nodeId, index);
  }
  graph.moons.forEach((index, j) => {
    const body = graph.bodies[index]!;
    const radius = 13 + (j % 8) * 6;
    const ex = (random() - 0.5) * 1.6;
    const ey = random() * TAU;
    const ez = (random() - 0.5) * 1.6;
    const angle = random() * TAU;
    const speed = (direction(random) * ORBIT_SPEED * MOON_SPEED) / Math.sqrt(radius);
    bodies[index] = {
      body: index,
      kind: 'moon',
      system: body.system,
      parent: hostOf.get(body.nodeId) ?? -1,
      plane: quatFromEulerXYZ(ex, ey, ez),
      orbitRadius: radius,
      angle,
      speed,
      size: 2.6,
      x: 0,
      y: 0,
      z: 0,
    };
  });

  return {
    systems,
    bodies,
    stars: [...graph.stars],
    planets: [...graph.planets],
    moons: [...graph.moons],
    orbitLines,
  };
}

const scratch: Vec3 = { x: 0, y: 0, z: 0 };

/** Moves every planet and moon `dt` seconds along its orbit, in place, allocating nothing. */
export function advanceOrbits(layout: CosmosLayout, dt: number): void {
  const { bodies, systems } = layout;
  for (let i = 0; i < bodies.length; i++) {
    const b = bodies[i]!;
    if (b.kind === 'star') continue;
    if (!Number.isFinite(b.angle) || !Number.isFinite(b.speed) || !Number.isFinite(b.orbitRadius)) {
      b.angle = 0;
      b.speed = 0;
      b.orbitRadius = 0;
    }
    b.angle += b.speed * dt;
    let cx: number, cy: number, cz: number;
    const parent = b.kind === 'moon' && b.parent >= 0 ? bodies[b.parent] : undefined;
    if (parent) {
      cx = parent.x;
      cy = parent.y;
      cz = parent.z;
    } else {
      const c = (systems[b.system] ?? systems[0])?.center;
      cx = c?.x ?? 0;
      cy = c?.y ?? 0;
      cz = c?.z ?? 0;
    }
    scratch.x = Math.cos(b.angle) * b.orbitRadius;
    scratch.y = 0;
    scratch.z = Math.sin(b.angle) * b.orbitRadius;
    rotateByQuat(scratch, b.plane);
    b.x = cx + scratch.x;
    b.y = cy + scratch.y;
    b.z = cz + scratch.z;
  }
}
