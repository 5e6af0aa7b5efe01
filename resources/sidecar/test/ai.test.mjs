import assert from 'node:assert/strict';
import { once } from 'node:events';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { FAKE_USAGE, startFakeAi } from './ai-fakes.mjs';
import { client, startEngineWithDb, tempDir } from './helpers.mjs';

const REMOTE_KEY = 'sk-ant-remote-0123456789abcdef';
const TYPED_KEY = 'sk-typed-9876543210fedcba';

/**
 * Posts a question and reads the stream as the interface does: records end
 * at a blank line, each "data: " line holds one JSON event.
 * @param {number} port
 * @param {unknown} body
 */
async function ask(port, body) {
  const res = await fetch(`http://127.0.0.1:${port}/api/ai/qa`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(body),
  });
  const raw = await res.text();
  if (!res.ok) return { status: res.status, error: JSON.parse(raw).error, events: [], raw };
  assert.equal(res.headers.get('content-type'), 'text/event-stream; charset=utf-8');
  assert.ok(!raw.includes('\r'), 'LF-only framing');
  assert.ok(raw.endsWith('\n\n'), 'the last record ends with its blank line');
  const records = raw.split('\n\n').slice(0, -1);
  const events = records.map((record) => {
    assert.match(record, /^data: [^\n]+$/, 'one data line per record');
    return JSON.parse(record.slice(6));
  });
  return { status: res.status, error: null, events, raw };
}

/**
 * A SearXNG stand-in recording its queries, which also serves the pages it
 * finds: by default two results elsewhere; `results` and `pages` change that.
 */
async function startSearch() {
  /** @type {string[]} */
  const queries = [];
  /** @type {string[]} */
  const pagesRead = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://x');
    if (url.pathname.startsWith('/page/')) {
      pagesRead.push(url.pathname);
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(`<html><body><p>${fake.pages.get(url.pathname) ?? ''}</p></body></html>`);
      return;
    }
    queries.push(url.searchParams.get('q') ?? '');
    res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify({ results: fake.results }));
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const fake = {
    queries,
    pagesRead,
    base: `http://127.0.0.1:${/** @type {import('node:net').AddressInfo} */ (server.address()).port}`,
    /** @type {Array<{ url: string, title: string, content?: string }>} */
    results: [
      { url: 'https://example.test/one', title: 'One', content: 'First snippet' },
      { url: 'https://example.test/two', title: 'Two', content: 'Second snippet' },
    ],
    /** @type {Map<string, string>} page text by path */
    pages: new Map(),
    close: async () => {
      server.closeAllConnections();
      server.close();
      await once(server, 'close');
    },
  };
  return fake;
}

