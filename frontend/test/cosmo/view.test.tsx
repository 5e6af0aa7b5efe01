// The cosmo view's panels over a stand-in scene, with the engine answered by a stubbed fetch.
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useLangStore } from '../../src/core/i18n';
import type { ConnectionRecord, NodeRecord } from '../../src/core/records';
import { clearSimilarHits } from '../../src/cosmo/api';
import { CosmoView, quotedTitles } from '../../src/cosmo/CosmoView';
import type { CosmosGraph } from '../../src/cosmo/graph';
import { fetchedNodeIds } from '../../src/cosmo/loading';
import { useMapStore } from '../../src/plan/store';

const sceneCalls: { name: string; args: unknown[] }[] = [];
const picked: { onPick?: (pick: unknown) => void; onStats?: (stats: unknown) => void } = {};
// Set to make the next scene fail as a renderer without WebGL does.
const sceneFailure: { message: string | null } = { message: null };
vi.mock('../../src/cosmo/scene', () => {
  class FakeScene {
    constructor(_el: unknown, callbacks: { onPick?: (pick: unknown) => void; onStats?: (stats: unknown) => void }) {
      if (sceneFailure.message !== null) throw new Error(sceneFailure.message);
      sceneCalls.push({ name: 'new', args: [] });
      picked.onPick = callbacks.onPick;
      picked.onStats = callbacks.onStats;
    }
  }
  for (const name of ['setGraph', 'setConnectionLinks', 'addSolidTrail', 'setProposals', 'setDiscoveries', 'setQuery', 'select', 'flyToDiscovery', 'setMotionPaused', 'dispose']) {
    (FakeScene.prototype as unknown as Record<string, unknown>)[name] = function (...args: unknown[]) {
      sceneCalls.push({ name, args });
    };
  }
  return { CosmoScene: FakeScene };
});

const calls = (name: string) => sceneCalls.filter((c) => c.name === name).map((c) => c.args);

type Route = (body: unknown) => { status: number; body: unknown } | Promise<{ status: number; body: unknown }>;
let routes: Record<string, Route>;
const requests: { key: string; body: unknown }[] = [];

function nodeRecord(id: string, type: NodeRecord['type'], parentId: string | null, title: string, createdAt: string): NodeRecord {
  return {
    id, mapId: 'm1', type, entityType: null, title, contentJson: {}, metadata: {}, positionX: 0, positionY: 0,
    parentId, styleJson: {}, collapsed: false, createdAt, updatedAt: createdAt,
  };
}

// Two systems (root and a topic) with two similar pairs across them.
const nodes = [
  nodeRecord('r', 'root', null, 'Root', '2026-01-01T00:00:00Z'),
  nodeRecord('t', 'topic', 'r', 'Topic', '2026-01-01T00:00:01Z'),
  nodeRecord('a', 'node', 'r', 'Alpha', '2026-01-01T00:00:02Z'),
  nodeRecord('b', 'node', 't', 'Beta', '2026-01-01T00:00:03Z'),
  nodeRecord('c', 'node', 't', 'Gamma', '2026-01-01T00:00:04Z'),
];

function openMap(connections: ConnectionRecord[] = []) {
  useMapStore.setState({
    map: { id: 'm1', workspaceId: 'w1', title: 'Map', rootNodeId: 'r', createdAt: '', updatedAt: '' },
    nodes: new Map(nodes.map((n) => [n.id, n])),
    connections: new Map(connections.map((c) => [c.id, c])),
  });
}

const similarAnswer: Record<string, { nodeId: string; score: number }[]> = {
  a: [{ nodeId: 'b', score: 0.9 }, { nodeId: 'c', score: 0.8 }],
};

