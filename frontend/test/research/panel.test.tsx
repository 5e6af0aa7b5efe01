import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useLangStore } from '../../src/core/i18n';
import { useMapStore, setPlanClient } from '../../src/plan/store';
import { ResearchPanel, deepSearchContext } from '../../src/research/ResearchPanel';
import { fakeEngine, type FakeEngine } from '../plan/fakeClient';

type Handler = (body: unknown, url: URL) => { status: number; body: unknown } | Promise<{ status: number; body: unknown }>;

/** The research engine as the panel sees it: answers by "METHOD /path", every request recorded. */
const routes = new Map<string, Handler>();
const sent: Array<{ method: string; path: string; query: URLSearchParams; body: unknown }> = [];
const fetchMock = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
  const url = new URL(String(input), 'http://engine');
  const method = init?.method ?? 'GET';
  const body = init?.body ? JSON.parse(String(init.body)) : undefined;
  sent.push({ method, path: url.pathname, query: url.searchParams, body });
  const key = `${method} ${url.pathname.replace(/^\/api\/nodes\/[^/]+$/, '/api/nodes/:id').replace(/^\/api\/sources\/citations\/.+$/, '/api/sources/citations/:id').replace(/^\/api\/sources\/([^/]+)\/snapshot$/, '/api/sources/:id/snapshot').replace(/^\/api\/sources\/(?!config$|cite$|visit$|prune$|import$|export$|suggest$|prune-preview$)[^/]+$/, '/api/sources/:id')}`;
  const handler = routes.get(key) ?? defaults[key];
  if (!handler) return new Response(JSON.stringify({ error: { code: 'NOT_FOUND', message: 'no ' + key } }), { status: 404 });
  const answer = await handler(body, url);
  return new Response(JSON.stringify(answer.body), { status: answer.status, headers: { 'Content-Type': 'application/json' } });
});
const ok = (body: unknown) => ({ status: 200, body });
const fail = (status: number, error: Record<string, unknown>) => ({ status, body: { error } });
const defaults: Record<string, Handler> = {
  'GET /api/sources/config': () => ok({ config: { provider: 'searxng', baseUrl: 'http://127.0.0.1:9', maxResults: 5, language: 'it', hasApiKey: false } }),
  'GET /api/sources': () => ok({ sources: [] }),
  'GET /api/sources/citations/:id': () => ok({ citations: [] }),
  'GET /api/sources/suggest': () => ok({ sources: [] }),
};
const calls = (path: string, method?: string) => sent.filter((r) => r.path === path && (!method || r.method === method));

let engine: FakeEngine;
const st = () => useMapStore.getState();

async function openMap() {
  const id = engine.addMap('Research map', [
    { id: 'R', title: 'Root', type: 'root' },
    { id: 'A', title: 'Alpha', parentId: 'R', contentJson: { markdown: '  ', notes: ['N1', 'N2'] } },
    { id: 'B', title: 'Beta', parentId: 'R' },
    { id: 'E', title: '', parentId: 'R' },
  ]);
  await st().openMap(id);
}

async function renderPanel() {
  render(<ResearchPanel />);
  await waitFor(() => expect(calls('/api/sources/config')).toHaveLength(1));
}

beforeEach(async () => {
  vi.stubGlobal('fetch', fetchMock);
  useLangStore.setState({ lang: 'en' });
  engine = fakeEngine();
  setPlanClient(engine.client);
  useMapStore.setState(useMapStore.getInitialState(), true);
  routes.clear();
  sent.length = 0;
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  fetchMock.mockClear();
});