describe('AI providers and questions', () => {
  const tmp = tempDir();
  /** @type {Awaited<ReturnType<typeof startFakeAi>>} */
  let local;
  /** @type {Awaited<ReturnType<typeof startFakeAi>>} */
  let remote;
  /** @type {Awaited<ReturnType<typeof startSearch>>} */
  let search;
  /** @type {Awaited<ReturnType<typeof startEngineWithDb>>} */
  let engine;
  /** @type {ReturnType<typeof client>} */
  let api;
  /** @type {{ mapId: string, rootId: string, childId: string, otherMapNode: string }} */
  let ids;
  const dbFile = path.join(tmp.dir, 'velmorant.db');

  before(async () => {
    local = await startFakeAi({ models: ['nomic-embed-text', 'fake-chat'] });
    remote = await startFakeAi({ key: REMOTE_KEY, models: ['remote-model', 'claude-haiku-4-5'] });
    search = await startSearch();
    engine = await startEngineWithDb(dbFile, {
      VELMORANT_AI_BASE_LMSTUDIO: local.base,
      VELMORANT_AI_BASE_OLLAMA: local.base,
      VELMORANT_AI_BASE_ANTHROPIC: remote.base,
      VELMORANT_AI_BASE_OPENAI: remote.base,
      ANTHROPIC_API_KEY: REMOTE_KEY,
    });
    api = engine.api;
    const map = (await api.post('/api/maps', { title: 'Cathedrals' })).body.map;
    const child = (await api.post('/api/nodes', { mapId: map.id, parentId: map.rootNodeId, title: 'Arches' })).body.node;
    await api.patch(`/api/nodes/${child.id}`, { contentJson: { markdown: 'SECRET-CONTENT pointed arches', notes: ['SECRET-NOTE one'] } });
    const other = (await api.post('/api/maps', { title: 'Other map' })).body.map;
    ids = { mapId: map.id, rootId: map.rootNodeId, childId: child.id, otherMapNode: other.rootNodeId };
    await api.patch('/api/sources/config', { provider: 'searxng', baseUrl: search.base });
  });

  after(async () => {
    if (engine) await engine.stop();
    await Promise.all([local?.close(), remote?.close(), search?.close()]);
    tmp.remove();
  });

  it('lists the four providers with status and models, chat models first', async () => {
    const { status, body } = await api.get('/api/ai/providers');
    assert.equal(status, 200);
    const byId = Object.fromEntries(body.providers.map((/** @type {any} */ p) => [p.id, p]));
    assert.deepEqual(body.providers.map((/** @type {any} */ p) => p.id), ['lmstudio', 'ollama', 'openai', 'anthropic']);
    assert.deepEqual(byId.lmstudio.models, ['fake-chat', 'nomic-embed-text']);
    assert.equal(byId.lmstudio.status, 'ok');
    assert.equal(byId.ollama.status, 'ok');
    assert.deepEqual([byId.openai.status, byId.openai.hasApiKey, byId.openai.requiresApiKey], ['needs-key', false, true]);
    assert.deepEqual([byId.anthropic.status, byId.anthropic.hasApiKey, byId.anthropic.local], ['ready', true, false]);
    assert.ok(byId.openai.models.length > 0, 'a remote provider offers known models without a key');
    assert.deepEqual(byId.anthropic.models, ['claude-haiku-4-5', 'remote-model'], 'with a key, the live list, known chat models first');

    assert.deepEqual((await api.get('/api/ai/models?provider=ollama')).body, { models: ['fake-chat', 'nomic-embed-text'], source: 'live' });
    const before = remote.requests.length;
    const openai = (await api.get('/api/ai/models?provider=openai')).body;
    assert.equal(openai.source, 'known');
    assert.equal(remote.requests.length, before, 'no listing is asked without a key');
    assert.deepEqual((await api.get('/api/ai/models?provider=anthropic')).body, { models: ['claude-haiku-4-5', 'remote-model'], source: 'live' });
    const listing = remote.requests.at(-1);
    assert.deepEqual([listing?.path, listing?.headers['x-api-key']], ['/v1/models', REMOTE_KEY]);
    assert.equal((await api.get('/api/ai/models?provider=nope')).status, 404);
  });

  it('sends the provider exactly what each gate setting allows', async () => {
    const base = { lang: 'en', provider: 'lmstudio', model: 'fake-chat', question: 'What is this about?' };
    const mapContext = { mapId: ids.mapId, confirmed: true };
    /** @param {unknown} body */
    const sent = async (body) => {
      const before = local.chats().length;
      const { events } = await ask(engine.port, body);
      assert.deepEqual(events.at(-1), { type: 'done' });
      const chats = local.chats().slice(before);
      assert.equal(chats.length, 1);
      return chats[0]?.body;
    };

    const none = await sent({ ...base, history: [] });
    assert.equal(none.messages.length, 2);
    assert.equal(
      none.messages[0].content,
      'You are the assistant of a knowledge-map workspace. Answer in English, in Markdown, concisely.',
    );
    assert.deepEqual(none.messages[1], { role: 'user', content: 'What is this about?' });
    assert.equal(none.tools, undefined, 'no proposal tools without the map');

    const titles = await sent({ ...base, mapContext: { ...mapContext, include: 'titles', focusNodeId: ids.childId } });
    const system = titles.messages[0].content;
    assert.ok(
      system.endsWith(`Map "Cathedrals" (titles only):\n- [${ids.rootId}] Cathedrals\n  - [${ids.childId}] Arches (focus)`),
      system,
    );
    assert.ok(!system.includes('SECRET'), 'titles scope sends no content or notes');
    assert.deepEqual(titles.tools.map((/** @type {any} */ t) => t.function.name), ['propose_node', 'propose_content']);

    const content = await sent({ ...base, mapContext: { ...mapContext, include: 'titles+content', cosmoSummary: 'COSMO TEXT' } });
    assert.ok(content.messages[0].content.includes('content: SECRET-CONTENT pointed arches\n    note: SECRET-NOTE one'));
    assert.ok(content.messages[0].content.endsWith('Cosmo structure of the map:\nCOSMO TEXT'));

    const documentOnly = await sent({ ...base, documentSummary: 'Documento corrente (outline per l\'assistente):\n- Arches' });
    assert.ok(documentOnly.messages[0].content.endsWith("Document outline:\nDocumento corrente (outline per l'assistente):\n- Arches"));
    assert.ok(!documentOnly.messages[0].content.includes(ids.childId), 'no map data without the map context');

    const history = await sent({
      ...base,
      history: [
        { role: 'user', content: 'Earlier?' },
        { role: 'assistant', content: '' },
      ],
    });
    assert.deepEqual(history.messages.slice(1), [
      { role: 'user', content: 'Earlier?' },
      { role: 'user', content: 'What is this about?' },
    ]);
    const draft = await sent({ ...base, draft: true, mapContext: { ...mapContext, include: 'titles+content' } });
    assert.match(draft.messages[0].content, /First-draft mode: for each section node of the map, call propose_content once/);
    const draftWithoutMap = await sent({ ...base, draft: true });
    assert.ok(!draftWithoutMap.messages[0].content.includes('First-draft'), 'no draft request without the map');

    // A model that calls the tools anyway, without the map, proposes nothing.
    local.queue({ text: ['ok'], toolCalls: [{ name: 'propose_content', args: { nodeId: ids.childId, markdown: 'x' } }] });
    const { events } = await ask(engine.port, base);
    assert.deepEqual(events, [{ type: 'delta', text: 'ok' }, { type: 'done' }]);
    assert.equal(search.queries.length, 0, 'no web search without a confirmed query');
  });

  /** Refs of the proposals sent by the streaming test, decided by the next one. */
  /** @type {string[]} */
  const refs = [];

  it('streams text and tool calls in every protocol, dropping invalid proposals', async () => {
    const good = { name: 'propose_node', args: { parentNodeId: ids.childId, title: 'Flying buttresses', note: 'why' }, pieces: 5 };
    const calls = [
      good,
      { name: 'propose_content', args: { nodeId: ids.childId, markdown: 'More', mode: 'replace' }, pieces: 3 },
      { name: 'propose_node', args: { parentNodeId: ids.otherMapNode, title: 'Elsewhere' } },
      { name: 'propose_content', args: { nodeId: 'no-such-node', markdown: 'x' } },
      { name: 'propose_content', args: { nodeId: ids.childId, markdown: 'x', mode: 'rewrite' } },
      { name: 'propose_citation', args: { nodeId: ids.childId, sourceUrl: 'https://example.test/one', quote: 'q' } },
      { name: 'delete_everything', args: {} },
    ];
    const expected = [
      { type: 'delta', text: 'Gothic ' },
      { type: 'delta', text: 'città 🚀' },
      { type: 'proposal', proposalType: 'node', title: 'Flying buttresses', parentTitle: 'Arches', parentNodeId: ids.childId, note: 'why' },
      { type: 'proposal', proposalType: 'content', nodeId: ids.childId, markdown: 'More', mode: 'replace' },
      { type: 'done' },
    ];
    for (const [provider, fake] of /** @type {const} */ ([
      ['lmstudio', local],
      ['ollama', local],
      ['anthropic', remote],
    ])) {
      fake.queue({ text: ['Gothic ', 'città 🚀'], toolCalls: calls });
      const { events } = await ask(engine.port, {
        provider,
        model: 'm',
        question: 'Suggest',
        mapContext: { mapId: ids.mapId, include: 'titles', confirmed: true },
      });
      assert.deepEqual(
        events.map(({ ref, ...rest }) => rest),
        expected,
        provider,
      );
      refs.push(...events.filter((e) => e.type === 'proposal').map((e) => e.ref));
    }
    assert.equal(remote.chats().at(-1)?.headers['x-api-key'], REMOTE_KEY);

    // Each proposal sent is kept with its map, undecided, and named by its ref.
    const rows = await engine.withDb((db) =>
      refs.map((ref) => /** @type {any} */ (db.prepare('SELECT map_id, type, payload, status, origin, decided_at FROM ai_proposals WHERE id = ?').get(ref))),
    );
    assert.equal(new Set(refs).size, 6);
    assert.deepEqual(rows[0], {
      map_id: ids.mapId,
      type: 'node',
      payload: JSON.stringify({ title: 'Flying buttresses', parentTitle: 'Arches', parentNodeId: ids.childId, note: 'why' }),
      status: 'proposed',
      origin: 'qa',
      decided_at: null,
    });
    assert.deepEqual(rows[1] && [rows[1].type, JSON.parse(rows[1].payload).mode], ['content', 'replace']);
  });

  it('keeps the decision on each proposal, once', async () => {
    const [accepted, rejected] = refs;
    const decide = (/** @type {unknown} */ ref, /** @type {unknown} */ status) => api.patch(`/api/ai/proposals/${ref}`, { status });
    const first = await decide(accepted, 'accepted');
    assert.equal(first.status, 200);
    assert.deepEqual([first.body.proposal.id, first.body.proposal.status], [accepted, 'accepted']);
    assert.equal((await decide(accepted, 'accepted')).body.proposal.decidedAt, first.body.proposal.decidedAt, 'the same decision again changes nothing');
    const other = await decide(accepted, 'rejected');
    assert.deepEqual([other.status, other.body.error.code, other.body.error.status], [409, 'PROPOSAL_DECIDED', 'accepted']);
    assert.equal((await decide(rejected, 'rejected')).status, 200);
    assert.equal((await decide('no-such-ref', 'accepted')).status, 404);
    assert.equal((await decide(rejected, 'proposed')).status, 400);

    const rows = await engine.withDb((db) => db.prepare('SELECT id, status, decided_at FROM ai_proposals WHERE id IN (?, ?)').all(accepted, rejected));
    assert.deepEqual(Object.fromEntries(rows.map((/** @type {any} */ r) => [r.id, r.status])), { [accepted]: 'accepted', [rejected]: 'rejected' });
    assert.ok(rows.every((/** @type {any} */ r) => Number.isInteger(r.decided_at)));
  });

  it('records the usage of every question the provider answered, and none for a refused one', async () => {
    const before = await engine.withDb((db) => /** @type {number} */ (db.prepare('SELECT count(*) FROM ai_usage').pluck().get()));
    for (const provider of ['lmstudio', 'ollama', 'anthropic']) {
      const { events } = await ask(engine.port, { provider, model: `${provider}-model`, question: 'Count me' });
      assert.deepEqual(events.at(-1), { type: 'done' });
    }
    assert.equal((await ask(engine.port, { provider: 'openai', model: 'gpt-4o', question: 'q' })).status, 400);
    const rows = await engine.withDb((db) =>
      db.prepare('SELECT provider, model, operation, tokens_in, tokens_out, duration_ms FROM ai_usage ORDER BY created_at, rowid').all().slice(before),
    );
    assert.deepEqual(
      rows.map((/** @type {any} */ r) => [r.provider, r.model, r.operation, r.tokens_in, r.tokens_out]),
      ['lmstudio', 'ollama', 'anthropic'].map((p) => [p, `${p}-model`, 'qa', FAKE_USAGE.tokensIn, FAKE_USAGE.tokensOut]),
    );
    assert.ok(rows.every((/** @type {any} */ r) => Number.isInteger(r.duration_ms) && r.duration_ms >= 0));
    assert.deepEqual(local.chats().at(-2)?.body.stream_options, { include_usage: true }, 'the OpenAI-compatible stream is asked for its usage');
  });

  it('searches only the confirmed query, numbers the sources and checks citations against them', async () => {
    local.queue({
      text: ['See [1].'],
      toolCalls: [
        { name: 'propose_citation', args: { nodeId: ids.childId, sourceUrl: 'https://example.test/two', quote: 'x'.repeat(6000) }, pieces: 4 },
        { name: 'propose_citation', args: { nodeId: ids.childId, sourceUrl: 'https://invented.test/', quote: 'q' } },
        { name: 'propose_citation', args: { nodeId: ids.otherMapNode, sourceUrl: 'https://example.test/one', quote: 'q' } },
      ],
    });
    const { events } = await ask(engine.port, {
      provider: 'lmstudio',
      model: 'fake-chat',
      question: 'Tell me  ',
      webSearchQuery: '  gothic   arches ',
      mapContext: { mapId: ids.mapId, include: 'titles', confirmed: true },
    });
    assert.deepEqual(search.queries, ['gothic arches']);
    assert.deepEqual(events.slice(0, 3), [
      { type: 'tool', name: 'web_search', args: { q: 'gothic arches' } },
      { type: 'source', url: 'https://example.test/one', title: 'One' },
      { type: 'source', url: 'https://example.test/two', title: 'Two' },
    ]);
    const proposals = events.filter((e) => e.type === 'proposal');
    assert.equal(proposals.length, 1);
    assert.equal(proposals[0].sourceUrl, 'https://example.test/two');
    assert.equal(proposals[0].sourceTitle, 'Two');
    assert.equal(proposals[0].quote.length, 5000);
    const system = local.chats().at(-1)?.body.messages[0].content;
    assert.ok(system.includes('[1] One — https://example.test/one\nFirst snippet\n\n[2] Two — https://example.test/two'));
    assert.ok(local.chats().at(-1)?.body.tools.some((/** @type {any} */ t) => t.function.name === 'propose_citation'));
  });

  it('deep search reads the pages found, orders them by the question and gives the model their text', async () => {
    const pages = ['bread flour yeast oven', 'medieval cathedral architecture gothic arches', 'football match goals'];
    const plain = search.results;
    search.results = pages.map((_, i) => ({ url: `${search.base}/page/${i + 1}`, title: `P${i + 1}`, content: `snippet ${i + 1}` }));
    pages.forEach((words, i) => search.pages.set(`/page/${i + 1}`, words));
    try {
      const question = 'Which gothic cathedral arches matter?';
      /** @param {boolean} deep */
      const run = async (deep) => {
        const queries = search.queries.length;
        const { events } = await ask(engine.port, { provider: 'lmstudio', model: 'fake-chat', question, webSearchQuery: 'arches', ...(deep ? { webSearchDeep: true } : {}) });
        assert.deepEqual(search.queries.slice(queries), ['arches'], 'only the confirmed query is searched');
        assert.deepEqual(events.at(-1), { type: 'done' });
        return { sources: events.filter((e) => e.type === 'source').map((e) => e.title), system: local.chats().at(-1)?.body.messages[0].content };
      };

      const shallow = await run(false);
      assert.deepEqual(shallow.sources, ['P1', 'P2', 'P3']);
      assert.equal(search.pagesRead.length, 0, 'a plain search reads no page');
      assert.ok(!shallow.system.includes('gothic arches'));

      const deep = await run(true);
      assert.equal(deep.sources[0], 'P2', 'the page closest to the question comes first');
      assert.deepEqual([...deep.sources].sort(), ['P1', 'P2', 'P3']);
      assert.deepEqual([...search.pagesRead].sort(), ['/page/1', '/page/2', '/page/3']);
      assert.match(deep.system, new RegExp(`\\[1\\] P2 — ${search.base}/page/2\\n[^\\n]*medieval cathedral architecture gothic arches`), 'the model sees the page text as source [1]');
    } finally {
      search.results = plain;
      search.pages.clear();
    }
  });

  it('refuses before any stream: a missing key, an unknown provider, an unconfirmed map, a map node elsewhere', async () => {
    const before = remote.chats().length;
    const missing = await ask(engine.port, { provider: 'openai', model: 'gpt-4o', question: 'q' });
    assert.equal(missing.status, 400);
    assert.deepEqual([missing.error.code, missing.error.provider, missing.error.apiKeyEnv], ['MISSING_API_KEY', 'openai', 'OPENAI_API_KEY']);
    assert.equal(remote.chats().length, before);

    const cases = [
      [{ provider: 'nope', model: 'm', question: 'q' }, 404],
      [{ provider: 'lmstudio', model: 'm', question: '   ' }, 400],
      [{ provider: 'lmstudio', model: 'm', question: 'q', mapContext: { mapId: ids.mapId, include: 'titles', confirmed: false } }, 400],
      [{ provider: 'lmstudio', model: 'm', question: 'q', mapContext: { mapId: ids.mapId, include: 'titles', confirmed: true, focusNodeId: ids.otherMapNode } }, 400],
      [{ provider: 'lmstudio', model: 'm', question: 'q', webSearchQuery: ' a ' }, 400],
    ];
    for (const [body, status] of cases) assert.equal((await ask(engine.port, body)).status, status, JSON.stringify(body));
  });

  it('probes tool support, uses a typed key once and never shows or logs a key', async () => {
    local.queue({ toolCalls: [{ name: 'ping', args: { ok: true } }] });
    const supported = await api.post('/api/ai/probe-tools', { provider: 'lmstudio', model: 'fake-chat' });
    assert.equal(supported.body.toolsSupported, true);
    assert.equal(typeof supported.body.durationMs, 'number');

    local.queue({ status: 400, error: 'registry/fake-chat does not support tools' });
    const refused = (await api.post('/api/ai/probe-tools', { provider: 'ollama', model: 'fake-chat' })).body;
    assert.equal(refused.toolsSupported, false);
    assert.equal(refused.reason, 'tools refused');
    assert.match(refused.detail, /does not support tools/);

    assert.deepEqual((await api.post('/api/ai/probe-tools', { provider: 'lmstudio', model: '' })).body, {
      toolsSupported: false,
      reason: 'no model',
      durationMs: 0,
    });

    // The typed key reaches the provider for this call only; a wrong one is
    // echoed by the provider and masked in the detail.
    remote.queue({ toolCalls: [{ name: 'ping', args: {} }] });
    const typed = await api.post('/api/ai/probe-tools', { provider: 'openai', model: 'gpt-4o', apiKey: REMOTE_KEY });
    assert.equal(typed.body.toolsSupported, true);
    assert.equal(remote.chats().at(-1)?.headers.authorization, `Bearer ${REMOTE_KEY}`);
    const wrong = await api.post('/api/ai/probe-tools', { provider: 'openai', model: 'gpt-4o', apiKey: TYPED_KEY });
    assert.equal(wrong.body.toolsSupported, false);
    assert.match(wrong.body.detail, /HTTP 401/);
    assert.ok(!JSON.stringify(wrong.body).includes(TYPED_KEY.slice(3, 15)));
    const again = await ask(engine.port, { provider: 'openai', model: 'gpt-4o', question: 'q' });
    assert.equal(again.error?.code, 'MISSING_API_KEY', 'the typed key was not kept');

    const providers = JSON.stringify((await api.get('/api/ai/providers')).body);
    for (const key of [REMOTE_KEY, TYPED_KEY]) {
      assert.ok(!providers.includes(key));
      assert.ok(!engine.stdout().includes(key) && !engine.stderr().includes(key), 'no key in any log line');
    }
  });
});

