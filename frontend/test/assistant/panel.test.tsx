import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AssistantPanel } from '../../src/assistant/AssistantPanel';
import { useLangStore } from '../../src/core/i18n';
import { setPlanClient, useMapStore } from '../../src/plan/store';
import { fakeEngine, type FakeEngine } from '../plan/fakeClient';

type Answer = { status: number; body: string | ReadableStream<Uint8Array> };
const sent: Array<{ method: string; path: string; body: any }> = [];
let qaAnswers: Array<() => Answer> = [];
const routes: Record<string, () => Answer> = {};
const json = (value: unknown, status = 200): Answer => ({ status, body: JSON.stringify(value) });
const records = (...events: unknown[]) => events.map((e) => `data: ${JSON.stringify(e)}\n\n`).join('');

const fetchMock = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
  const url = new URL(String(input), 'http://engine');
  const method = init?.method ?? 'GET';
  sent.push({ method, path: url.pathname + url.search, body: init?.body ? JSON.parse(String(init.body)) : undefined });
  const key = `${method} ${url.pathname}`;
  const answer = key === 'POST /api/ai/qa' ? (qaAnswers.shift() ?? (() => ({ status: 200, body: records({ type: 'done' }) })))() : routes[key]?.();
  if (!answer) return new Response('{"error":{"code":"NOT_FOUND","message":"no"}}', { status: 404 });
  return new Response(answer.body, { status: answer.status });
});

let engine: FakeEngine;
const st = () => useMapStore.getState();
const questions = () => sent.filter((r) => r.path === '/api/ai/qa').map((r) => r.body);
/** The decisions reported to the engine, by proposal address. */
const decisions = () =>
  sent
    .filter((r) => r.method === 'PATCH' && r.path.startsWith('/api/ai/proposals/'))
    .map((r) => [r.path, r.body.status])
    .sort((a, b) => String(a[0]).localeCompare(String(b[0])));