describe('research panel: settings and search', () => {
  it('without an open map shows only its hint and sends nothing', () => {
    render(<ResearchPanel />);
    expect(screen.getByTestId('research-panel').textContent).toBe('Open a map to use source research.');
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it('saves the fields the provider uses, a typed key whatever the provider', async () => {
    await openMap();
    routes.set('PATCH /api/sources/config', (body) => ok({ config: { ...(body as object), hasApiKey: true, apiKeyMasked: 'tvl••••1234' } }));
    await renderPanel();
    await waitFor(() => expect(screen.getByTestId<HTMLInputElement>('research-base-url-input').value).toBe('http://127.0.0.1:9'));
    const set = (id: string, value: string) => fireEvent.change(screen.getByTestId(id), { target: { value } });
    const save = async () => {
      fireEvent.click(screen.getByTestId('research-save-config'));
      await waitFor(() => expect(screen.queryByTestId('research-config-saved')).not.toBeNull());
      return calls('/api/sources/config', 'PATCH').at(-1)!.body;
    };
    set('research-max-results-input', '7');
    expect(Object.keys((await save()) as object)).toEqual(['provider', 'baseUrl', 'maxResults', 'language']);
    set('research-provider-select', 'tavily');
    set('research-api-key-input', ' tvly-key ');
    set('research-max-results-input', 'abc');
    set('research-language-input', '');
    expect(await save()).toEqual({ provider: 'tavily', apiKey: 'tvly-key', language: '', tavilyDepth: 'basic' });
    expect(screen.getByTestId('research-key-masked').textContent).toBe('current: tvl••••1234');
    set('research-api-key-input', 'typed-for-tavily');
    set('research-provider-select', 'ddg');
    set('research-max-results-input', '50');
    expect(await save()).toEqual({ provider: 'ddg', apiKey: 'typed-for-tavily', maxResults: 50, language: '' });
  });

  it('keeps the settings shut until the stored ones arrive, so that they never overwrite a choice; a failed load opens them', async () => {
    await openMap();
    let answer: (a: { status: number; body: unknown }) => void = () => {};
    routes.set('GET /api/sources/config', () => new Promise((resolve) => (answer = resolve)));
    await renderPanel();
    const shut = () => screen.getByTestId('research-provider-select').matches(':disabled');
    expect([shut(), screen.getByTestId('research-save-config').matches(':disabled')]).toEqual([true, true]);
    expect(screen.getByTestId('research-query-input').matches(':disabled')).toBe(false);
    await act(async () => answer(ok({ config: { provider: 'ddg', maxResults: 4, language: '', hasApiKey: false } })));
    expect(shut()).toBe(false);
    expect(screen.getByTestId<HTMLSelectElement>('research-provider-select').value).toBe('ddg');
    cleanup();

    sent.length = 0;
    routes.set('GET /api/sources/config', () => fail(500, { code: 'INTERNAL', message: 'settings unreadable' }));
    await renderPanel();
    await waitFor(() => expect(screen.getByTestId('research-error').textContent).toBe('settings unreadable'));
    expect(shut()).toBe(false);
  });

  it('confirms the engine\'s exact query, keeps the box on failure and shows results', async () => {
    await openMap();
    let confirmedAnswers = [fail(504, { code: 'SEARCH_UNREACHABLE', message: 'searxng did not answer in time' }), ok({ results: [{ title: 'R1', url: 'https://r.example/1', snippet: 's1' }] })];
    routes.set('POST /api/search/web', (body) => {
      const b = body as { q: string; confirmed: boolean };
      if (!b.confirmed) return fail(428, { code: 'SEARCH_CONFIRMATION_REQUIRED', message: 'confirm', query: 'alpha beta' });
      return confirmedAnswers.shift()!;
    });
    await renderPanel();
    const input = screen.getByTestId('research-query-input');
    fireEvent.change(input, { target: { value: '   ' } });
    fireEvent.click(screen.getByTestId('research-search-btn'));
    expect(calls('/api/search/web')).toHaveLength(0);

    fireEvent.change(input, { target: { value: ' alpha   beta ' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    await waitFor(() => expect(screen.getByTestId('research-confirm-query').textContent).toBe('"alpha beta"'));
    expect(calls('/api/search/web')[0]!.body).toEqual({ q: 'alpha   beta', confirmed: false });
    fireEvent.change(input, { target: { value: 'something else' } });
    fireEvent.click(screen.getByTestId('research-confirm-btn'));
    await waitFor(() => expect(screen.getByTestId('research-error').textContent).toBe('searxng did not answer in time'));
    expect(screen.getByTestId('research-confirm-box')).toBeTruthy();
    fireEvent.click(screen.getByTestId('research-confirm-btn'));
    await waitFor(() => expect(screen.getAllByTestId('research-result')).toHaveLength(1));
    expect(calls('/api/search/web').slice(1).map((r) => r.body)).toEqual([
      { q: 'alpha beta', confirmed: true },
      { q: 'alpha beta', confirmed: true },
    ]);
    expect(screen.queryByTestId('research-confirm-box')).toBeNull();
    confirmedAnswers = [];
  });

  it('shows a refusal before confirmation as an error, with no box', async () => {
    await openMap();
    routes.set('POST /api/search/web', () => fail(400, { code: 'MISSING_API_KEY', message: 'no key', provider: 'brave', apiKeyEnv: 'BRAVE_API_KEY' }));
    await renderPanel();
    fireEvent.change(screen.getByTestId('research-query-input'), { target: { value: 'q' } });
    fireEvent.click(screen.getByTestId('research-search-btn'));
    await waitFor(() => expect(screen.getByTestId('research-error').textContent).toContain('BRAVE_API_KEY'));
    expect(screen.queryByTestId('research-confirm-box')).toBeNull();
  });

  it('builds the deep-search context from the store at the moment of asking', async () => {
    expect(deepSearchContext()).toBe('');
    await openMap();
    expect(deepSearchContext()).toBe('Research map\nAlpha\nBeta'.replace('Research map', st().nodes.get('R')!.title));
    act(() => useMapStore.setState({ selectedIds: ['A'] }));
    expect(deepSearchContext()).toBe('Alpha\n\nN1\nN2');
    act(() => useMapStore.setState({ nodes: new Map([...st().nodes].map(([id, n]) => [id, id === 'B' ? { ...n, title: 'x'.repeat(5000) } : n])), selectedIds: [] }));
    expect(deepSearchContext()).toHaveLength(4000);
  });

  it('turns a result into a source node and reports a failing step, keeping what was done', async () => {
    await openMap();
    routes.set('POST /api/search/web', (body) =>
      (body as { confirmed: boolean }).confirmed
        ? ok({ results: [{ title: '', url: 'https://no-title.example/' }, { title: 'Fails', url: 'https://fails.example/', snippet: 'snip' }] })
        : fail(428, { code: 'SEARCH_CONFIRMATION_REQUIRED', message: 'c', query: 'q' }),
    );
    routes.set('PATCH /api/nodes/:id', (body, url) => {
      const id = url.pathname.split('/').pop()!;
      return ok({ node: { ...st().nodes.get(id)!, ...(body as object) } });
    });
    let failVisit: () => void = () => undefined;
    routes.set('POST /api/sources/visit', (body) =>
      (body as { url: string }).url.includes('fails')
        ? new Promise((resolve) => (failVisit = () => resolve(fail(500, { code: 'INTERNAL', message: 'visit broke' }))))
        : ok({ source: { id: 'S1' } }),
    );
    routes.set('POST /api/sources/cite', () => ({ status: 201, body: { citation: {} } }));
    await renderPanel();
    act(() => useMapStore.setState({ selectedIds: ['B'] }));
    fireEvent.change(screen.getByTestId('research-query-input'), { target: { value: 'q' } });
    fireEvent.click(screen.getByTestId('research-search-btn'));
    fireEvent.click(await screen.findByTestId('research-confirm-btn'));
    const [first, second] = await screen.findAllByTestId('research-result');
    fireEvent.click(within(first!).getByTestId('research-create-node-btn'));
    await waitFor(() => expect(within(first!).queryByTestId('research-source-chip')).not.toBeNull());
    const made = [...st().nodes.values()].find((n) => n.title === 'https://no-title.example/')!;
    expect(made.parentId).toBe('B');
    expect(made.entityType).toBe('url');
    expect(calls('/api/sources/cite')[0]!.body).toEqual({ nodeId: made.id, sourceId: 'S1', quote: 'https://no-title.example/', locator: 'https://no-title.example/' });

    fireEvent.click(within(second!).getByTestId('research-create-node-btn'));
    // While the page is fetched, the result says so and no other can start.
    expect((await within(second!).findByTestId('research-adding-source')).textContent).toBe('Reading the page and adding the source…');
    expect(second!.getAttribute('aria-busy')).toBe('true');
    expect(within(first!).queryByTestId('research-adding-source')).toBeNull();
    expect(within(first!).getByTestId('research-create-node-btn').hasAttribute('disabled')).toBe(true);
    await act(async () => failVisit());
    await waitFor(() => expect(screen.getByTestId('research-error').textContent).toBe('source not added: visit broke'));
    expect(within(second!).queryByTestId('research-adding-source')).toBeNull();
    expect([...st().nodes.values()].some((n) => n.title === 'Fails')).toBe(true);
    expect(within(second!).queryByTestId('research-source-chip')).toBeNull();
    expect(calls('/api/sources/cite')).toHaveLength(1);
  });
});

describe('research panel: sources and citations', () => {
  const source = (id: string, citationCount: number, extra = {}) => ({ id, title: `Source ${id}`, url: `https://${id}.example/`, hasSnapshot: true, extractor: 'readability', citationCount, ...extra });

  it('deletes: asks for an uncited source, then forces after the engine\'s 409; a cited one goes at once', async () => {
    await openMap();
    routes.set('GET /api/sources', () => ok({ sources: [source('s0', 0), source('s2', 2)] }));
    let refuse = true;
    routes.set('DELETE /api/sources/:id', (_b, url) =>
      refuse && url.searchParams.get('force') !== 'true'
        ? fail(409, { code: 'SOURCE_HAS_CITATIONS', message: 'cited', citations: 1, nodes: 1 })
        : ok({ cascadedCitations: 1 }),
    );
    await renderPanel();
    const rows = await screen.findAllByTestId('research-source-row');
    fireEvent.click(within(rows[0]!).getByTestId('research-delete-btn'));
    expect(within(rows[0]!).getByTestId('research-delete-confirm-text').textContent).toBe('Delete this source from the workspace archive? It has zero linked citations.');
    expect(calls('/api/sources/s0', 'DELETE')).toHaveLength(0);
    fireEvent.click(within(rows[0]!).getByTestId('research-delete-confirm-btn'));
    await waitFor(() => expect(within(rows[0]!).getByTestId('research-delete-confirm-btn').textContent).toBe('Delete anyway'));
    expect(within(rows[0]!).getByTestId('research-delete-confirm-text').textContent).toContain('drop 1 citation on 1 nodes');
    fireEvent.click(within(rows[0]!).getByTestId('research-delete-confirm-btn'));
    await waitFor(() => expect(st().flash?.message).toBe('Source deleted from the archive (1 linked citation removed)'));
    expect(calls('/api/sources/s0', 'DELETE').map((r) => r.query.get('force'))).toEqual([null, 'true']);

    fireEvent.click(within(rows[1]!).getByTestId('research-delete-btn'));
    await waitFor(() => expect(calls('/api/sources/s2', 'DELETE')).toHaveLength(1));
    expect(calls('/api/sources/s2', 'DELETE')[0]!.query.has('force')).toBe(false);
  });

  it('prunes with the days of the preview and lists the rest of the sample as a count', async () => {
    await openMap();
    routes.set('GET /api/sources/prune-preview', (_b, url) =>
      url.searchParams.get('days') === 'NaN'
        ? fail(400, { code: 'VALIDATION', message: 'days must be an integer from 1 to 3650' })
        : ok({ days: 45, candidates: 12, sample: [1, 2, 3, 4, 5].map((n) => ({ id: `p${n}`, title: '', url: `https://p${n}.example/` })) }),
    );
    routes.set('POST /api/sources/prune', () => ok({ pruned: 12 }));
    await renderPanel();
    fireEvent.click(screen.getByTestId('research-prune-btn'));
    fireEvent.change(screen.getByTestId('research-prune-days'), { target: { value: 'abc' } });
    fireEvent.click(screen.getByTestId('research-prune-preview-btn'));
    await waitFor(() => expect(screen.getByTestId('research-prune-error').textContent).toBe('prune failed: days must be an integer from 1 to 3650'));
    fireEvent.change(screen.getByTestId('research-prune-days'), { target: { value: '45' } });
    fireEvent.click(screen.getByTestId('research-prune-preview-btn'));
    await waitFor(() => expect(screen.getAllByTestId('research-prune-sample-row')).toHaveLength(5));
    expect(screen.getByTestId('research-prune-preview').textContent).toContain('…and 7 more');
    fireEvent.change(screen.getByTestId('research-prune-days'), { target: { value: '3' } });
    fireEvent.click(screen.getByTestId('research-prune-confirm-btn'));
    await waitFor(() => expect(screen.queryByTestId('research-prune-box')).toBeNull());
    expect(calls('/api/sources/prune')[0]!.body).toEqual({ days: 45, mapId: st().map!.id });
    expect(st().flash?.message).toBe('Pruned 12 orphan sources from the archive');
  });

  it('imports only archives, choosing the same file twice opens the box twice', async () => {
    await openMap();
    routes.set('POST /api/sources/import', () => ok({ citationsLinked: 2, citationsUnlinked: 1 }));
    await renderPanel();
    const input = screen.getByTestId<HTMLInputElement>('research-import-input');
    const choose = async (content: string) => {
      const file = new File([content], 'fonti.json', { type: 'application/json' });
      // The test DOM's files have no text(): the web view's do.
      Object.defineProperty(file, 'text', { value: async () => content });
      await act(async () => {
        fireEvent.change(input, { target: { files: [file] } });
      });
    };
    for (const bad of ['[1,2]', '{"sources":"x"}', 'not json']) {
      await choose(bad);
      await waitFor(() => expect(screen.getByTestId('research-import-error').textContent).toBe("file not recognized: it doesn't look like a Velmorant source archive"));
    }
    const archive = JSON.stringify({ sources: [{}, {}, {}] });
    await choose(archive);
    await waitFor(() => expect(screen.getByTestId('research-import-count').textContent).toContain('"fonti.json": 3. Citations: 0.'));
    fireEvent.click(screen.getByTestId('research-import-cancel-btn'));
    await choose(archive);
    await waitFor(() => expect(screen.queryByTestId('research-import-box')).not.toBeNull());
    fireEvent.click(screen.getByTestId('research-import-confirm-btn'));
    await waitFor(() => expect(screen.queryByTestId('research-import-box')).toBeNull());
    expect(calls('/api/sources/import')).toHaveLength(1);
    expect(st().flash?.message).toBe('Archive imported: 2 citations re-linked, 1 without an anchor (node not found)');
  });

  it('cites a selected passage with its paragraph, and a whole source by its title', async () => {
    await openMap();
    routes.set('GET /api/sources', () => ok({ sources: [source('s1', 0)] }));
    routes.set('GET /api/sources/:id/snapshot', () => ok({ snapshotText: 'First paragraph here.\n\nSecond paragraph text.' }));
    routes.set('POST /api/sources/cite', () => ({ status: 201, body: {} }));
    await renderPanel();
    act(() => useMapStore.setState({ selectedIds: ['A'] }));
    fireEvent.click(await screen.findByTestId('research-snapshot-toggle'));
    await waitFor(() => expect(screen.getAllByTestId('snapshot-para')).toHaveLength(2));
    const select = (text: string) => vi.spyOn(window, 'getSelection').mockReturnValue({ toString: () => text } as Selection);
    // A cite keeps the buttons disabled until its answer is handled: wait for that, not only for the request,
    // or the next click lands on a disabled button and is dropped.
    const cited = (count: number) =>
      waitFor(() => {
        expect(calls('/api/sources/cite')).toHaveLength(count);
        expect(screen.getByTestId<HTMLButtonElement>('research-cite-selection-btn').disabled).toBe(false);
        expect(screen.getByTestId<HTMLButtonElement>('research-cite-btn').disabled).toBe(false);
      });
    select('1234567');
    fireEvent.click(screen.getByTestId('research-cite-selection-btn'));
    select('paragraph here.\n\nSecond');
    fireEvent.click(screen.getByTestId('research-cite-selection-btn'));
    await cited(1);
    // Each cite, of the same source too, asks for the node's citations again.
    const lastSent = (path: string) => sent.map((r) => r.path).lastIndexOf(path);
    const listedSinceCite = () => lastSent('/api/sources/citations/A') > lastSent('/api/sources/cite');
    await waitFor(() => expect(listedSinceCite()).toBe(true));
    select(' paragraph text ');
    fireEvent.click(screen.getByTestId('research-cite-selection-btn'));
    await cited(2);
    await waitFor(() => expect(listedSinceCite()).toBe(true));
    fireEvent.click(screen.getByTestId('research-cite-btn'));
    await cited(3);
    expect(calls('/api/sources/cite').map((r) => r.body)).toEqual([
      { nodeId: 'A', sourceId: 's1', quote: 'paragraph here.\n\nSecond', locator: 'snapshot' },
      { nodeId: 'A', sourceId: 's1', quote: 'paragraph text', locator: '§2' },
      { nodeId: 'A', sourceId: 's1', quote: 'Source: Source s1', locator: 'https://s1.example/' },
    ]);
    expect(screen.getByTestId('research-cite-chip')).toBeTruthy();
  });

  it('shows the selected node\'s suggestions and citations, dropping answers for a node selected before', async () => {
    await openMap();
    let releaseA: () => void = () => undefined;
    routes.set('GET /api/sources/citations/:id', (_b, url) => {
      const id = url.pathname.split('/').pop();
      const answer = ok({ citations: [{ id: 'c-' + id, quote: 'quote of ' + id, sourceUrl: 'javascript:alert(1)', sourceTitle: 'T', locator: id === 'B' ? '§1' : null }] });
      return id === 'A' ? new Promise((resolve) => (releaseA = () => resolve(answer))) : answer;
    });
    routes.set('GET /api/sources/suggest', () => ok({ sources: [{ id: 's1', title: 'S', url: 'https://s.example/', score: 0.5, citedOnNode: true }] }));
    await renderPanel();
    act(() => useMapStore.setState({ selectedIds: ['A'] }));
    await waitFor(() => expect(calls('/api/sources/citations/A')).toHaveLength(1));
    act(() => useMapStore.setState({ selectedIds: ['B'] }));
    await waitFor(() => expect(screen.getAllByTestId('research-citation-row')).toHaveLength(1));
    await act(async () => releaseA());
    const row = screen.getByTestId('research-citation-row');
    expect(row.textContent).toBe('quote of B T — §1');
    expect(row.querySelector('a')).toBeNull();
    expect(screen.getByTestId('research-suggest-row').textContent).toContain('affinity 0.500');
    expect(screen.getByTestId('research-suggest-cited')).toBeTruthy();
  });

  it('shows no list of the node selected before while the new one\'s lists load or fail', async () => {
    await openMap();
    let releaseB: () => void = () => undefined;
    routes.set('GET /api/sources/citations/:id', (_b, url) => {
      const id = url.pathname.split('/').pop();
      const answer = fail(500, { code: 'INTERNAL', message: 'citations broke' });
      return id === 'A' ? ok({ citations: [{ id: 'c-A', quote: 'quote of A', sourceUrl: 'https://a.example/', sourceTitle: 'T', locator: null }] }) : new Promise((resolve) => (releaseB = () => resolve(answer)));
    });
    routes.set('GET /api/sources/suggest', (_b, url) =>
      url.searchParams.get('nodeId') === 'A'
        ? ok({ sources: [{ id: 's1', title: 'S', url: 'https://s.example/', score: 0.5, citedOnNode: false }] })
        : fail(500, { code: 'INTERNAL', message: 'suggest broke' }),
    );
    await renderPanel();
    act(() => useMapStore.setState({ selectedIds: ['A'] }));
    await screen.findByTestId('research-citation-row');
    await screen.findByTestId('research-suggest-row');
    act(() => useMapStore.setState({ selectedIds: ['B'] }));
    expect(screen.queryByTestId('research-citation-row')).toBeNull();
    expect(screen.queryByTestId('research-suggest-row')).toBeNull();
    await act(async () => releaseB());
    await screen.findByTestId('research-suggest-error');
    expect(screen.getByTestId('research-list-error').textContent).toContain('citations broke');
    expect(screen.queryByTestId('research-citation-row')).toBeNull();
    expect(screen.queryByTestId('research-suggest-row')).toBeNull();
  });

  it('shows how far the engine has embedded the sources, asking again until the suggestions come', async () => {
    await openMap();
    const row = { id: 's1', title: 'S', url: 'https://s.example/', score: 0.75, citedOnNode: false };
    const answers = [
      ok({ sources: [], indexing: { done: 0, total: 150 } }),
      ok({ sources: [], indexing: { done: 64, total: 150 } }),
      ok({ sources: [row] }),
    ];
    routes.set('GET /api/sources/suggest', () => answers.shift() ?? ok({ sources: [] }));
    await renderPanel();
    act(() => useMapStore.setState({ selectedIds: ['A'] }));
    const progress = () => screen.getByTestId('research-suggest-indexing');
    await waitFor(() => expect(progress().textContent).toContain('0 of 150'));
    expect(screen.getByTestId('research-suggest').textContent).not.toContain('No relevant sources yet.');
    await waitFor(() => expect(progress().textContent).toContain('64 of 150'), { timeout: 5000 });
    expect(progress().querySelector('progress')?.value).toBe(64);
    await waitFor(() => expect(screen.queryByTestId('research-suggest-indexing')).toBeNull(), { timeout: 5000 });
    expect(screen.getByTestId('research-suggest-row').textContent).toContain('affinity 0.750');
    expect(calls('/api/sources/suggest')).toHaveLength(3);
  });

  it('stops asking for suggestions once the panel is closed, even with an answer still on its way', async () => {
    await openMap();
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      let answer: () => void = () => undefined;
      routes.set('GET /api/sources/suggest', () => new Promise((resolve) => (answer = () => resolve(ok({ sources: [], indexing: { done: 1, total: 150 } })))));
      const { unmount } = render(<ResearchPanel />);
      act(() => useMapStore.setState({ selectedIds: ['A'] }));
      await vi.waitFor(() => expect(calls('/api/sources/suggest')).toHaveLength(1));
      unmount();
      await act(async () => answer());
      await act(async () => vi.advanceTimersByTime(10_000));
      expect(calls('/api/sources/suggest')).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });
});