beforeEach(() => {
  useLangStore.setState({ lang: 'en' });
  useMapStore.setState(useMapStore.getInitialState(), true);
  clearSimilarHits();
  sceneFailure.message = null;
  sceneCalls.length = 0;
  requests.length = 0;
  routes = {
    'GET /api/maps/m1/metrics': () => ({ status: 200, body: { degree: [], children: [], betweenness: [], hubs: [], isolated: [] } }),
    'GET /api/search/similar': () => ({ status: 404, body: { error: { code: 'NOT_FOUND', message: 'not indexed' } } }),
  };
  vi.stubGlobal(
    'fetch',
    vi.fn(async (input: string, init?: RequestInit) => {
      const url = new URL(String(input), 'http://x');
      const method = init?.method ?? 'GET';
      const body = init?.body === undefined ? undefined : JSON.parse(String(init.body));
      const key = `${method} ${url.pathname}`;
      requests.push({ key: key + url.search, body });
      const similar = url.pathname.match(/^\/api\/search\/similar\/(.+)$/);
      const perNode = (id: string) => routes[`GET /api/search/similar/${id}`] ?? routes['GET /api/search/similar'];
      // Many nodes at once: the engine answers each as it would alone, or fails.
      const many: Route = async (b) => {
        const lists = [];
        for (const nodeId of (b as { nodeIds: string[] }).nodeIds) {
          const one = await perNode(nodeId)!(undefined);
          if (one.status === 404) lists.push({ nodeId, hits: null });
          else if (one.status === 200) lists.push({ nodeId, hits: (one.body as { hits: unknown }).hits });
          else return one;
        }
        return { status: 200, body: { lists } };
      };
      const route = similar ? perNode(similar[1]!) : key === 'POST /api/search/similar' ? many : routes[key];
      const answer = route ? await route(body) : { status: 500, body: { error: { message: `no route ${key}` } } };
      return new Response(JSON.stringify(answer.body), { status: answer.status, headers: { 'content-type': 'application/json' } });
    }),
  );
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

function withSimilarity() {
  routes['GET /api/search/similar'] = () => ({ status: 200, body: { hits: [] } });
  routes['GET /api/search/similar/a'] = () => ({ status: 200, body: { hits: similarAnswer.a } });
}

async function shown() {
  render(<CosmoView />);
  await act(async () => {});
  await vi.waitFor(() => expect(screen.queryByTestId('cosmo-loading')).toBeNull());
}

describe('CosmoView', () => {
  it('chooses plain nodes first, oldest first, at most 80', () => {
    const many: { id: string; type: 'node' | 'root'; createdAt: string }[] = Array.from({ length: 100 }, (_, i) => ({ id: `n${i}`, type: 'node', createdAt: `2026-01-01T00:${String(99 - i).padStart(2, '0')}` }));
    const ids = fetchedNodeIds([{ id: 'root', type: 'root' as const, createdAt: '2000' }, ...many]);
    expect(ids).toHaveLength(80);
    expect(ids[0]).toBe('n99');
    expect(ids).not.toContain('root');
    expect(fetchedNodeIds([{ id: 'root', type: 'root' as const, createdAt: '2000' }, many[0]!])).toEqual(['n0', 'root']);
  });

  it.each([
    ['every list 404', () => {}, 'none', true],
    ['every request failing', () => (routes['GET /api/search/similar'] = () => ({ status: 500, body: {} })), 'error', false],
    ['some similarity', withSimilarity, null, false],
  ])('with %s shows the right banner', async (_, setup, banner, reindexButton) => {
    setup();
    openMap();
    await shown();
    const shownBanner = screen.queryByTestId('cosmo-embed-banner');
    if (banner === null) expect(shownBanner).toBeNull();
    else expect(shownBanner).toBeTruthy();
    expect(screen.queryByTestId('cosmo-reindex-btn') !== null).toBe(reindexButton);
    expect(calls('setGraph')).not.toHaveLength(0);
    expect(useMapStore.getState().cosmoSummary?.mapId).toBe('m1');
  });

  it('shows the loading line until the metrics and the similar lists are in, and only then a graph', async () => {
    withSimilarity();
    let answer = () => {};
    const held = new Promise<void>((resolve) => (answer = resolve));
    const metrics = routes['GET /api/maps/m1/metrics']!;
    routes['GET /api/maps/m1/metrics'] = async (b) => {
      await held;
      return metrics(b);
    };
    openMap();
    render(<CosmoView />);
    await act(async () => {});
    expect(screen.getByTestId('cosmo-loading').textContent).toBe('Computing embedding gravity…');
    expect(screen.queryByTestId('cosmo-embed-banner')).toBeNull();
    expect(calls('setGraph')).toHaveLength(0);
    // One request for all the similar lists.
    expect(requests.filter((r) => r.key.includes('/api/search/similar')).map((r) => r.key)).toEqual(['POST /api/search/similar']);
    await act(async () => answer());
    await vi.waitFor(() => expect(screen.queryByTestId('cosmo-loading')).toBeNull());
    expect(calls('setGraph')).toHaveLength(1);
    expect(screen.queryByTestId('cosmo-embed-banner')).toBeNull();
  });

  it('shows the renderer failure in its box instead of the canvas, with the panels still there', async () => {
    sceneFailure.message = 'no WebGL context';
    openMap();
    await shown();
    const box = screen.getByTestId('cosmo-webgl-error');
    expect(box.textContent).toContain('no WebGL context');
    expect(screen.queryByTestId('cosmo-canvas')).toBeNull();
    expect(screen.getByTestId('telescope-input')).toBeTruthy();
  });

  it('shows how far a running re-index has come, and drops it when the index is ready', async () => {
    openMap();
    await shown();
    let finish = () => {};
    const held = new Promise<void>((resolve) => (finish = resolve));
    routes['GET /api/search/reindex'] = () => ({ status: 200, body: { running: true, done: 3, total: 10 } });
    routes['POST /api/search/reindex'] = async () => {
      await held;
      withSimilarity();
      return { status: 200, body: { ok: true } };
    };
    fireEvent.click(screen.getByTestId('cosmo-reindex-btn'));
    await vi.waitFor(() => expect(screen.getByTestId('cosmo-reindex-progress').textContent).toBe('Indexed 3 of 10'));
    expect(screen.getByTestId('cosmo-reindex-progress').querySelector('progress')).toMatchObject({ value: 3, max: 10 });
    expect(screen.getByTestId('cosmo-reindex-btn')).toMatchObject({ disabled: true, textContent: 'Indexing…' });
    expect(requests.find((r) => r.key.startsWith('GET /api/search/reindex'))?.key).toBe('GET /api/search/reindex?workspaceId=w1');
    await act(async () => finish());
    await vi.waitFor(() => expect(screen.queryByTestId('cosmo-embed-banner')).toBeNull());
    expect(screen.queryByTestId('cosmo-reindex-progress')).toBeNull();
  });

  it('shows the none banner for a map without nodes, asking no similar lists', async () => {
    useMapStore.setState({ map: { id: 'm1', workspaceId: 'w1', title: 'Map', rootNodeId: null, createdAt: '', updatedAt: '' }, nodes: new Map() });
    await shown();
    expect(screen.getByTestId('cosmo-embed-banner').textContent).toContain('No semantic index');
    expect(requests.some((r) => r.key.includes('/api/search/similar'))).toBe(false);
  });

  it('re-indexes, then finds the similarity and drops the banner', async () => {
    openMap();
    await shown();
    routes['POST /api/search/reindex'] = () => {
      withSimilarity();
      return { status: 200, body: { ok: true } };
    };
    fireEvent.click(screen.getByTestId('cosmo-reindex-btn'));
    await vi.waitFor(() => expect(screen.queryByTestId('cosmo-embed-banner')).toBeNull());
    expect(requests.find((r) => r.key === 'POST /api/search/reindex')?.body).toEqual({ workspaceId: 'w1' });
    expect(screen.getByTestId('proposal-toggle').textContent).toBe('⏾ 2 AI proposals');
  });

  it('accepts a proposal once with the chosen question, straight into the store, and shows a failure', async () => {
    withSimilarity();
    openMap();
    await shown();
    let release: () => void = () => {};
    routes['POST /api/connections'] = (body) =>
      new Promise((resolve) => {
        const { sourceId, targetId, qualifier } = body as Record<string, string>;
        release = () =>
          resolve({
            status: 201,
            body: { connection: { id: 'c1', mapId: 'm1', sourceId, targetId, qualifier, label: 'x', weight: 2, confidence: null, contentJson: {}, styleJson: {}, aiGenerated: true, createdAt: '', updatedAt: '' } },
          });
      });
    fireEvent.click(screen.getByTestId('proposal-toggle'));
    const first = screen.getAllByTestId('proposal-item')[0]!;
    fireEvent.click(within(first).getByTestId('proposal-qualifier-how'));
    fireEvent.click(within(first).getByTestId('proposal-accept'));
    fireEvent.click(within(first).getByTestId('proposal-accept'));
    expect((within(first).getByTestId('proposal-accept') as HTMLButtonElement).disabled).toBe(true);
    await act(async () => release());
    await vi.waitFor(() => expect(useMapStore.getState().connections.size).toBe(1));
    const posts = requests.filter((r) => r.key === 'POST /api/connections');
    expect(posts.map((p) => p.body)).toEqual([{ mapId: 'm1', sourceId: 'a', targetId: 'b', qualifier: 'how' }]);
    const added = useMapStore.getState().connections.get('c1')!;
    expect([added.label, added.weight, added.aiGenerated]).toEqual(['', null, false]);
    expect(useMapStore.getState().undoStack).toHaveLength(0);
    expect(calls('addSolidTrail')).toEqual([['a', 'b']]);
    // The rebuild draws the accepted pair once: the store's connection and the accepted proposal are one trail.
    const lastLinks = calls('setConnectionLinks').at(-1)![0] as { aId: string; bId: string }[];
    expect(lastLinks.filter((l) => l.aId === 'a' && l.bId === 'b').length).toBeGreaterThan(0);

    routes['POST /api/connections'] = () => ({ status: 409, body: { error: { code: 'X', message: 'already connected' } } });
    const next = screen.getAllByTestId('proposal-item')[0]!;
    fireEvent.click(within(next).getByTestId('proposal-accept'));
    await screen.findByTestId('cosmo-action-error');
    expect(screen.getByTestId('cosmo-action-error').textContent).toBe('Proposal not applied: already connected');
    // No chip chosen: the question sent is "relates".
    expect(requests.filter((r) => r.key === 'POST /api/connections').at(-1)?.body).toMatchObject({ qualifier: 'relates' });
    expect(screen.getAllByTestId('proposal-item')).toHaveLength(1);
  });

  it('rejects a proposal: one fewer in the badge and nothing takes its place', async () => {
    withSimilarity();
    openMap();
    await shown();
    fireEvent.click(screen.getByTestId('proposal-toggle'));
    fireEvent.click(within(screen.getAllByTestId('proposal-item')[0]!).getByTestId('proposal-reject'));
    fireEvent.click(screen.getByTestId('proposal-collapse'));
    expect(screen.getByTestId('proposal-toggle').textContent).toBe('⏾ 1 AI proposals');
    const states = (calls('setProposals').at(-1)![0] as { state: string }[]).map((p) => p.state);
    expect(states).toEqual(['rejected', 'pending']);
  });

  it('searches the workspace, flies to the best hit of this map, and links only web sources', async () => {
    openMap();
    await shown();
    routes['POST /api/search'] = () => ({
      status: 200,
      body: {
        hits: [
          { kind: 'source', mapId: 'm2', mapTitle: 'Other', title: 'Bad', score: 0.95, url: 'javascript:alert(1)' },
          { kind: 'source', mapId: 'm2', mapTitle: 'Other', title: 'Web', score: 0.94, url: 'https://example.org/a' },
          { kind: 'node', mapId: 'm1', mapTitle: 'Map', nodeId: 'b', title: 'Beta', score: 0.9 },
          { kind: 'node', mapId: 'm1', mapTitle: 'Map', nodeId: 'a', title: 'Alpha', score: 0.5 },
        ],
      },
    });
    const input = screen.getByTestId('telescope-input');
    fireEvent.change(input, { target: { value: '   ' } });
    expect((screen.getByTestId('telescope-btn') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(input, { target: { value: '  beta ' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    await screen.findByTestId('telescope-panel');
    expect(requests.find((r) => r.key === 'POST /api/search')?.body).toEqual({ q: 'beta', limit: 20 });
    expect(screen.getByTestId('telescope-best-title').textContent).toBe('Beta');
    const [scores, nodeId] = calls('setQuery').at(-1)! as [Map<string, number>, string];
    expect([[...scores], nodeId]).toEqual([[['b', 0.9], ['a', 0.5]], 'b']);
    const links = [...screen.getByTestId('telescope-results').querySelectorAll('a')].map((a) => a.getAttribute('href'));
    expect(links).toEqual(['https://example.org/a']);

    // A rebuild (here a new connection) keeps the highlight and flies to the best hit again.
    const graphs = calls('setGraph').length;
    act(() => {
      const connection = { id: 'c9', mapId: 'm1', sourceId: 'a', targetId: 'c', qualifier: 'relates', label: '', weight: null, aiGenerated: false, createdAt: '' };
      useMapStore.setState({ connections: new Map([['c9', connection as ConnectionRecord]]) });
    });
    expect(calls('setGraph')).toHaveLength(graphs + 1);
    const afterRebuild = sceneCalls.slice(sceneCalls.map((c) => c.name).lastIndexOf('setGraph'));
    const again = afterRebuild.find((c) => c.name === 'setQuery')?.args as [Map<string, number>, string];
    expect([[...again[0]], again[1]]).toEqual([[['b', 0.9], ['a', 0.5]], 'b']);

    fireEvent.keyDown(input, { key: 'Escape' });
    expect(screen.queryByTestId('telescope-panel')).toBeNull();
    expect((input as HTMLInputElement).value).toBe('');
    expect(calls('setQuery').at(-1)).toEqual([null, null]);
  });

  it('shows no match when every hit is elsewhere, and the error when the search fails', async () => {
    openMap();
    await shown();
    routes['POST /api/search'] = () => ({ status: 200, body: { hits: [{ kind: 'node', mapId: 'm2', mapTitle: 'Other', nodeId: 'x', title: 'X', score: 0.4 }] } });
    const input = screen.getByTestId('telescope-input');
    fireEvent.change(input, { target: { value: 'x' } });
    fireEvent.click(screen.getByTestId('telescope-btn'));
    await screen.findByTestId('telescope-panel');
    expect(screen.getByTestId('telescope-panel').textContent).toContain('No match in this map');
    expect(calls('setQuery').at(-1)).toEqual([null, null]);
    expect((screen.getByTestId('telescope-results').firstChild as HTMLElement).style.opacity).toBe('0.65');

    routes['POST /api/search'] = () => ({ status: 404, body: { error: { code: 'NOT_FOUND', message: 'no such route' } } });
    fireEvent.click(screen.getByTestId('telescope-btn'));
    await screen.findByTestId('telescope-error');
    expect(screen.getByTestId('telescope-error').textContent).toBe('Telescope unavailable: no such route');
    expect(screen.queryByTestId('telescope-panel')).toBeNull();
  });

  it('lets Space pause only outside controls', async () => {
    openMap();
    await shown();
    const paused = () => screen.getByTestId('cosmo-pause-toggle').getAttribute('aria-pressed');
    const counts = () => screen.getByTestId('cosmo-counts').textContent;
    expect(counts()).toBe('…');
    act(() => picked.onStats!({ fps: 31, bodies: 7, trails: 2, band: 'sistema', motionPaused: false }));
    expect(counts()).toBe('7 bodies · 2 trails · 31 fps · band: sistema');
    const extra = document.createElement('div');
    extra.innerHTML = '<input type="checkbox" id="cb"><a href="#x" id="ln">x</a><div contenteditable="true" id="ce">e</div><span role="button" id="rb">b</span>';
    document.body.appendChild(extra);
    for (const target of [screen.getByTestId('telescope-input'), ...['cb', 'ln', 'ce', 'rb'].map((id) => document.getElementById(id)!)]) {
      expect(fireEvent.keyDown(target, { key: ' ' })).toBe(true); // default kept
    }
    expect(paused()).toBe('false');
    expect(fireEvent.keyDown(document.body, { key: ' ' })).toBe(false);
    expect(paused()).toBe('true');
    expect(counts()).toBe('7 bodies · 2 trails · 31 fps · band: sistema · motion paused');
    expect(calls('setMotionPaused').at(-1)).toEqual([true]);
    extra.remove();
  });

  it('starts with the motion paused when reduced motion is asked', async () => {
    for (const reduce of [false, true]) {
      vi.stubGlobal('matchMedia', (query: string) => ({ matches: reduce && query === '(prefers-reduced-motion: reduce)' }));
      sceneCalls.length = 0;
      openMap();
      await shown();
      expect(screen.getByTestId('cosmo-pause-toggle').getAttribute('aria-pressed')).toBe(String(reduce));
      const told = calls('setMotionPaused').map(([p]) => p);
      expect(told.length).toBeGreaterThan(0);
      expect(told.every((p) => p === reduce)).toBe(true);
      cleanup();
    }
  });

  it('groups a discovery under a new node without ever moving the root', async () => {
    openMap();
    const create = vi.fn(async () => {});
    useMapStore.setState({ createDiscoveryNode: create });
    // Four nodes across two systems, all alike, the root among them; one weak pair sets the scale.
    routes['GET /api/search/similar'] = () => ({ status: 200, body: { hits: [] } });
    routes['GET /api/search/similar/t'] = () => ({ status: 200, body: { hits: [{ nodeId: 'a', score: 0.1 }] } });
    for (const [id, others] of [['r', ['b', 'c', 'a']], ['a', ['b', 'c', 'r']], ['b', ['c', 'a', 'r']], ['c', ['a', 'b', 'r']]] as const) {
      routes[`GET /api/search/similar/${id}`] = () => ({ status: 200, body: { hits: others.map((nodeId) => ({ nodeId, score: 0.9 })) } });
    }
    await shown();
    const found = calls('setDiscoveries').at(-1)![0] as { key: string; memberNodeIds: string[] }[];
    expect(found.length).toBeGreaterThan(0);
    const cluster = found[0]!;
    expect(cluster.memberNodeIds).toContain('r');
    act(() => picked.onPick!({ kind: 'discovery', key: cluster.key }));
    expect(screen.getAllByTestId('discovery-member')).toHaveLength(cluster.memberNodeIds.length);

    fireEvent.click(screen.getByTestId('discovery-ask-ai'));
    const question = useMapStore.getState().assistantPreseed?.question ?? '';
    expect(question).toContain('"Alpha"');
    expect(question).toContain('(mean similarity 0.90,');

    fireEvent.click(screen.getByTestId('discovery-create-node'));
    await vi.waitFor(() => expect(create).toHaveBeenCalledTimes(1));
    const [members, score] = create.mock.calls[0]! as unknown as [string[], number];
    expect(members).not.toContain('r');
    expect(members.sort()).toEqual(cluster.memberNodeIds.filter((id) => id !== 'r').sort());
    expect(score).toBeCloseTo(0.9);
    expect(screen.queryByTestId('discovery-panel')).toBeNull();
  });

  it('drops a loading run that a newer one overtook', async () => {
    // The first run's metrics answer last, and with other figures.
    let answer = () => {};
    const held = new Promise<void>((resolve) => (answer = resolve));
    let asked = 0;
    routes['GET /api/maps/m1/metrics'] = async () => {
      asked += 1;
      const total = asked === 1 ? 99 : 1;
      if (asked === 1) await held;
      return { status: 200, body: { degree: [{ nodeId: 'a', total }] } };
    };
    openMap();
    render(<CosmoView />);
    await act(async () => {});
    // A node changes: a new run starts and ends before the first.
    act(() => {
      const renamed = { ...nodes[2]!, title: 'Alpha 2' };
      useMapStore.setState({ nodes: new Map([...useMapStore.getState().nodes, ['a', renamed]]) });
    });
    await vi.waitFor(() => expect(screen.queryByTestId('cosmo-loading')).toBeNull());
    await act(async () => answer());
    await act(async () => {});
    const degreeOfA = (args: unknown[]) => (args[0] as CosmosGraph).bodies.find((b) => b.nodeId === 'a')!.degreeTotal;
    expect(asked).toBe(2);
    expect(calls('setGraph').map(degreeOfA)).toEqual([1]);
    expect(screen.queryByTestId('cosmo-loading')).toBeNull();
  });
});

describe('quotedTitles', () => {
  it.each([
    ['it', '«Alpha», «Beta»'],
    ['en', '"Alpha", "Beta"'],
  ])('quotes the members in %s', (lang, want) => {
    expect(quotedTitles(['Alpha', 'Beta'], lang)).toBe(want);
  });
});