beforeEach(async () => {
  vi.stubGlobal('fetch', fetchMock);
  useLangStore.setState({ lang: 'en' });
  engine = fakeEngine();
  setPlanClient(engine.client);
  useMapStore.setState(useMapStore.getInitialState(), true);
  sent.length = 0;
  qaAnswers = [];
  Object.assign(routes, {
    'GET /api/ai/providers': () =>
      json({
        providers: [
          { id: 'openai', label: 'Remote', local: false, models: [] },
          { id: 'lmstudio', label: 'Local', local: true, models: [] },
        ],
      }),
    'GET /api/ai/models': () => json({ models: ['nomic-Embed-text', 'chat-1'], source: 'live' }),
    'GET /api/sources/config': () => json({ config: { provider: 'searxng' } }),
  });
  const id = engine.addMap('Map', [
    { id: 'R', title: 'Root', type: 'root' },
    { id: 'A', title: 'Alpha', parentId: 'R', contentJson: { markdown: 'old', notes: ['n'] } },
    { id: 'B', title: 'Beta', parentId: 'R' },
  ]);
  await st().openMap(id);
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

async function renderPanel() {
  render(<AssistantPanel />);
  await waitFor(() => expect((screen.getByLabelText('Model') as HTMLSelectElement).value).toBe('chat-1'));
}
const type = (testId: string, value: string) => fireEvent.change(screen.getByTestId(testId), { target: { value } });
const click = (testId: string) => fireEvent.click(screen.getByTestId(testId));
async function askAndConfirm(question: string) {
  type('assistant-question-input', question);
  click('assistant-ask');
  click('assistant-gate-confirm');
  await waitFor(() => expect(screen.getByTestId('assistant-ask').textContent).toBe('Ask'));
}

describe('assistant panel: the question body', () => {
  it('offers local providers and providers with models, and chat models only', async () => {
    await renderPanel();
    expect([...(screen.getByLabelText('AI provider') as HTMLSelectElement).options].map((o) => o.value)).toEqual(['lmstudio']);
    expect([...(screen.getByLabelText('Model') as HTMLSelectElement).options].map((o) => o.value)).toEqual(['chat-1']);
  });

  it('builds the body from the toggles', async () => {
    st().setCosmoSummary({ mapId: 'other-map', text: 'OTHER' });
    await renderPanel();
    expect(screen.queryByTestId('assistant-cosmo-toggle')).toBeNull();

    // Everything off: sent at once, without a gate.
    click('assistant-map-toggle');
    type('assistant-question-input', '  plain  ');
    click('assistant-ask');
    await waitFor(() => expect(questions()).toHaveLength(1));
    expect(JSON.stringify(questions()[0])).toBe('{"lang":"en","provider":"lmstudio","model":"chat-1","question":"plain","history":[]}');
    expect(screen.queryByTestId('assistant-gate')).toBeNull();

    // Map with content and a focus node, plus this map's cosmos summary.
    click('assistant-map-toggle');
    act(() => {
      st().select('A');
      st().setCosmoSummary({ mapId: st().map!.id, text: 'COSMO' });
    });
    type('assistant-map-scope', 'titles+content');
    click('assistant-cosmo-toggle');
    await askAndConfirm('about the map');
    expect(questions()[1]).toEqual({
      lang: 'en',
      provider: 'lmstudio',
      model: 'chat-1',
      question: 'about the map',
      mapContext: { mapId: st().map!.id, include: 'titles+content', confirmed: true, focusNodeId: 'A', cosmoSummary: 'COSMO' },
      history: [
        { role: 'user', content: 'plain' },
        { role: 'assistant', content: '' },
      ],
    });

    // Document only: the outline without the map.
    click('assistant-map-toggle');
    click('assistant-document-toggle');
    await askAndConfirm('doc');
    expect(questions()[2].mapContext).toBeUndefined();
    expect(questions()[2].documentSummary).toBe("Documento corrente (outline per l'assistente):\n- Root\n  - Alpha [contenuto] [1 nota]\n  - Beta");
  });

  it('searches the web only with a confirmed query of at least 2 characters', async () => {
    await renderPanel();
    click('assistant-map-toggle');
    click('assistant-web-toggle');
    type('assistant-question-input', 'arches');
    click('assistant-ask');
    expect((screen.getByTestId('assistant-web-input') as HTMLInputElement).value).toBe('arches');
    type('assistant-web-input', ' a ');
    expect((screen.getByTestId('assistant-gate-confirm') as HTMLButtonElement).disabled).toBe(true);
    type('assistant-web-input', ' gothic arches ');
    click('assistant-deep-toggle');
    click('assistant-gate-confirm');
    await waitFor(() => expect(questions()).toHaveLength(1));
    expect(questions()[0]).toMatchObject({ webSearchQuery: 'gothic arches', webSearchDeep: true });
    expect(questions()[0].mapContext).toBeUndefined();
  });

  it('takes a prepared question once no question runs, shows its note until sent, and sends draft only with the map', async () => {
    let release = () => {};
    qaAnswers.push(() => ({
      status: 200,
      body: new ReadableStream<Uint8Array>({
        start(controller) {
          release = () => {
            controller.enqueue(new TextEncoder().encode(records({ type: 'done' })));
            controller.close();
          };
        },
      }),
    }));
    await renderPanel();
    click('assistant-map-toggle');
    type('assistant-question-input', 'running');
    click('assistant-ask');
    await waitFor(() => expect(screen.getByTestId('assistant-ask').textContent).toBe('…'));

    act(() => st().openAssistant({ question: 'Write the first draft', draft: true, note: 'The draft fills each section.' }));
    expect((screen.getByTestId('assistant-question-input') as HTMLTextAreaElement).value).toBe('running');
    expect(screen.queryByTestId('assistant-preseed-note')).toBeNull();
    await act(async () => release());
    await waitFor(() => expect(screen.getByTestId('assistant-preseed-note').textContent).toBe('The draft fills each section.'));
    expect(st().assistantPreseed).toBeNull();
    expect((screen.getByTestId('assistant-question-input') as HTMLTextAreaElement).value).toBe('Write the first draft');
    expect(screen.getByTestId('assistant-draft-banner')).toBeTruthy();
    const scope = screen.getByTestId('assistant-map-scope') as HTMLSelectElement;
    expect([scope.value, scope.disabled]).toEqual(['titles+content', true]);

    click('assistant-ask');
    click('assistant-gate-confirm');
    await waitFor(() => expect(questions()).toHaveLength(2));
    expect(questions()[1]).toMatchObject({ question: 'Write the first draft', draft: true, mapContext: { include: 'titles+content' } });
    expect(screen.queryByTestId('assistant-preseed-note')).toBeNull();

    // Without the map the draft flag stays home; a plain prepared question ends draft mode.
    act(() => st().openAssistant({ question: 'Again', draft: true }));
    await waitFor(() => expect(screen.getByTestId('assistant-ask').textContent).toBe('Ask'));
    click('assistant-map-toggle');
    expect(screen.queryByTestId('assistant-draft-banner')).toBeNull();
    act(() => st().openAssistant({ question: 'Section question', note: 'About one section' }));
    expect(screen.getByTestId('assistant-preseed-note').textContent).toBe('About one section');
    act(() => st().openAssistant({ question: 'Plain' }));
    expect(screen.queryByTestId('assistant-preseed-note')).toBeNull();
    click('assistant-ask');
    await waitFor(() => expect(questions()).toHaveLength(3));
    expect(questions()[2].draft).toBeUndefined();
  });

  it.each([
    ['providers', 'GET /api/ai/providers', 'assistant-providers-error', 'AI providers unreachable — is the backend running?'],
    ['models', 'GET /api/ai/models', 'assistant-models-error', 'models failed to load — provider down?'],
  ])('shows a failing %s answer as an error, not an empty list', async (_what, route, testId, text) => {
    routes[route] = () => json({ error: { code: 'AI_PROVIDER_UNREACHABLE', message: 'x' }, providers: [], models: [] }, 502);
    render(<AssistantPanel />);
    expect((await screen.findByTestId(testId)).textContent).toBe(text);
  });
});

describe('assistant panel: answers and proposals', () => {
  async function answerWith(...events: unknown[]) {
    qaAnswers.push(() => ({ status: 200, body: records(...events) }));
    await renderPanel();
    click('assistant-map-toggle');
    type('assistant-question-input', 'go');
    click('assistant-ask');
    await waitFor(() => expect(screen.getByTestId('assistant-ask').textContent).toBe('Ask'));
  }

  it('streams a turn: text, tool, sources with web links only, and ends as done without "done"', async () => {
    await answerWith(
      { type: 'tool', name: 'web_search', args: { q: 'arches' } },
      { type: 'source', url: 'https://a.test/1', title: 'One' },
      { type: 'source', url: 'javascript:alert(1)' },
      { type: 'delta', text: 'See [1] and [2]' },
    );
    const turn = screen.getByTestId('assistant-turn');
    expect(within(turn).getByTestId('assistant-web-queries').textContent).toBe('🌐 Searches: "arches"');
    const links = within(turn).getAllByRole('link');
    expect(links.map((a) => a.getAttribute('href'))).toEqual(['https://a.test/1', 'https://a.test/1']);
    expect(within(turn).getByTestId('assistant-sources').textContent).toContain('javascript:alert(1)');
    expect(screen.getByTestId('apply-answer-to-node')).toBeTruthy();
  });

  it('accepts a content proposal once however often it is pressed, and accept-all skips it', async () => {
    await answerWith(
      { type: 'proposal', proposalType: 'content', nodeId: 'A', markdown: 'new', ref: 'r1' },
      { type: 'proposal', proposalType: 'content', nodeId: 'B', markdown: 'beta', mode: 'replace', ref: 'r2' },
      { type: 'proposal', proposalType: 'content', nodeId: 'R', markdown: 'root', ref: 'r3' },
      { type: 'done' },
    );
    expect(screen.getByTestId('proposal-accept-all').textContent).toBe('Accept all (3)');
    const first = screen.getAllByTestId('proposal-card')[0]!;
    const accept = within(first).getByTestId('proposal-accept');
    await act(async () => {
      fireEvent.click(accept);
      fireEvent.click(accept);
      fireEvent.click(within(first).getByTestId('proposal-reject'));
      fireEvent.click(screen.getByTestId('proposal-accept-all'));
    });
    await waitFor(() => expect(screen.getAllByTestId('proposal-card').every((c) => c.dataset.proposalStatus === 'accepted')).toBe(true));
    const patches = engine.calls.filter((c) => c.op === 'patchNode').map((c) => c.args);
    expect(patches).toEqual([
      ['A', { contentJson: { markdown: 'old\n\nnew', notes: ['n'] } }],
      ['B', { contentJson: { markdown: 'beta', notes: [] } }],
      ['R', { contentJson: { markdown: 'root', notes: [] } }],
    ]);
    expect(screen.queryByTestId('proposal-accept-all')).toBeNull();
    expect(decisions()).toEqual([
      ['/api/ai/proposals/r1', 'accepted'],
      ['/api/ai/proposals/r2', 'accepted'],
      ['/api/ai/proposals/r3', 'accepted'],
    ]);
  });

  it('applies a proposal once when accept-all reaches it just after its own acceptance', async () => {
    await answerWith(
      { type: 'proposal', proposalType: 'content', nodeId: 'A', markdown: 'a', ref: 'r1' },
      { type: 'proposal', proposalType: 'content', nodeId: 'B', markdown: 'b', ref: 'r2' },
      { type: 'done' },
    );
    // The second card's own acceptance ends while accept-all works on the first one.
    await act(async () => {
      fireEvent.click(within(screen.getAllByTestId('proposal-card')[1]!).getByTestId('proposal-accept'));
      fireEvent.click(screen.getByTestId('proposal-accept-all'));
    });
    await waitFor(() => expect(screen.getAllByTestId('proposal-card').map((c) => c.dataset.proposalStatus)).toEqual(['accepted', 'accepted']));
    expect(engine.calls.filter((c) => c.op === 'patchNode').map((c) => c.args)).toEqual([
      ['B', { contentJson: { markdown: 'b', notes: [] } }],
      ['A', { contentJson: { markdown: 'old\n\na', notes: ['n'] } }],
    ]);
    expect(decisions()).toEqual([
      ['/api/ai/proposals/r1', 'accepted'],
      ['/api/ai/proposals/r2', 'accepted'],
    ]);
  });

  it('keeps node and citation proposals pending when they cannot apply', async () => {
    routes['POST /api/sources/visit'] = () => json({ source: { id: 'S1' } });
    routes['POST /api/sources/cite'] = () => json({ error: { code: 'NOT_FOUND', message: 'node not found' } }, 404);
    await answerWith(
      { type: 'proposal', proposalType: 'node', title: 'Elsewhere', parentTitle: 'X', parentNodeId: 'not-in-map', ref: 'n0' },
      { type: 'proposal', proposalType: 'citation', nodeId: 'A', sourceUrl: 'https://a.test/1', quote: 'q', ref: 'c1' },
      { type: 'proposal', proposalType: 'node', parentNodeId: 'A', ref: 'n2' },
      { type: 'proposal', proposalType: 'node', title: 'Child', parentTitle: 'Alpha', parentNodeId: 'A', markdown: 'md', ref: 'n3' },
      { type: 'proposal', proposalType: 'citation', nodeId: 'gone', sourceUrl: 'https://a.test/1', sourceTitle: 'One', quote: 'q' },
    );
    // A citation on a node that is not in the open map is refused here, before any request.
    const cited = screen.getAllByTestId('proposal-card')[4]!;
    expect(within(cited).getByTestId('proposal-title').textContent).toBe('📚 Citation on "node" — One');
    await act(async () => fireEvent.click(within(cited).getByTestId('proposal-accept')));
    expect([cited.dataset.proposalStatus, st().flash?.message]).toEqual(['pending', "The proposal's node is no longer in the map"]);
    expect(sent.filter((r) => r.path === '/api/sources/visit')).toHaveLength(0);
    const cards = () => screen.getAllByTestId('proposal-card');
    for (const i of [0, 1, 2, 3]) await act(async () => fireEvent.click(within(cards()[i]!).getByTestId('proposal-accept')));
    await waitFor(() => expect(cards()[3]!.dataset.proposalStatus).toBe('accepted'));
    expect(cards().slice(0, 3).map((c) => c.dataset.proposalStatus)).toEqual(['pending', 'pending', 'pending']);
    expect(sent.filter((r) => r.path === '/api/sources/visit')).toHaveLength(1);
    expect(st().flash?.message).toBe('AI-proposed node: created (Undo available)');
    expect(engine.calls.filter((c) => c.op === 'createNode').map((c) => c.args[0])).toEqual([
      { mapId: st().map!.id, parentId: 'A', title: 'Child', type: 'node', contentJson: { markdown: 'md' } },
    ]);
    expect(sent.find((r) => r.path === '/api/sources/cite')?.body).toEqual({ nodeId: 'A', sourceId: 'S1', quote: 'q', locator: null });
    fireEvent.click(within(cards()[0]!).getByTestId('proposal-reject'));
    expect(cards()[0]!.dataset.proposalStatus).toBe('rejected');
    expect(st().assistantPendingProposals).toBe(3);
    // Only decisions made reach the engine; a failed acceptance is none.
    expect(decisions()).toEqual([
      ['/api/ai/proposals/n0', 'rejected'],
      ['/api/ai/proposals/n3', 'accepted'],
    ]);
  });

  it('shows an error event and leaves the failed turn out of the history', async () => {
    await answerWith({ type: 'delta', text: 'part' }, { type: 'error', code: 'AI_PROVIDER_TIMEOUT', message: 'Local: stopped' });
    expect(screen.getByTestId('assistant-answer').textContent).toBe('Local: stopped');
    expect(screen.getByText('error: Local: stopped')).toBeTruthy();
    type('assistant-question-input', 'again');
    click('assistant-ask');
    await waitFor(() => expect(questions()).toHaveLength(2));
    expect(questions()[1].history).toEqual([]);
  });
});
