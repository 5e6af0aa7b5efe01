import { describe, expect, it } from 'vitest';
import { buildCosmosGraph } from '../../src/cosmo/graph';
import { discoveryClusters, distinctPairs, linkProposals } from '../../src/cosmo/proposals';
import { node, similar } from './fixtures';

// Two systems: a, b, e under r; c, d, f under t.
const nodes = [
  node('r', 'root'),
  node('t', 'topic', 'r'),
  node('a', 'node', 'r'),
  node('b', 'node', 'r'),
  node('e', 'node', 'r'),
  node('c', 'node', 't', { title: '' }),
  node('d', 'node', 't'),
  node('f', 'node', 't'),
];

describe('linkProposals', () => {
  const graph = buildCosmosGraph({
    nodes,
    similar: similar([['a', [['b', 0.9], ['c', 0.8], ['e', 0.7], ['d', 0.6]]]]),
  });

  it('takes the three best pairs by score and lists cross-system ones first', () => {
    expect(linkProposals(graph, [])).toEqual([
      { key: 'a|c', aId: 'a', bId: 'c', aTitle: 'T a', bTitle: 'c', score: 0.8, crossSystem: true },
      { key: 'a|b', aId: 'a', bId: 'b', aTitle: 'T a', bTitle: 'T b', score: 0.9, crossSystem: false },
      { key: 'a|e', aId: 'a', bId: 'e', aTitle: 'T a', bTitle: 'T e', score: 0.7, crossSystem: false },
    ]);
  });

  it('never proposes a pair already connected, in either direction', () => {
    const keys = (c: { sourceId: string; targetId: string }[]) => linkProposals(graph, c).map((p) => p.key);
    expect(keys([{ sourceId: 'c', targetId: 'a' }])).toEqual(['a|d', 'a|b', 'a|e']);
    expect(keys([{ sourceId: 'a', targetId: 'b' }, { sourceId: 'e', targetId: 'a' }])).toEqual(['a|c', 'a|d']);
  });

  it('proposes nothing for a map without nodes', () => {
    const empty = buildCosmosGraph({ nodes: [], similar: new Map() });
    expect(linkProposals(empty, [])).toEqual([]);
    expect(discoveryClusters(empty)).toEqual([]);
  });
});

describe('discoveryClusters', () => {
  it('finds strongly similar groups spanning systems, best mean first, then larger', () => {
    const graph = buildCosmosGraph({
      nodes,
      similar: similar([
        // a-c-d: mean 0.9 over two systems.
        ['c', [['a', 0.9], ['d', 0.9]]],
        // b-e-f: mean 0.8 over two systems.
        ['f', [['b', 0.8], ['e', 0.8]]],
        ['e', [['b', 0.8]]],
        // A weak pair sets the lowest score: threshold 0 + 0.72 x 0.9 = 0.648.
        ['a', [['t', 0]]],
      ]),
    });
    const clusters = discoveryClusters(graph);
    expect(clusters).toEqual([
      { key: 'a|c|d', memberNodeIds: ['a', 'c', 'd'], meanScore: 0.9, systems: 2 },
      // The search pops the last pushed neighbour first: b, then e, then f.
      { key: 'b|e|f', memberNodeIds: ['b', 'e', 'f'], meanScore: 0.8000000000000002, systems: 2 },
    ]);
    expect(discoveryClusters(graph, 1).map((c) => c.key)).toEqual(['a|c|d']);
  });

  it.each([
    ['all scores equal', [['a', [['b', 0.5], ['c', 0.5], ['d', 0.5]]]]],
    ['a strong group inside one system', [['a', [['b', 0.9], ['e', 0.9], ['c', 0.1]]]]],
    ['a strong group of two', [['a', [['c', 0.9], ['d', 0.1]]]]],
  ] as [string, [string, [string, number][]][]][])('finds none for %s', (_, entries) => {
    expect(discoveryClusters(buildCosmosGraph({ nodes, similar: similar(entries) }))).toEqual([]);
  });
});

describe('distinctPairs', () => {
  it('draws a pair once whichever way it runs', () => {
    expect(
      distinctPairs([
        { aId: 'a', bId: 'b', n: 1 },
        { aId: 'b', bId: 'a', n: 2 },
        { aId: 'a', bId: 'c', n: 3 },
        { aId: 'a', bId: 'b', n: 4 },
      ]).map((p) => p.n),
    ).toEqual([1, 3]);
  });
});
