import { describe, expect, it } from 'vitest';
import { buildCosmosGraph, type CosmosNode } from '../../src/cosmo/graph';
import {
  advanceOrbits,
  layoutCosmos,
  quatFromEulerXYZ,
  rotateByQuat,
  separateCenters,
  targetDistance,
  type Vec3,
} from '../../src/cosmo/layout';
import { hashString, seededRandom } from '../../src/cosmo/random';
import { node, similar } from './fixtures';

const dist = (a: Vec3, b: Vec3) => Math.hypot(a.x - b.x, a.y - b.y, a.z - b.z);

function nearest(points: Vec3[]): number {
  let best = Infinity;
  points.forEach((p, i) => points.slice(i + 1).forEach((q) => (best = Math.min(best, dist(p, q)))));
  return best;
}

function map(systems: number, planetsEach: number, notes = 0): CosmosNode[] {
  const nodes: CosmosNode[] = [];
  for (let s = 0; s < systems; s++) {
    nodes.push(node(`s${s}`, s === 0 ? 'root' : 'topic', s === 0 ? null : 's0'));
    for (let p = 0; p < planetsEach; p++) {
      const notesOf = Array.from({ length: notes }, (_, i) => `note ${i}`);
      nodes.push(node(`s${s}p${p}`, 'node', `s${s}`, { contentJson: { notes: notesOf } }));
    }
  }
  return nodes;
}

describe('layout maths', () => {
  it.each([
    [0, 900],
    [-0.5, 900],
    [Number.NaN, 900],
    [1, 260],
    [2, 260],
    [0.5, 260 + 640 * 0.5 ** 1.35],
  ])('target distance at similarity %d is %d', (s, d) => {
    expect(targetDistance(s)).toBeCloseTo(d, 9);
  });

  it.each([
    // Rx(90°) Ry(90°) x = Rx(-z) = y.
    [Math.PI / 2, Math.PI / 2, 0, [0, 1, 0]],
    // Ry(90°) Rz(90°) x = Ry y = y (the other order would give -z).
    [0, Math.PI / 2, Math.PI / 2, [0, 1, 0]],
    [0, 0, Math.PI / 2, [0, 1, 0]],
    [0, Math.PI / 2, 0, [0, 0, -1]],
  ])('turns the x axis by Euler angles (%d, %d, %d) in the order X, Y, Z', (x, y, z, want) => {
    const v = rotateByQuat({ x: 1, y: 0, z: 0 }, quatFromEulerXYZ(x, y, z));
    expect([v.x, v.y, v.z].map((c) => Math.round(c * 1e9) / 1e9 + 0)).toEqual(want);
  });

  it('separates centres that are too close, leaves far or coinciding ones unscaled, and centres them', () => {
    const close = separateCenters([{ x: 0, y: 0, z: 0 }, { x: 100, y: 0, z: 0 }, { x: 0, y: 300, z: 0 }]);
    expect(nearest(close)).toBeCloseTo(720, 9);
    const far = separateCenters([{ x: 0, y: 0, z: 0 }, { x: 1000, y: 0, z: 0 }]);
    expect(far).toEqual([{ x: -500, y: 0, z: 0 }, { x: 500, y: 0, z: 0 }]);
    const same = separateCenters([{ x: 5, y: 5, z: 5 }, { x: 5, y: 5, z: 5 }]);
    expect(same).toEqual([{ x: 0, y: 0, z: 0 }, { x: 0, y: 0, z: 0 }]);
    const broken = separateCenters([{ x: Number.NaN, y: 0, z: 0 }, { x: 2000, y: 0, z: 0 }]);
    expect(broken).toEqual([{ x: -1000, y: 0, z: 0 }, { x: 1000, y: 0, z: 0 }]);
  });
});

