import { afterEach, describe, expect, it } from 'vitest';
import { useLangStore } from '../../src/core/i18n';
import { buildCosmosGraph } from '../../src/cosmo/graph';
import type { DiscoveryCluster } from '../../src/cosmo/proposals';
import { cosmosSummaryText, summaryForMap } from '../../src/cosmo/summary';
import { node } from './fixtures';

afterEach(() => useLangStore.setState({ lang: 'en' }));

const nodes = [
  node('r', 'root', null, { title: 'Home' }),
  node('t', 'topic', 'r', { title: 'Stars' }),
  node('a', 'node', 't', { title: 'Alpha', contentJson: { notes: ['n'] } }),
  node('b', 'node', 'r', { title: 'Beta' }),
];
const graph = buildCosmosGraph({
  nodes,
  similar: new Map(),
  metrics: {
    degree: [{ nodeId: 'a', total: 3 }, { nodeId: 'b', total: 3 }, { nodeId: 'r', total: 1 }],
    children: [{ nodeId: 'r', count: 2 }],
    hubs: [{ nodeId: 'b' }],
  },
});
const cluster: DiscoveryCluster = { key: 'a|b|x', memberNodeIds: ['a', 'b', 'x'], meanScore: 0.8765, systems: 2 };

describe('cosmosSummaryText', () => {
  it.each([
    [
      'en',
      [
        'Cosmo structure (summary for the assistant):',
        'Systems (2):',
        '- Home — 2 bodies',
        '- Stars — 3 bodies',
        'Most massive bodies (degree):',
        '- Alpha — degree 3, children 0',
        '- Beta — degree 3, children 0, hub',
        '- Home — degree 1, children 2',
        '- Stars — degree 0, children 0',
        '- n — degree 0, children 0',
        'Discovery galaxies (cross-system related nodes):',
        '- mean similarity 0.88: Alpha, Beta, ?',
      ],
    ],
    [
      'it',
      [
        "Struttura Cosmo (riepilogo per l'assistente):",
        'Sistemi (2):',
        '- Home — 2 corpi',
        '- Stars — 3 corpi',
        'Corpi più massicci (grado):',
        '- Alpha — grado 3, figli 0',
        '- Beta — grado 3, figli 0, hub',
        '- Home — grado 1, figli 2',
        '- Stars — grado 0, figli 0',
        '- n — grado 0, figli 0',
        'Galassie di scoperta (nodi affini cross-sistema):',
        '- similarità media 0.88: Alpha, Beta, ?',
      ],
    ],
  ] as ['it' | 'en', string[]][])('writes the summary in %s', (lang, lines) => {
    useLangStore.setState({ lang });
    expect(cosmosSummaryText(graph, [cluster]).split('\n')).toEqual(lines);
  });

  it('names at most 12 systems, 6 bodies and 4 clusters, and cuts long text', () => {
    const many = [node('root', 'root', null, { title: 'R' })];
    for (let i = 0; i < 20; i++) many.push(node(`t${i}`, 'topic', 'root', { title: `Topic ${i}` }));
    const big = buildCosmosGraph({ nodes: many, similar: new Map() });
    const clusters = Array.from({ length: 6 }, (_, i) => ({ ...cluster, key: `k${i}` }));
    const lines = cosmosSummaryText(big, clusters).split('\n');
    expect(lines.filter((l) => / bodies$/.test(l))).toHaveLength(12);
    expect(lines.filter((l) => / — degree /.test(l))).toHaveLength(6);
    expect(lines.filter((l) => l.startsWith('- mean similarity'))).toHaveLength(4);

    const long = buildCosmosGraph({ nodes: [node('x', 'root', null, { title: 'L'.repeat(5000) })], similar: new Map() });
    const text = cosmosSummaryText(long, []);
    expect(text).toHaveLength(3998);
    expect(text.endsWith('L…')).toBe(true);
  });
});

describe('summaryForMap', () => {
  it.each([
    [{ mapId: 'm1', text: 'T' }, 'm1', 'T'],
    [{ mapId: 'm1', text: 'T' }, 'm2', null],
    [{ mapId: 'm1', text: 'T' }, null, null],
    [null, 'm1', null],
  ])('offers a summary only for its own map (%j, %s)', (summary, mapId, want) => {
    expect(summaryForMap(summary, mapId)).toBe(want);
  });
});
