import assert from 'node:assert/strict';
import { once } from 'node:events';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { BUILTIN_MODEL, builtinVector } from '../src/embedder/builtin.mjs';
import { remoteEmbedder } from '../src/embedder/remote.mjs';
import { cosine, topIndices } from '../src/embedder/vectors.mjs';
import { client, startEngineWithDb, tempDir } from './helpers.mjs';
import { waitFor } from './media-support.mjs';

/**
 * A loopback stand-in for an embedding service that speaks Ollama's
 * /api/embed and the OpenAI-compatible /v1/embeddings. Its vectors have one
 * dimension per topic, found from words that share no letters with each
 * other, so its ranking is not the built-in one's. Every request is recorded.
 */
const TOPICS = [
  ['bread', 'loaf', 'baguette', 'sourdough', 'bakery', 'yeast'],
  ['cathedral', 'arches', 'nave', 'gothic', 'buttress'],
  ['river', 'bridge', 'flood'],
];
async function startFakeEmbedder() {
  /** @type {Array<{ url: string, headers: http.IncomingHttpHeaders, body: any }>} */
  const seen = [];
  let failWith = 0;
  /** @type {Promise<void> | null} */
  let held = null;
  const server = http.createServer(async (req, res) => {
    let raw = '';
    for await (const chunk of req) raw += chunk;
    const body = JSON.parse(raw);
    seen.push({ url: req.url ?? '', headers: req.headers, body });
    if (held) await held;
    if (failWith) {
      res.writeHead(failWith, { 'content-type': 'application/json' }).end('{"error":"model exploded"}');
      return;
    }
    /** @param {string} text */
    const vector = (text) => {
      const lower = text.toLowerCase();
      const v = TOPICS.map((words) => words.filter((w) => lower.includes(w)).length);
      return [...v, 0.01];
    };
    const vectors = body.input.map(vector);
    const answer = req.url === '/api/embed'
      ? { model: body.model, embeddings: vectors }
      // Out of order on purpose: items carry their index.
      : { object: 'list', data: vectors.map((/** @type {number[]} */ e, /** @type {number} */ index) => ({ object: 'embedding', index, embedding: e })).reverse() };
    res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(answer));
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const port = /** @type {import('node:net').AddressInfo} */ (server.address()).port;
  return {
    seen,
    base: `http://127.0.0.1:${port}`,
    /** @param {number} status */
    fail: (status) => (failWith = status),
    /** Holds every answer until the returned function is called. */
    hold: () => {
      /** @type {() => void} */
      let release = () => {};
      held = new Promise((resolve) => (release = resolve));
      return () => {
        held = null;
        release();
      };
    },
    close: async () => {
      server.closeAllConnections();
      server.close();
      await once(server, 'close');
    },
  };
}

describe('embedding vectors', () => {
  it('keeps the best scores above the floor, best first, ties in order', () => {
    const scores = [0.2, 0.9, -0.5, 0.9, 0.05, 0.7, 0];
    assert.deepEqual(topIndices(scores, 3), [1, 3, 5]);
    assert.deepEqual(topIndices(scores, 10, 0.1), [1, 3, 5, 0]);
    assert.deepEqual(topIndices(scores, 2, 0, (i) => i !== 1), [3, 5]);
    assert.deepEqual(topIndices(scores, 0), []);
  });

  it('gives the built-in vector unit length, the same for the same text, and ranks shared wording first', () => {
    const a = builtinVector('Gothic cathedrals have pointed arches');
    assert.equal(a.length, 512);
    assert.ok(Math.abs(cosine(a, a) - 1) < 1e-5);
    assert.deepEqual(builtinVector('Gothic cathedrals have pointed arches'), a);
    const near = cosine(a, builtinVector('The arches of a gothic cathedral'));
    const far = cosine(a, builtinVector('Bread needs flour, water and yeast'));
    assert.ok(near > 0.3 && Math.abs(far) < 0.08, `${near} ${far}`);
    // Stop words and punctuation alone give no vector at all.
    assert.ok(builtinVector('the and of, il la!').every((x) => x === 0));
  });
});

describe('remote embedders', () => {
  /** @type {Awaited<ReturnType<typeof startFakeEmbedder>>} */
  let fake;
  before(async () => (fake = await startFakeEmbedder()));
  after(() => fake.close());

  it('reads Ollama and OpenAI-compatible answers in order, the key only in its header', async () => {
    const key = 'sk-test-secret-0123456789';
    const ollama = remoteEmbedder({ kind: 'ollama', baseUrl: fake.base, model: 'nomic-embed-text', apiKey: null });
    const openai = remoteEmbedder({ kind: 'openai', baseUrl: fake.base, model: 'emb-small', apiKey: key });
    for (const embedder of [ollama, openai]) {
      const [bread, nave] = await embedder.embed(['a sourdough loaf', 'the nave']);
      assert.ok(bread[0] > 0.99 && nave[1] > 0.99, `${embedder.kind}: ${bread} ${nave}`);
    }
    assert.deepEqual(fake.seen.map((r) => [r.url, r.body.model, r.body.input.length]), [
      ['/api/embed', 'nomic-embed-text', 2],
      ['/v1/embeddings', 'emb-small', 2],
    ]);
    assert.equal(fake.seen[0].headers.authorization, undefined);
    assert.equal(fake.seen[1].headers.authorization, `Bearer ${key}`);
    assert.equal(openai.model, 'openai:emb-small');

    fake.fail(401);
    await assert.rejects(openai.embed(['x']), (err) => {
      const e = /** @type {any} */ (err);
      return e.code === 'EMBEDDER_FAILED' && !e.message.includes(key);
    });
    fake.fail(0);
    const closed = remoteEmbedder({ kind: 'ollama', baseUrl: 'http://127.0.0.1:1', model: 'm', apiKey: null });
    await assert.rejects(closed.embed(['x']), { code: 'EMBEDDER_UNREACHABLE' });
  });
});

describe('similarity and search with the built-in embedder', () => {
  const tmp = tempDir();
  const file = path.join(tmp.dir, 'velmorant.db');
  /** @type {Awaited<ReturnType<typeof startEngineWithDb>>} */
  let engine;
  /** @type {ReturnType<typeof client>} */
  let api;
  /** @type {any} */
  let map;
  /** @type {Record<string, string>} */
  const ids = {};

  /** @param {string} mapId @param {string} parentId @param {string} title @param {string} [markdown] @param {string[]} [notes] */
  async function node(mapId, parentId, title, markdown = '', notes = []) {
    const res = await api.post('/api/nodes', { mapId, parentId, title, contentJson: { markdown, notes } });
    assert.equal(res.status, 201, JSON.stringify(res.body));
    return /** @type {string} */ (res.body.node.id);
  }
  /** @param {string} nodeId */
  const similar = (nodeId) => api.get(`/api/search/similar/${nodeId}?limit=10`);

  before(async () => {
    engine = await startEngineWithDb(file);
    api = engine.api;
    map = (await api.post('/api/maps', { title: 'Medieval towns' })).body.map;
    const r = map.rootNodeId;
    ids.gothic = await node(map.id, r, 'Gothic cathedrals', 'Pointed arches and flying buttresses.');
    ids.arches = await node(map.id, r, 'Cathedral arches', '', ['The nave is vaulted with pointed arches.']);
    ids.bread = await node(map.id, r, 'Bread', 'Flour, water and yeast.');
    ids.sourdough = await node(map.id, r, 'Sourdough bread', 'A slow yeast.');
    ids.alone = await node(map.id, r, 'Zzyzx quokka');
    const other = (await api.post('/api/maps', { title: 'Elsewhere' })).body.map;
    ids.elsewhere = await node(other.id, other.rootNodeId, 'Gothic cathedrals', 'Pointed arches and flying buttresses.');
  });
  after(async () => {
    await engine.stop();
    tmp.remove();
  });

  it('answers 404 before the workspace is indexed, and re-indexes it once asked', async () => {
    const before = await similar(ids.gothic);
    assert.deepEqual([before.status, before.body.error.code], [404, 'NOT_INDEXED']);
    assert.deepEqual((await api.post('/api/search/similar', { nodeIds: [ids.gothic] })).body, { lists: [{ nodeId: ids.gothic, hits: null }] });
    assert.equal((await api.post('/api/search/reindex', { workspaceId: 'no-such-workspace' })).status, 404);
    assert.equal((await api.post('/api/search/reindex', {})).status, 400);

    const res = await api.post('/api/search/reindex', { workspaceId: map.workspaceId });
    assert.equal(res.status, 200, JSON.stringify(res.body));
    // Two roots and six nodes; no sources or transcripts yet.
    assert.deepEqual(res.body, {
      ok: true,
      indexed: { nodes: { embedded: 8, unchanged: 0, removed: 0 }, sources: { embedded: 0, unchanged: 0, removed: 0 }, media: { embedded: 0, unchanged: 0, removed: 0 } },
    });
    const row = await engine.withDb((db) => db.prepare('SELECT embedding, model, map_id FROM node_embeddings WHERE node_id = ?').get(ids.gothic));
    assert.deepEqual([/** @type {any} */ (row).embedding.length, /** @type {any} */ (row).model, /** @type {any} */ (row).map_id], [2048, BUILTIN_MODEL, map.id]);
  });

  it('ranks the nodes of the same map, best first, and knows a node without neighbours', async () => {
    const gothic = await similar(ids.gothic);
    assert.equal(gothic.status, 200);
    assert.equal(gothic.body.hits[0].nodeId, ids.arches);
    assert.ok(!gothic.body.hits.some((/** @type {any} */ h) => h.nodeId === ids.elsewhere || h.nodeId === ids.gothic));
    const scores = gothic.body.hits.map((/** @type {any} */ h) => h.score);
    assert.deepEqual(scores, [...scores].sort((a, b) => b - a));
    assert.ok(scores.every((/** @type {number} */ s) => s > 0 && s <= 1));
    assert.equal((await similar(ids.bread)).body.hits[0].nodeId, ids.sourdough);
    assert.deepEqual((await similar(ids.alone)).body, { hits: [] });

    for (const [url, status] of [
      [`/api/search/similar/${ids.gothic}?limit=0`, 400],
      [`/api/search/similar/${ids.gothic}?limit=abc`, 400],
      ['/api/search/similar/no-such-node', 404],
    ]) {
      assert.equal((await api.get(/** @type {string} */ (url))).status, status, String(url));
    }
    assert.equal((await api.get(`/api/search/similar/${ids.gothic}?limit=1`)).body.hits.length, 1);

    // Many nodes in one request: each as asked alone, in the order asked.
    const asked = [ids.bread, 'no-such-node', ids.gothic, ids.alone];
    const many = await api.post('/api/search/similar', { nodeIds: asked, limit: 10 });
    assert.equal(many.status, 200);
    assert.deepEqual(
      many.body.lists,
      await Promise.all(asked.map(async (nodeId) => ({ nodeId, hits: (await similar(nodeId)).body.hits ?? null }))),
    );
    for (const body of [{}, { nodeIds: [] }, { nodeIds: 'x' }, { nodeIds: [3] }, { nodeIds: Array(101).fill(ids.gothic) }, { nodeIds: [ids.gothic], limit: 0 }]) {
      assert.equal((await api.post('/api/search/similar', body)).status, 400, JSON.stringify(body).slice(0, 60));
    }
  });

  it('follows edits, skips unchanged texts and drops stale rows', async () => {
    const breadAt = await engine.withDb((db) => db.prepare('SELECT indexed_at FROM node_embeddings WHERE node_id = ?').pluck().get(ids.bread));
    // The lone node now speaks of cathedrals: the next query sees it.
    await api.patch(`/api/nodes/${ids.alone}`, { contentJson: { markdown: 'Gothic cathedral with pointed arches' } });
    const fresh = await hitsOf(ids.alone);
    assert.ok(fresh.some((/** @type {any} */ h) => h.nodeId === ids.gothic));
    // A node made after the re-index is indexed on the next query too.
    const late = await node(map.id, map.rootNodeId, 'Yeast bread rising');
    assert.equal((await similar(late)).status, 200);

    // A row of another model and a row of a node left without text are stale.
    await engine.withDb((db) => {
      db.prepare("UPDATE node_embeddings SET model = 'old-model' WHERE node_id = ?").run(ids.sourdough);
      db.prepare("UPDATE nodes SET title = '', content_json = '{}' WHERE id = ?").run(ids.arches);
    });
    const res = await api.post('/api/search/reindex', { workspaceId: map.workspaceId });
    assert.deepEqual(res.body.indexed.nodes, { embedded: 1, unchanged: 7, removed: 2 });
    assert.equal((await similar(ids.arches)).status, 404);
    assert.deepEqual(
      await engine.withDb((db) => [db.prepare('SELECT indexed_at FROM node_embeddings WHERE node_id = ?').pluck().get(ids.bread), db.prepare('SELECT count(*) FROM node_embeddings WHERE model = ?').pluck().get('old-model')]),
      [breadAt, 0],
    );
    // Unchanged once more: nothing embedded.
    assert.deepEqual((await api.post('/api/search/reindex', { workspaceId: map.workspaceId })).body.indexed.nodes, { embedded: 0, unchanged: 8, removed: 0 });

    // A deleted node leaves the answers with its row.
    assert.ok((await hitsOf(ids.bread)).some((/** @type {any} */ h) => h.nodeId === late));
    await api.del(`/api/nodes/${late}`);
    assert.ok(!(await hitsOf(ids.bread)).some((/** @type {any} */ h) => h.nodeId === late));
    assert.equal((await similar(late)).status, 404);

    /** @param {string} nodeId */
    async function hitsOf(nodeId) {
      const r = await similar(nodeId);
      assert.equal(r.status, 200);
      return r.body.hits;
    }
  });

  it('searches nodes, sources and transcripts of the workspace, with their maps', async () => {
    const ws = map.workspaceId;
    const { source, media } = await engine.withDb((db) => {
      const source = /** @type {string} */ (
        db.prepare(`INSERT INTO sources (workspace_id, url, title, snapshot_text, snapshot_hash) VALUES (?, 'https://example.org/sourdough', 'Baking', 'Sourdough starters and bread yeast', 'h1') RETURNING id`).pluck().get(ws)
      );
      db.prepare("INSERT INTO citations (node_id, source_id, map_id, quote) VALUES (?, ?, ?, 'q')").run(ids.bread, source, map.id);
      const media = /** @type {string} */ (
        db.prepare(`INSERT INTO media_assets (workspace_id, node_id, kind, title, original_filename, storage_key, transcript_text)
                    VALUES (?, ?, 'audio', 'Interview', 'a.mp3', 'k1', 'We talked about sourdough bread and yeast for an hour') RETURNING id`).pluck().get(ws, ids.gothic)
      );
      return { source, media };
    });
    const res = await api.post('/api/search', { q: 'sourdough bread yeast', limit: 20 });
    assert.equal(res.status, 200, JSON.stringify(res.body));
    const hits = res.body.hits;
    const byKind = (/** @type {string} */ kind) => hits.find((/** @type {any} */ h) => h.kind === kind);
    assert.ok(byKind('node') && ['Sourdough bread', 'Bread', 'Yeast bread rising'].includes(byKind('node').title));
    assert.deepEqual(byKind('source'), { kind: 'source', mapId: map.id, mapTitle: 'Medieval towns', title: 'Baking', score: byKind('source').score, url: 'https://example.org/sourdough', sourceId: source });
    assert.deepEqual(byKind('transcription'), {
      kind: 'transcription', mapId: map.id, mapTitle: 'Medieval towns', title: 'Interview', score: byKind('transcription').score, mediaId: media, nodeId: ids.gothic, nodeTitle: 'Gothic cathedrals',
    });
    const scores = hits.map((/** @type {any} */ h) => h.score);
    assert.deepEqual(scores, [...scores].sort((a, b) => b - a));
    assert.ok(!hits.some((/** @type {any} */ h) => h.title === 'Zzyzx quokka'));

    const cathedral = (await api.post('/api/search', { q: 'gothic cathedral', limit: 20 })).body.hits;
    assert.deepEqual(new Set(cathedral.filter((/** @type {any} */ h) => h.title === 'Gothic cathedrals').map((/** @type {any} */ h) => h.mapTitle)), new Set(['Medieval towns', 'Elsewhere']));
    const narrowed = (await api.post('/api/search', { q: 'gothic cathedral', limit: 20, mapId: map.id })).body.hits;
    assert.ok(narrowed.length > 0 && narrowed.every((/** @type {any} */ h) => h.mapId === map.id));

    for (const body of [{ q: '  ' }, { q: 'x', limit: 101 }, { q: 'x', extra: 1 }]) {
      assert.equal((await api.post('/api/search', body)).status, 400, JSON.stringify(body));
    }
    assert.equal((await api.post('/api/search', { q: 'x', mapId: 'no-such-map' })).status, 404);
  });
});

describe('similarity, search and suggestions with an Ollama embedder', () => {
  const tmp = tempDir();
  const file = path.join(tmp.dir, 'velmorant.db');
  /** @type {Awaited<ReturnType<typeof startFakeEmbedder>>} */
  let fake;
  /** @type {Awaited<ReturnType<typeof startEngineWithDb>>} */
  let engine;
  /** @type {ReturnType<typeof client>} */
  let api;

  before(async () => {
    fake = await startFakeEmbedder();
    engine = await startEngineWithDb(file, {
      VELMORANT_EMBEDDER: 'ollama',
      VELMORANT_EMBED_BASE_URL: fake.base,
      VELMORANT_EMBED_MODEL: 'fake-embed',
    });
    api = engine.api;
  });
  after(async () => {
    await engine.stop();
    await fake.close();
    tmp.remove();
  });

  it('ranks by the service\'s vectors, sends only the texts, and reports its failures', async () => {
    const map = (await api.post('/api/maps', { title: 'Kitchen' })).body.map;
    /** @param {string} title @param {string} [markdown] */
    const node = async (title, markdown = '') =>
      /** @type {string} */ ((await api.post('/api/nodes', { mapId: map.id, parentId: map.rootNodeId, title, contentJson: { markdown } })).body.node.id);
    const loaf = await node('Sourdough loaf');
    const baguette = await node('Baguette', 'From the bakery');
    const nave = await node('Gothic nave');
    await node('River bridge');

    // While the service works, the re-index tells how far it has come.
    const progress = () => api.get(`/api/search/reindex?workspaceId=${map.workspaceId}`);
    assert.deepEqual((await progress()).body, { running: false, done: 0, total: 0 });
    assert.equal((await api.get('/api/search/reindex?workspaceId=no-such-workspace')).status, 404);
    const release = fake.hold();
    const running = api.post('/api/search/reindex', { workspaceId: map.workspaceId });
    await waitFor(async () => ((await progress()).body.total > 0 ? true : undefined), 'the re-index to count its texts');
    assert.deepEqual((await progress()).body, { running: true, done: 0, total: 5 });
    release();
    const res = await running;
    assert.deepEqual((await progress()).body, { running: false, done: 0, total: 0 });
    assert.deepEqual(res.body.indexed.nodes, { embedded: 5, unchanged: 0, removed: 0 });
    const sent = fake.seen.filter((r) => r.url === '/api/embed');
    assert.ok(sent.length > 0 && sent.every((r) => r.body.model === 'fake-embed'));
    assert.ok(sent.flatMap((r) => r.body.input).includes('Baguette\nFrom the bakery'));

    // No shared word, but the same topic for the service.
    const hits = (await api.get(`/api/search/similar/${loaf}?limit=10`)).body.hits;
    assert.equal(hits[0].nodeId, baguette);
    assert.ok(hits[0].score > 0.9);
    const found = (await api.post('/api/search', { q: 'a bakery', limit: 3 })).body.hits;
    assert.deepEqual(found.slice(0, 2).map((/** @type {any} */ h) => h.nodeId).sort(), [loaf, baguette].sort());

    // Unchanged texts are not sent again.
    const before = fake.seen.length;
    assert.deepEqual((await api.post('/api/search/reindex', { workspaceId: map.workspaceId })).body.indexed.nodes, { embedded: 0, unchanged: 5, removed: 0 });
    assert.equal(fake.seen.length, before);

    // Suggestions rank the workspace's sources by the same vectors.
    const oven = await engine.withDb((db) => {
      const add = db.prepare("INSERT INTO sources (workspace_id, url, title, snapshot_text, snapshot_hash) VALUES (?, ?, ?, ?, ?) RETURNING id").pluck();
      const oven = add.get(map.workspaceId, 'https://example.org/oven', 'Wood ovens', 'How a baguette gets its crust', 'a');
      add.get(map.workspaceId, 'https://example.org/arch', 'Vaults', 'Buttress and nave', 'b');
      return oven;
    });
    const suggested = (await api.get(`/api/sources/suggest?nodeId=${loaf}`)).body.sources;
    assert.equal(suggested[0].id, oven);
    assert.equal(suggested[0].citedOnNode, false);

    fake.fail(500);
    await api.patch(`/api/nodes/${nave}`, { title: 'Gothic nave, edited' });
    const failed = await api.get(`/api/search/similar/${nave}`);
    assert.deepEqual([failed.status, failed.body.error.code], [502, 'EMBEDDER_FAILED']);
    // Suggestions fall back on shared words while the service fails.
    await api.patch(`/api/nodes/${loaf}`, { title: 'Sourdough loaf from a wood oven' });
    const lexical = await api.get(`/api/sources/suggest?nodeId=${loaf}`);
    assert.equal(lexical.status, 200);
    assert.equal(lexical.body.sources[0].url, 'https://example.org/oven');
    fake.fail(0);
    assert.equal((await api.get(`/api/search/similar/${nave}`)).status, 200);
  });
});