describe('layoutCosmos', () => {
  it('draws 2 + 3 per system, 2 per planet and 5 per moon, and repeats for the same map', () => {
    const graph = buildCosmosGraph({ nodes: map(3, 4, 2), similar: new Map() });
    let draws = 0;
    const base = seededRandom(hashString('map-1'));
    const counted = () => {
      draws += 1;
      return base();
    };
    const first = layoutCosmos(graph, counted);
    const S = graph.systems.length, P = graph.planets.length, M = graph.moons.length;
    expect(draws).toBe(2 * S + 3 * S + 2 * P + 5 * M);
    const again = layoutCosmos(graph, seededRandom(hashString('map-1')));
    expect(again).toEqual(first);
    expect(layoutCosmos(graph, seededRandom(hashString('map-2')))).not.toEqual(first);
  });

  it('puts a single system at the origin and sizes bodies by their figures', () => {
    const nodes = [node('r', 'root'), node('a', 'node', 'r'), node('b', 'node', 'a'), node('c', 'node', 'r')];
    const graph = buildCosmosGraph({
      nodes,
      similar: new Map(),
      metrics: {
        degree: [{ nodeId: 'r', total: 10 }],
        children: [{ nodeId: 'r', count: 6 }],
        betweenness: [{ nodeId: 'a', score: 0.5 }, { nodeId: 'c', score: 9 }],
      },
    });
    const layout = layoutCosmos(graph, seededRandom(1));
    expect(layout.systems[0]!.center).toEqual({ x: 0, y: 0, z: 0 });
    const byNode = (id: string) => layout.bodies[graph.bodies.findIndex((b) => b.id === id)]!;
    expect(byNode('r')).toMatchObject({ kind: 'star', size: 20 * (1 + 0.64), x: 0, y: 0, z: 0, speed: 0, parent: -1 });
    // Planets: a (depth 1, k 0), c (depth 1, k 1), b (depth 2, k 2).
    expect(['a', 'c', 'b'].map((id) => byNode(id).orbitRadius)).toEqual([190, 212, 190 + 90 + 44]);
    expect(byNode('a').size).toBeCloseTo(7.5 * 1.3, 9);
    expect(byNode('c').size).toBeCloseTo(7.5 * 1.8, 9);
    expect(byNode('b').size).toBe(5.2);
    for (const id of ['a', 'b', 'c']) {
      expect(Math.abs(byNode(id).speed)).toBeCloseTo(2.6 / Math.sqrt(byNode(id).orbitRadius), 12);
    }
    expect(layout.orbitLines.map((l) => l.radius)).toEqual([190, 212, 324]);
  });

  it('places systems on the shell at least 720 apart when there is no similarity', () => {
    const graph = buildCosmosGraph({ nodes: map(8, 1), similar: new Map() });
    const centers = layoutCosmos(graph, seededRandom(7)).systems.map((s) => s.center);
    expect(nearest(centers)).toBeCloseTo(720, 6);
    const mean = centers.reduce((m, c) => m + c.x + c.y + c.z, 0);
    expect(Math.abs(mean)).toBeLessThan(1e-6);
  });

  it('draws similar systems closer than dissimilar ones', () => {
    const nodes = map(3, 1);
    const graph = buildCosmosGraph({ nodes, similar: similar([['s0p0', [['s1p0', 1], ['s2p0', -1]]]]) });
    expect(graph.systemSim).toBeDefined();
    const [a, b, c] = layoutCosmos(graph, seededRandom(3)).systems.map((s) => s.center);
    expect(dist(a!, b!)).toBeLessThan(dist(a!, c!) * 0.5);
  });
});

describe('advanceOrbits', () => {
  it('moves moons around the position their parent got in the same call', () => {
    const graph = buildCosmosGraph({ nodes: map(2, 2, 3), similar: new Map() });
    const layout = layoutCosmos(graph, seededRandom(11));
    const before = layout.bodies.map((b) => b.angle);
    advanceOrbits(layout, 0);
    expect(layout.bodies.map((b) => b.angle)).toEqual(before);
    for (const step of [0, 0.5]) {
      advanceOrbits(layout, step);
      for (const i of layout.planets) {
        const p = layout.bodies[i]!;
        expect(dist(p, layout.systems[p.system]!.center)).toBeCloseTo(p.orbitRadius, 6);
      }
      for (const i of layout.moons) {
        const m = layout.bodies[i]!;
        expect(graph.bodies[m.parent]!.nodeId).toBe(graph.bodies[i]!.nodeId);
        expect(dist(m, layout.bodies[m.parent]!)).toBeCloseTo(m.orbitRadius, 6);
      }
    }
    const p = layout.bodies[layout.planets[0]!]!;
    expect(p.angle).toBeCloseTo(before[layout.planets[0]!]! + p.speed * 0.5, 12);
  });

  it('resets a body whose orbit is not a number onto its centre', () => {
    const graph = buildCosmosGraph({ nodes: map(1, 1), similar: new Map() });
    const layout = layoutCosmos(graph, seededRandom(5));
    const planet = layout.bodies[1]!;
    planet.speed = Number.NaN;
    advanceOrbits(layout, 1);
    expect(planet).toMatchObject({ angle: 0, speed: 0, orbitRadius: 0, x: 0, y: 0, z: 0 });
  });
});
