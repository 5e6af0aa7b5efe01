import { describe, expect, it } from 'vitest';
import { buildCosmosGraph, DEFAULT_SYSTEM_COLORS } from '../../src/cosmo/graph';
import { node, similar } from './fixtures';

const none = new Map();

describe('buildCosmosGraph', () => {
  it('builds nothing from a map without nodes', () => {
    const g = buildCosmosGraph({ nodes: [], similar: none });
    expect(g).toEqual({ systems: [], bodies: [], stars: [], planets: [], moons: [], simPairs: [] });
  });

  it('orders stars, then planets by system of first appearance, depth and age, then moons', () => {
    const root = node('r', 'root');
    const topic = node('t', 'topic', 'r');
    const a = node('a', 'node', 't');
    const b = node('b', 'node', 'r', { contentJson: { notes: 'only one ' } });
    const a1 = node('a1', 'node', 'a');
    const c = node('c', 'node', 'r');
    // Handed over out of order: the graph sorts by creation time.
    const g = buildCosmosGraph({
      nodes: [c, a1, b, a, topic, root],
      similar: none,
      metrics: {
        degree: [{ nodeId: 'r', total: 4 }],
        children: [{ nodeId: 'r', count: 3 }],
        betweenness: [{ nodeId: 'a', score: 0.5 }],
        hubs: [{ nodeId: 'a' }],
        isolated: ['c'],
      },
    });
    expect(g.systems).toEqual([
      { id: 'r', title: 'T r', color: DEFAULT_SYSTEM_COLORS[0] },
      { id: 't', title: 'T t', color: DEFAULT_SYSTEM_COLORS[1] },
    ]);
    expect(g.bodies.map((x) => [x.id, x.kind, x.system, x.depth])).toEqual([
      ['r', 'star', 0, 0],
      ['t', 'star', 1, 0],
      ['a', 'planet', 1, 1],
      ['a1', 'planet', 1, 2],
      ['b', 'planet', 0, 1],
      ['c', 'planet', 0, 1],
      ['b#nota-0', 'moon', 0, 2],
    ]);
    expect([g.stars, g.planets, g.moons]).toEqual([[0, 1], [2, 3, 4, 5], [6]]);
    expect(g.bodies[6]).toMatchObject({ nodeId: 'b', title: 'only one', notes: [] });
    expect(g.bodies[0]).toMatchObject({ degreeTotal: 4, childCount: 3, isHub: false });
    expect(g.bodies[2]).toMatchObject({ betweenness: 0.5, isHub: true, isIsolated: false, degreeTotal: 0 });
    expect(g.bodies[5]!.isIsolated).toBe(true);
  });

  it('makes the oldest node both star and planet when the map has no root or topic', () => {
    const first = node('x', 'node', null, { contentJson: { notes: ['n'] } });
    const child = node('y', 'node', 'x');
    const g = buildCosmosGraph({ nodes: [child, first], similar: none });
    expect(g.systems.map((s) => s.id)).toEqual(['x']);
    expect(g.bodies.map((b) => [b.id, b.kind, b.depth])).toEqual([
      ['x', 'star', 0],
      ['x', 'planet', 1],
      ['y', 'planet', 1],
      ['x#nota-0', 'moon', 1],
      ['x#nota-0', 'moon', 2],
    ]);
  });

  it('puts a planet whose parent chain breaks into system 0 with the depth counted so far', () => {
    const chain = [node('r0', 'root'), node('r1', 'root')];
    // 65 links up from "deep" without ever reaching a system node.
    for (let i = 0; i <= 65; i++) chain.push(node(`l${i}`, 'node', i === 65 ? null : `l${i + 1}`));
    chain.push(node('orphan', 'node', 'gone'), node('cyc1', 'node', 'cyc2'), node('cyc2', 'node', 'cyc1'));
    chain.push(node('ok', 'node', 'r1'));
    const g = buildCosmosGraph({ nodes: chain, similar: none });
    const at = (id: string) => g.bodies.find((b) => b.id === id)!;
    expect([at('l0').system, at('l0').depth]).toEqual([0, 65]);
    expect([at('orphan').system, at('orphan').depth]).toEqual([0, 1]);
    expect([at('cyc1').system, at('cyc1').depth]).toEqual([0, 2]);
    expect([at('ok').system, at('ok').depth]).toEqual([1, 1]);
  });

  it('reads note texts as moons', () => {
    const long = 'x'.repeat(70);
    const g = buildCosmosGraph({
      nodes: [
        node('r', 'root'),
        node('m', 'node', 'r', { contentJson: { notes: [' ', 'a', 7, 'b'] } }),
        node('many', 'node', 'r', { contentJson: { notes: Array.from({ length: 20 }, (_, i) => `n${i}`) } }),
        node('cut', 'node', 'r', { contentJson: { notes: [long, 'y'.repeat(64)] } }),
        node('blank', 'node', 'r', { contentJson: { notes: '   ' } }),
        node('bare', 'node', 'r', { contentJson: undefined }),
      ],
      similar: none,
    });
    const moons = g.moons.map((i) => g.bodies[i]!);
    expect(moons.filter((m) => m.nodeId === 'm').map((m) => [m.id, m.title])).toEqual([
      ['m#nota-0', 'a'],
      ['m#nota-1', 'b'],
    ]);
    expect(moons.filter((m) => m.nodeId === 'many')).toHaveLength(12);
    expect(moons.filter((m) => m.nodeId === 'cut').map((m) => m.title)).toEqual([`${'x'.repeat(61)}…`, 'y'.repeat(64)]);
    expect(moons.some((m) => m.nodeId === 'blank' || m.nodeId === 'bare')).toBe(false);
  });

  it('lists each similar pair once with its highest clamped score, best first', () => {
    const nodes = [node('r', 'root'), node('a', 'node', 'r'), node('b', 'node', 'r'), node('c', 'node', 'r')];
    const g = buildCosmosGraph({
      nodes,
      similar: similar([
        ['b', [['a', 0.4], ['b', 0.99], ['elsewhere', 0.98], ['c', Number.NaN]]],
        ['a', [['b', 0.6], ['c', 3]]],
        ['elsewhere', [['a', 0.97]]],
        ['c', [['r', -5]]],
      ]),
    });
    expect(g.simPairs).toEqual([
      { a: 'a', b: 'c', score: 1 },
      { a: 'a', b: 'b', score: 0.6 },
      { a: 'b', b: 'c', score: 0 },
      { a: 'c', b: 'r', score: -1 },
    ]);
    // A single system has no system similarity.
    expect(g.systemSim).toBeUndefined();
  });

  it('averages cross-system planet pairs into the system matrix, leaving star pairs out', () => {
    const nodes = [
      node('r', 'root'),
      node('t', 'topic', 'r'),
      node('u', 'topic', 'r'),
      node('a', 'node', 'r'),
      node('b', 'node', 't'),
      node('c', 'node', 't'),
    ];
    const g = buildCosmosGraph({
      nodes,
      similar: similar([['a', [['b', 0.8], ['c', 0.4], ['t', 0.9], ['u', 0.9]]]]),
    });
    expect(g.systemSim).toEqual([
      [1, 0.6000000000000001, 0],
      [0.6000000000000001, 1, 0],
      [0, 0, 1],
    ]);
    expect(buildCosmosGraph({ nodes, similar: similar([['a', []]]) }).systemSim).toBeUndefined();
  });

  it('cycles the given system colours', () => {
    const nodes = [node('r', 'root'), node('t', 'topic'), node('u', 'topic')];
    const g = buildCosmosGraph({ nodes, similar: none }, { systemColors: [1, 2] });
    expect(g.systems.map((s) => s.color)).toEqual([1, 2, 1]);
  });
});