describe('AI providers down or stalling', () => {
  const tmp = tempDir();
  /** @type {Awaited<ReturnType<typeof startFakeAi>>} */
  let stalling;
  /** @type {Awaited<ReturnType<typeof startFakeAi>>} */
  let guarded;
  const WRONG_KEY = 'sk-wrong-key-0123456789abcdef';
  const dbFile = path.join(tmp.dir, 'velmorant.db');
  /** @type {Awaited<ReturnType<typeof startEngineWithDb>>} */
  let engine;
  /** A loopback port with nothing listening. */
  let closedPort = 0;

  before(async () => {
    stalling = await startFakeAi();
    guarded = await startFakeAi({ key: 'sk-right-key-fedcba9876543210' });
    const probe = http.createServer();
    probe.listen(0, '127.0.0.1');
    await once(probe, 'listening');
    closedPort = /** @type {import('node:net').AddressInfo} */ (probe.address()).port;
    probe.close();
    await once(probe, 'close');
    engine = await startEngineWithDb(dbFile, {
      VELMORANT_AI_BASE_LMSTUDIO: `http://127.0.0.1:${closedPort}`,
      VELMORANT_AI_BASE_OLLAMA: stalling.base,
      VELMORANT_AI_BASE_OPENAI: `http://127.0.0.1:${closedPort}`,
      OPENAI_API_KEY: 'sk-openai-key-0123456789abcdef',
      VELMORANT_AI_BASE_ANTHROPIC: guarded.base,
      ANTHROPIC_API_KEY: WRONG_KEY,
      VELMORANT_AI_IDLE_TIMEOUT_MS: '400',
    });
  });

  after(async () => {
    if (engine) await engine.stop();
    await Promise.all([stalling?.close(), guarded?.close()]);
    tmp.remove();
  });

  it('reports an unreachable provider as a status, a failing listing and an error event', async () => {
    const api = client(engine.port);
    const lm = (await api.get('/api/ai/providers')).body.providers.find((/** @type {any} */ p) => p.id === 'lmstudio');
    assert.deepEqual([lm.status, lm.models], ['unreachable', []]);
    const models = await api.get('/api/ai/models?provider=lmstudio');
    assert.equal(models.status, 502);
    assert.equal(models.body.error.code, 'AI_PROVIDER_UNREACHABLE');
    const { events } = await ask(engine.port, { provider: 'lmstudio', model: 'm', question: 'q' });
    assert.equal(events.length, 1);
    assert.equal(events[0].type, 'error');
    assert.equal(events[0].code, 'AI_PROVIDER_UNREACHABLE');
    const usage = /** @type {any[]} */ (
      await engine.withDb((db) => db.prepare("SELECT tokens_in, tokens_out, duration_ms FROM ai_usage WHERE provider = 'lmstudio'").all())
    );
    assert.equal(usage.length, 1, 'a failed question is recorded too');
    assert.deepEqual([usage[0]?.tokens_in, usage[0]?.tokens_out], [null, null]);
  });

  it('falls back to the known models of a remote provider whose listing fails, saying why', async () => {
    const api = client(engine.port);
    const listed = Object.fromEntries((await api.get('/api/ai/providers')).body.providers.map((/** @type {any} */ p) => [p.id, p]));
    for (const id of ['openai', 'anthropic']) {
      assert.equal(listed[id].status, 'ready');
      const { status, body } = await api.get(`/api/ai/models?provider=${id}`);
      assert.equal(status, 200);
      assert.equal(body.source, 'known');
      assert.deepEqual(body.models, listed[id].models);
      assert.ok(body.models.length > 0);
      assert.match(body.reason, id === 'openai' ? /^OpenAI did not list its models \(cannot connect/ : /^Anthropic did not list its models \(HTTP 401/);
      assert.ok(!body.reason.includes(WRONG_KEY.slice(3, 14)), 'the key echoed by the provider is masked');
    }
    assert.equal(guarded.requests.at(-1)?.headers['x-api-key'], WRONG_KEY);
  });

  it('ends a provider that stops mid-answer or never answers with an error event', async () => {
    for (const reply of [{ text: ['partial', 'never'], stall: true }, { hang: true }]) {
      stalling.queue(reply);
      const { events } = await ask(engine.port, { provider: 'ollama', model: 'm', question: 'q' });
      assert.equal(events.at(-1)?.type, 'error');
      assert.equal(events.at(-1)?.code, 'AI_PROVIDER_TIMEOUT');
      if (reply.stall) assert.deepEqual(events[0], { type: 'delta', text: 'partial' });
    }
  });
});
