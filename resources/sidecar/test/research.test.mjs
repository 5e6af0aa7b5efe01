import assert from 'node:assert/strict';
import { once } from 'node:events';
import { statSync, readFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, beforeEach, describe, it } from 'node:test';
import { client, startEngine, startEngineWithDb, stopEngine, tempDir } from './helpers.mjs';

/**
 * One loopback server standing in for every search service and for the web
 * pages: it records each request and answers from the current fixtures.
 */
async function startFake() {
  /** @type {Array<{ method: string, url: string, headers: http.IncomingHttpHeaders, body: string }>} */
  const seen = [];
  /** @type {Map<string, (req: http.IncomingMessage, res: http.ServerResponse, body: string) => void>} */
  const routes = new Map();
  /** @type {Set<http.ServerResponse>} */
  const hanging = new Set();
  const server = http.createServer(async (req, res) => {
    let body = '';
    for await (const chunk of req) body += chunk;
    const url = req.url ?? '';
    if (!url.startsWith('/page/')) seen.push({ method: req.method ?? '', url, headers: req.headers, body });
    const handler = routes.get(`${req.method} ${url.split('?')[0]}`);
    if (!handler) {
      res.writeHead(404).end('not here');
      return;
    }
    if (handler === HANG) {
      hanging.add(res);
      return;
    }
    handler(req, res, body);
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const port = /** @type {import('node:net').AddressInfo} */ (server.address()).port;
  return {
    seen,
    routes,
    base: `http://127.0.0.1:${port}`,
    close: async () => {
      for (const res of hanging) res.destroy();
      server.closeAllConnections();
      server.close();
      await once(server, 'close');
    },
  };
}
const HANG = () => {};

/** @param {http.ServerResponse} res @param {number} status @param {unknown} value */
const json = (res, status, value) => res.writeHead(status, { 'content-type': 'application/json' }).end(JSON.stringify(value));
/** @param {http.ServerResponse} res @param {string} html @param {string} [type] */
const html = (res, html, type = 'text/html; charset=utf-8') => res.writeHead(200, { 'content-type': type }).end(html);

const KEY = 'tvly-secret-0123456789';

describe('research API', () => {
  const tmp = tempDir();
  const file = path.join(tmp.dir, 'velmorant.db');
  /** @type {Awaited<ReturnType<typeof startFake>>} */
  let fake;
  /** @type {Awaited<ReturnType<typeof startEngineWithDb>>} */
  let engine;
  /** @type {ReturnType<typeof client>} */
  let api;
  /** @type {string} */
  let mapId;
  /** @type {string} */
  let rootId;
  // A second engine that gives up on the other end after a short while, for
  // the stand-ins that never answer. The first keeps the usual time limits:
  // what answers at once must not miss a short limit on a busy machine.
  const quickTmp = tempDir();
  /** @type {Awaited<ReturnType<typeof startEngine>>} */
  let quick;
  /** @type {ReturnType<typeof client>} */
  let quickApi;

  before(async () => {
    fake = await startFake();
    const endpoints = {
      VELMORANT_SEARCH_ENDPOINT_DDG: fake.base,
      VELMORANT_SEARCH_ENDPOINT_TAVILY: fake.base,
      VELMORANT_SEARCH_ENDPOINT_SERPER: fake.base,
      VELMORANT_SEARCH_ENDPOINT_BRAVE: fake.base,
    };
    [engine, quick] = await Promise.all([
      startEngineWithDb(file, endpoints),
      startEngine(path.join(quickTmp.dir, 'velmorant.db'), { ...endpoints, VELMORANT_OUTBOUND_TIMEOUT_MS: '300' }),
    ]);
    api = engine.api;
    quickApi = client(quick.port);
    const made = await api.post('/api/maps', { title: 'Ricerca' });
    mapId = made.body.map.id;
    rootId = made.body.map.rootNodeId;
  });
  after(async () => {
    if (engine) await engine.stop();
    if (quick) await stopEngine(quick);
    await fake?.close();
    tmp.remove();
    quickTmp.remove();
  });
  beforeEach(() => {
    fake.seen.length = 0;
    fake.routes.clear();
  });

  /** @param {Record<string, unknown>} patch */
  const configure = async (patch) => {
    const res = await api.patch('/api/sources/config', patch);
    assert.equal(res.status, 200, JSON.stringify(res.body));
    return res.body.config;
  };
  /** @param {string} q */
  const search = (q, extra = {}) => api.post('/api/search/web', { q, confirmed: true, ...extra });

  describe('search settings', () => {
    it('keeps keys per provider, masked, out of the database and in an owner-only file', async () => {
      const saved = await configure({ provider: 'tavily', apiKey: ` ${KEY} `, language: 'it', tavilyDepth: 'advanced' });
      assert.equal(saved.hasApiKey, true);
      assert.ok(!JSON.stringify(saved).includes(KEY));
      assert.match(saved.apiKeyMasked, /••••/);
      // A switch to another keyed provider does not carry the key along.
      const serper = await configure({ provider: 'serper', language: 'it' });
      assert.equal(serper.hasApiKey, false);
      assert.equal(serper.apiKeyMasked, undefined);
      // A key sent with a keyless provider is dropped.
      await configure({ provider: 'ddg', apiKey: 'dropped-key-123456', language: '' });
      const keys = path.join(tmp.dir, 'search-keys.json');
      assert.equal(statSync(keys).mode & 0o777, 0o600);
      assert.deepEqual(Object.keys(JSON.parse(readFileSync(keys, 'utf8'))), ['tavily']);
      const dump = await engine.withDb((db) => JSON.stringify(db.prepare('SELECT * FROM app_settings').all()));
      assert.ok(!dump.includes(KEY) && !dump.includes('dropped-key'));
      assert.ok(!engine.stdout().includes(KEY) && !engine.stderr().includes(KEY));
      const back = await configure({ provider: 'tavily', language: '' });
      assert.equal(back.hasApiKey, true);
    });

    it('refuses bad values rather than clamping them', async () => {
      for (const patch of [{ maxResults: 0 }, { maxResults: 11 }, { maxResults: 2.5 }, { provider: 'google' }, { baseUrl: 'file:///etc' }]) {
        const res = await api.patch('/api/sources/config', patch);
        assert.equal(res.status, 400, JSON.stringify(patch));
      }
    });
  });

  describe('confirmed search', () => {
    it('answers 428 with the exact query and sends nothing until confirmed', async () => {
      await configure({ provider: 'searxng', baseUrl: fake.base, maxResults: 3, language: 'it' });
      fake.routes.set('GET /search', (_req, res) =>
        json(res, 200, {
          results: [
            { title: 'A &amp; B', url: 'https://a.example/1', content: 'first <b>hit</b>' },
            { title: 'bad', url: 'javascript:alert(1)', content: '' },
            { title: 'dup', url: 'https://a.example/1', content: '' },
            ...Array.from({ length: 12 }, (_, i) => ({ title: `r${i}`, url: `http://b.example/${i}`, content: '' })),
          ],
        }),
      );
      const unconfirmed = await api.post('/api/search/web', { q: '  Vasari   Vite\t1550 ', confirmed: false });
      assert.equal(unconfirmed.status, 428);
      assert.equal(unconfirmed.body.error.code, 'SEARCH_CONFIRMATION_REQUIRED');
      assert.equal(unconfirmed.body.error.query, 'Vasari Vite 1550');
      assert.equal(fake.seen.length, 0);

      const res = await search(unconfirmed.body.error.query, { deep: false, contextText: 'private notes' });
      assert.equal(res.status, 200);
      assert.equal(fake.seen.length, 1);
      const sent = new URL(fake.seen[0]?.url ?? '', fake.base);
      assert.equal(sent.searchParams.get('q'), 'Vasari Vite 1550');
      assert.equal(sent.searchParams.get('format'), 'json');
      assert.equal(sent.searchParams.get('language'), 'it');
      assert.ok(!fake.seen[0]?.url.includes('private'));
      assert.deepEqual(res.body.results.map((/** @type {any} */ r) => r.url), ['https://a.example/1', 'http://b.example/0', 'http://b.example/1']);
      assert.equal(res.body.results[0].title, 'A & B');
      assert.equal(res.body.results[0].snippet, 'first hit');
    });

    it('gives readable errors before any confirmation or request', async () => {
      const cases = [
        [{ provider: 'disabled' }, 'SEARCH_DISABLED'],
        [{ provider: 'searxng', baseUrl: '' }, 'SEARCH_NOT_CONFIGURED'],
        [{ provider: 'brave' }, 'MISSING_API_KEY'],
      ];
      for (const [patch, code] of cases) {
        await configure(/** @type {any} */ (patch));
        const res = await api.post('/api/search/web', { q: 'anything', confirmed: false });
        assert.equal(res.body.error.code, code);
        if (code === 'MISSING_API_KEY') {
          assert.equal(res.body.error.provider, 'brave');
          assert.equal(res.body.error.apiKeyEnv, 'BRAVE_API_KEY');
        }
      }
      assert.equal((await api.post('/api/search/web', { q: '   ', confirmed: true })).status, 400);
      assert.equal(fake.seen.length, 0);
    });

    it('speaks each keyed provider\'s API with the key only in its header', async () => {
      const providers = [
        {
          provider: 'tavily', route: 'POST /search', key: KEY,
          answer: { results: [{ title: 'T', url: 'https://t.example/', content: 'tav' }] },
          check: (/** @type {any} */ r) => {
            assert.equal(r.headers.authorization, `Bearer ${KEY}`);
            assert.deepEqual(JSON.parse(r.body), { query: 'q é x', max_results: 2, search_depth: 'advanced' });
          },
        },
        {
          provider: 'serper', route: 'POST /search', key: 'serper-key-0123456789',
          answer: { organic: [{ title: 'S', link: 'https://s.example/', snippet: 'ser', position: 1 }] },
          check: (/** @type {any} */ r) => {
            assert.equal(r.headers['x-api-key'], 'serper-key-0123456789');
            assert.deepEqual(JSON.parse(r.body), { q: 'q é x', num: 2, hl: 'it' });
          },
        },
        {
          provider: 'brave', route: 'GET /res/v1/web/search', key: 'brave-key-0123456789',
          answer: { web: { results: [{ title: 'B', url: 'https://b.example/', description: 'the <strong>bold</strong> one' }] } },
          check: (/** @type {any} */ r) => {
            assert.equal(r.headers['x-subscription-token'], 'brave-key-0123456789');
            const u = new URL(r.url, fake.base);
            assert.equal(u.searchParams.get('q'), 'q é x');
            assert.equal(u.searchParams.get('count'), '2');
            assert.equal(u.searchParams.get('search_lang'), 'it');
          },
        },
      ];
      for (const p of providers) {
        fake.seen.length = 0;
        fake.routes.clear();
        await configure({ provider: p.provider, apiKey: p.key, maxResults: 2, language: 'it', tavilyDepth: 'advanced' });
        fake.routes.set(p.route, (_req, res) => json(res, 200, p.answer));
        const res = await search('q é x');
        assert.equal(res.status, 200, JSON.stringify(res.body));
        const request = fake.seen[0];
        assert.ok(request);
        assert.ok(!request.url.includes(p.key) && !request.body.includes(p.key), p.provider);
        p.check(request);
        assert.equal(res.body.results.length, 1);
      }
      const brave = await search('bold');
      assert.equal(brave.body.results[0].snippet, 'the bold one');
    });

    it('turns provider failures and silence into readable errors in bounded time', async () => {
      await configure({ provider: 'tavily', language: '' });
      const quickConfig = await quickApi.patch('/api/sources/config', { provider: 'tavily', apiKey: KEY });
      assert.equal(quickConfig.status, 200, JSON.stringify(quickConfig.body));
      const cases = [
        [(/** @type {any} */ _q, /** @type {http.ServerResponse} */ res) => json(res, 401, { detail: 'bad key' }), 'SEARCH_AUTH_FAILED', api],
        [(/** @type {any} */ _q, /** @type {http.ServerResponse} */ res) => json(res, 429, {}), 'SEARCH_RATE_LIMITED', api],
        [(/** @type {any} */ _q, /** @type {http.ServerResponse} */ res) => res.writeHead(200).end('<html>'), 'SEARCH_FAILED', api],
        [HANG, 'SEARCH_UNREACHABLE', quickApi],
      ];
      for (const [handler, code, to] of cases) {
        fake.routes.set('POST /search', /** @type {any} */ (handler));
        const res = await /** @type {ReturnType<typeof client>} */ (to).post('/api/search/web', { q: 'anything', confirmed: true });
        assert.equal(res.body.error.code, code);
        assert.ok(res.body.error.message.length > 0 && !res.body.error.message.includes(KEY));
      }
    });

    it('reads the DuckDuckGo results page and reports its bot check', async () => {
      await configure({ provider: 'ddg', maxResults: 5, language: '' });
      fake.routes.set('POST /html/', (_req, res) =>
        html(res, `<div class="result result--ad"><a class="result__a" href="https://ad.example/">Ad</a></div>
          <div class="result"><a class="result__a" href="//duckduckgo.com/l/?uddg=https%3A%2F%2Freal.example%2Fpage%3Fa%3D1&amp;rut=x">Caf&eacute; &amp; co</a>
            <a class="result__snippet">the &quot;best&quot; one</a></div>
          <div class="result"><a class="result__a" href="javascript:alert(1)">Evil</a></div>
          <div class="result"><a class="result__a" href="https://plain.example/">Plain</a></div>`),
      );
      const res = await search('caffè  roma');
      assert.equal(res.status, 200, JSON.stringify(res.body));
      assert.equal(new URLSearchParams(fake.seen[0]?.body).get('q'), 'caffè roma');
      assert.deepEqual(res.body.results, [
        { title: 'Café & co', url: 'https://real.example/page?a=1', snippet: 'the "best" one' },
        { title: 'Plain', url: 'https://plain.example/' },
      ]);
      fake.routes.set('POST /html/', (_req, res) => res.writeHead(202, { 'content-type': 'text/html' }).end('<form action="/anomaly.js">'));
      const blocked = await search('again');
      assert.equal(blocked.body.error.code, 'SEARCH_FAILED');
      assert.match(blocked.body.error.message, /bot check/);
    });

    it('tells that a SearXNG instance refuses JSON', async () => {
      await configure({ provider: 'searxng', baseUrl: fake.base, language: '' });
      fake.routes.set('GET /search', (_req, res) => res.writeHead(403).end('Forbidden'));
      const res = await search('x y');
      assert.equal(res.body.error.code, 'SEARCH_FAILED');
      assert.match(res.body.error.message, /json/);
    });

    it('deep search orders results by the context without sending it', async () => {
      await configure({ provider: 'searxng', baseUrl: fake.base, maxResults: 3, language: '' });
      fake.routes.set('GET /search', (_req, res) =>
        json(res, 200, { results: [1, 2, 3].map((n) => ({ title: `P${n}`, url: `${fake.base}/page/${n}` })) }),
      );
      const pages = ['bread flour yeast oven', 'medieval cathedral architecture gothic arches', 'football match goals'];
      pages.forEach((words, i) => fake.routes.set(`GET /page/${i + 1}`, (_req, res) => html(res, `<p>${words}</p>`)));
      const res = await search('pages', { deep: true, contextText: 'gothic cathedral arches' });
      assert.equal(res.body.results[0].url, `${fake.base}/page/2`);
      assert.ok(fake.seen.every((r) => !r.url.includes('gothic') && !r.body.includes('gothic')));
    });
  });

  describe('sources', () => {
    /** @param {string} url @param {string} [title] */
    const visit = async (url, title = '') => {
      const res = await api.post('/api/sources/visit', { url, title });
      assert.equal(res.status, 200, JSON.stringify(res.body));
      return res.body.source;
    };
    /** @param {string} title */
    const node = async (title) => (await api.post('/api/nodes', { mapId, parentId: rootId, title })).body.node.id;

    it('keeps readable paragraphs of a fetched page, with its charset and redirects', async () => {
      fake.routes.set('GET /page/art', (_req, res) =>
        html(res, `<html><head><title>Article</title><style>p{}</style><script>var x = 1</script></head>
          <body><nav>Menu</nav><article><h1>Heading</h1><p>First   paragraph
          of text.</p><p>Second <b>one</b>.</p></article></body></html>`),
      );
      const art = await visit(`${fake.base}/page/art`);
      assert.equal(art.title, 'Article');
      assert.equal(art.snapshotText.split('\n\n').includes('First paragraph of text.'), true);
      assert.ok(!art.snapshotText.includes('var x') && !art.snapshotText.includes('p{}'));
      assert.match(art.snapshotHash, /^[0-9a-f]{64}$/);

      fake.routes.set('GET /page/latin', (_req, res) =>
        res.writeHead(200, { 'content-type': 'text/html; charset=iso-8859-1' }).end(Buffer.from('<p>città perché</p>', 'latin1')),
      );
      fake.routes.set('GET /page/meta', (_req, res) =>
        res.writeHead(200, { 'content-type': 'text/html' }).end(Buffer.concat([Buffer.from('<meta charset="windows-1252"><p>'), Buffer.from('caffè', 'latin1'), Buffer.from('</p>')])),
      );
      for (let i = 1; i <= 6; i++) {
        fake.routes.set(`GET /page/hop${i}`, (_req, res) => res.writeHead(302, { location: `/page/hop${i + 1}` }).end());
      }
      fake.routes.set('GET /page/hop7', (_req, res) => html(res, '<p>arrived</p>'));
      fake.routes.set('GET /page/big', (_req, res) => html(res, `<p>${'x'.repeat(6 * 1024 * 1024)}</p>`));
      fake.routes.set('GET /page/pdf', (_req, res) => res.writeHead(200, { 'content-type': 'application/pdf' }).end('%PDF-1.4'));
      fake.routes.set('GET /page/slow', HANG);
      assert.equal((await visit(`${fake.base}/page/latin`)).snapshotText, 'città perché');
      assert.equal((await visit(`${fake.base}/page/meta`)).snapshotText, 'caffè');
      assert.equal((await visit(`${fake.base}/page/hop2`)).snapshotText, 'arrived');
      // A page that never answers is a source without its text, after the time limit.
      const slow = await quickApi.post('/api/sources/visit', { url: `${fake.base}/page/slow`, title: 'T slow' });
      assert.deepEqual([slow.status, slow.body.source?.snapshotText, slow.body.source?.title], [200, null, 'T slow'], JSON.stringify(slow.body));
      for (const p of ['hop1', 'big', 'pdf', 'missing']) {
        const source = await visit(`${fake.base}/page/${p}`, `T ${p}`);
        assert.equal(source.snapshotText, null, p);
        assert.equal(source.title, `T ${p}`);
        const snap = await api.get(`/api/sources/${source.id}/snapshot?mapId=${mapId}`);
        assert.equal(snap.status, 404);
        assert.equal(snap.body.error.code, 'NO_SNAPSHOT');
      }
      for (const url of ['file:///etc/passwd', 'javascript:alert(1)', 'data:text/html,x']) {
        assert.equal((await api.post('/api/sources/visit', { url, title: '' })).body.error.code, 'URL_NOT_ALLOWED');
      }
      // The same address again is the same source.
      const again = await visit(`${fake.base}/page/art`, 'Renamed');
      assert.equal(again.id, art.id);
      assert.equal(again.title, 'Renamed');
    });

    it('cites, lists, suggests and deletes with and without force', async () => {
      fake.routes.set('GET /page/gothic', (_req, res) => html(res, '<p>Gothic cathedrals have pointed arches and flying buttresses.</p>'));
      fake.routes.set('GET /page/bread', (_req, res) => html(res, '<p>Bread needs flour, water and yeast.</p>'));
      const gothic = await visit(`${fake.base}/page/gothic`, 'Gothic');
      const bread = await visit(`${fake.base}/page/bread`, 'Bread');
      const a = await node('Cathedral arches');
      const b = await node('Other');
      const long = 'é'.repeat(6000);
      const cited = await api.post('/api/sources/cite', { nodeId: a, sourceId: gothic.id, quote: long, locator: '§1' });
      assert.equal(cited.status, 201);
      assert.equal(cited.body.citation.quote.length, 5000);
      await api.post('/api/sources/cite', { nodeId: b, sourceId: gothic.id, quote: 'pointed arches', locator: null });
      assert.equal((await api.post('/api/sources/cite', { nodeId: a, sourceId: gothic.id, quote: '   ', locator: null })).status, 400);

      const list = (await api.get(`/api/sources?mapId=${mapId}`)).body.sources;
      assert.equal(list.find((/** @type {any} */ s) => s.id === gothic.id).citationCount, 2);
      assert.equal(list.find((/** @type {any} */ s) => s.id === bread.id).hasSnapshot, true);

      const cits = (await api.get(`/api/sources/citations/${b}`)).body.citations;
      assert.deepEqual(cits, [{ id: cits[0].id, quote: 'pointed arches', sourceUrl: gothic.url, sourceTitle: 'Gothic', locator: null }]);

      const suggested = (await api.get(`/api/sources/suggest?nodeId=${a}`)).body.sources;
      assert.equal(suggested[0].id, gothic.id);
      assert.equal(suggested[0].citedOnNode, true);
      assert.ok(suggested[0].score > 0 && suggested[0].score <= 1);
      assert.ok(!suggested.some((/** @type {any} */ s) => s.id === bread.id));

      const refused = await api.del(`/api/sources/${gothic.id}?mapId=${mapId}`);
      assert.equal(refused.status, 409);
      assert.deepEqual([refused.body.error.code, refused.body.error.citations, refused.body.error.nodes], ['SOURCE_HAS_CITATIONS', 2, 2]);
      const forced = await api.del(`/api/sources/${gothic.id}?mapId=${mapId}&force=true`);
      assert.deepEqual(forced.body, { cascadedCitations: 2 });
      assert.deepEqual((await api.del(`/api/sources/${bread.id}?mapId=${mapId}`)).body, { cascadedCitations: 0 });
      assert.equal((await api.get(`/api/sources/citations/${a}`)).body.citations.length, 0);
    });

    it('prunes old uncited sources, sparing one cited after the preview', async () => {
      const old = await visit('http://127.0.0.1:1/old-a', 'Old A');
      const kept = await visit('http://127.0.0.1:1/old-b', 'Old B');
      const fresh = await visit('http://127.0.0.1:1/fresh', 'Fresh');
      await engine.withDb((db) => db.prepare('UPDATE sources SET created_at = ? WHERE id IN (?, ?)').run(Date.now() - 40 * 86400000, old.id, kept.id));
      for (const days of ['NaN', '0', '3651', '1.5']) {
        const res = await api.get(`/api/sources/prune-preview?days=${days}&mapId=${mapId}`);
        assert.equal(res.status, 400, days);
      }
      const preview = (await api.get(`/api/sources/prune-preview?days=30&mapId=${mapId}`)).body;
      assert.equal(preview.days, 30);
      assert.equal(preview.candidates, 2);
      assert.deepEqual(preview.sample.map((/** @type {any} */ s) => s.title).sort(), ['Old A', 'Old B']);
      const n = await node('Late');
      await api.post('/api/sources/cite', { nodeId: n, sourceId: kept.id, quote: 'late quote', locator: null });
      assert.deepEqual((await api.post('/api/sources/prune', { days: preview.days, mapId })).body, { pruned: 1 });
      const left = await engine.withDb((db) => db.prepare('SELECT id FROM sources WHERE id IN (?, ?, ?)').pluck().all(old.id, kept.id, fresh.id));
      assert.deepEqual(left.sort(), [kept.id, fresh.id].sort());
    });

    it('exports an archive that imports into another map, and refuses a hostile one whole', async () => {
      fake.routes.set('GET /page/arch', (_req, res) => html(res, '<p>archived text</p>'));
      const src = await visit(`${fake.base}/page/arch`, 'Arch');
      const first = (await api.post('/api/maps', { title: 'Città "bozza"\r\n — x' })).body.map;
      const n = (await api.post('/api/nodes', { mapId: first.id, parentId: first.rootNodeId, title: 'Shared title' })).body.node.id;
      await api.post('/api/sources/cite', { nodeId: n, sourceId: src.id, quote: 'archived text', locator: '§1' });
      const res = await fetch(`http://127.0.0.1:${engine.port}/api/sources/export?mapId=${first.id}`);
      assert.equal(res.status, 200);
      assert.match(res.headers.get('content-disposition') ?? '', /^attachment; filename="[^"\r\n]+\.json"; filename\*=UTF-8''/);
      const archive = /** @type {any} */ (await res.json());
      assert.equal(archive.format, 'velmorant-source-archive');
      assert.deepEqual(archive.citations.map((/** @type {any} */ c) => [c.nodeTitle, c.quote, c.locator]), [['Shared title', 'archived text', '§1']]);
      // A long title whose file-name cut falls inside a character exports too.
      const long = (await api.post('/api/maps', { title: `${'a'.repeat(99)}😀 tail` })).body.map;
      const longRes = await fetch(`http://127.0.0.1:${engine.port}/api/sources/export?mapId=${long.id}`);
      assert.equal(longRes.status, 200);
      assert.match(longRes.headers.get('content-disposition') ?? '', /filename\*=UTF-8''a{99}%F0%9F%98%80\.fonti\.json$/);

      const other = (await api.post('/api/maps', { title: 'Second' })).body.map;
      await api.post('/api/nodes', { mapId: other.id, parentId: other.rootNodeId, title: 'Shared title' });
      const newer = structuredClone(archive);
      const entry = newer.sources.find((/** @type {any} */ s) => s.url === src.url);
      entry.snapshotText = 'newer text';
      entry.fetchedAt = new Date(Date.now() + 60000).toISOString();
      newer.citations.push({ nodeId: 'not-a-node', nodeTitle: 'Nowhere', sourceUrl: src.url, quote: 'lost', locator: null, createdAt: null });
      const imported = await api.post('/api/sources/import', { mapId: other.id, archive: newer });
      assert.equal(imported.status, 200, JSON.stringify(imported.body));
      assert.equal(imported.body.citationsUnlinked, 1);
      assert.equal(imported.body.citationsLinked, 1);
      assert.equal((await api.get(`/api/sources/${src.id}/snapshot?mapId=${other.id}`)).body.snapshotText, 'newer text');
      // An older archive does not replace the newer snapshot.
      await api.post('/api/sources/import', { mapId: other.id, archive });
      assert.equal((await api.get(`/api/sources/${src.id}/snapshot?mapId=${other.id}`)).body.snapshotText, 'newer text');

      const before = (await api.get(`/api/sources?mapId=${mapId}`)).body.sources.length;
      const hostile = { sources: [{ url: 'https://fine.example/' }, { url: 'javascript:alert(1)' }] };
      for (const bad of [hostile, [], { sources: 'x' }, { sources: [{ url: 'https://x.example/', fetchedAt: 'yesterday' }] }]) {
        const res = await api.post('/api/sources/import', { mapId: other.id, archive: bad });
        assert.equal(res.status, 400);
      }
      assert.equal((await api.get(`/api/sources?mapId=${mapId}`)).body.sources.length, before);
    });
  });
});

describe('page text', () => {
  it('keeps one paragraph per outermost block, blocks inside blocks read with their parent, words parted at line breaks', async () => {
    const { extractHtml } = await import('../src/research/snapshot.mjs');
    const filler = 'The nave was vaulted in stone by the masons of the city guild. '.repeat(6);
    const page = `<html><head><title>Blocks</title></head><body><article>
      <h2>Plan</h2><p>${filler}</p>
      <ul><li><p>Nave</p>
        <p>and aisles</p></li><li>Choir</li></ul>
      <div><div><p>Deep   inside</p></div></div>
      <table><tr><td><p>Cell</p></td><th>Head</th></tr></table>
      <blockquote><p>Quoted</p> <p>twice</p></blockquote>
      <p>Via Roma 1<br>Firenze</p>
      <svg><text>drawing</text></svg><script>var x = 1</script>
    </article></body></html>`;
    const { title, text } = extractHtml(page);
    assert.equal(title, 'Blocks');
    assert.deepEqual(text.split('\n\n'), ['Plan', filler.trim(), 'Nave and aisles', 'Choir', 'Deep inside', 'Cell', 'Head', 'Quoted twice', 'Via Roma 1 Firenze']);
  });

  it('reads a long page from its main element with the text Readability gives, and other pages through Readability', async () => {
    const { extractHtml, LARGE_PAGE_CHARS } = await import('../src/research/snapshot.mjs');
    const para = (/** @type {number} */ i) => `Paragraph ${i} tells how the masons of the city guild raised the nave, vaulted it in stone, and set the glass of the choir windows.`;
    /** @param {number} count */
    const article = (count) =>
      `<article><h1>Building the cathedral</h1><aside class="share"><a href="/s">Share</a> <a href="/t">Tweet</a></aside>
      ${Array.from({ length: count }, (_, i) => (i % 40 === 0 ? `<h2>Part ${i / 40 + 1}</h2>` : '') + `<p>${para(i)}</p>`).join('\n')}
      <form><label>Subscribe <input name="e"></label><button>Send</button></form><div hidden>Hidden note</div></article>`;
    /** @param {string} main */
    const page = (main) => `<!doctype html><html><head><title>The cathedral</title>
      <script type="application/ld+json">{"@type":"Article","headline":"The cathedral"}</script><script>var x = 1</script></head>
      <body><header><nav><a href="/">Home</a> <a href="/a">Archive</a></nav></header><main>${main}</main>
      <section class="comments"><h3>Comments</h3><p>First!</p></section><footer>The guild</footer></body></html>`;
    const paragraphs = Math.ceil((1.5 * LARGE_PAGE_CHARS) / para(0).length);
    const long = page(article(paragraphs));
    // Without an element that says it is the main one: the parent of most paragraph text.
    const unmarked = long.replace(/<(\/?)(main|article)>/g, '<$1div>');
    for (const html of [long, unmarked]) {
      const fast = extractHtml(html);
      const readability = extractHtml(html, { largePageChars: Infinity });
      assert.equal(fast.extractor, 'main-element');
      assert.equal(readability.extractor, 'readability');
      assert.equal(fast.text, readability.text);
      assert.equal(fast.title, 'The cathedral');
      const parts = fast.text.split('\n\n');
      assert.deepEqual(parts.slice(0, 3), ['Building the cathedral', 'Part 1', para(0)]);
      assert.equal(parts.at(-1), para(paragraphs - 1));
      for (const furniture of ['Share', 'Subscribe', 'Hidden note', 'First!', 'Home', 'var x']) assert.ok(!fast.text.includes(furniture), furniture);
    }

    const cases = [
      ['a page of normal length', page(article(40))],
      ['a long page split between two articles', page(article(paragraphs / 2) + article(paragraphs / 2)).replace(/<(\/?)main>/g, '<$1div>')],
      ['a long page whose main element is mostly links', page(`<article>${Array.from({ length: paragraphs }, (_, i) => `<p><a href="/${i}">${para(i)}</a></p>`).join('')}</article>`)],
    ];
    for (const [what, html] of /** @type {Array<[string, string]>} */ (cases)) assert.notEqual(extractHtml(html).extractor, 'main-element', what);
  });
});

describe('suggestions among many sources not yet embedded', () => {
  it('answer at once with how far the embedding has come, then with the sources the embedder ranks', async () => {
    const tmp = tempDir();
    const file = path.join(tmp.dir, 'velmorant.db');
    const engine = await startEngineWithDb(file);
    try {
      const api = engine.api;
      const { map } = (await api.post('/api/maps', { title: 'Many' })).body;
      const node = (await api.post('/api/nodes', { mapId: map.id, parentId: map.rootNodeId, title: 'Gothic cathedral arches' })).body.node;
      const topics = ['Bread needs flour, water and yeast.', 'The match ended with three goals.', 'The ferry crosses the river.'];
      const count = 150;
      const now = new Date().toISOString();
      const archive = {
        format: 'velmorant-source-archive',
        version: 1,
        sources: Array.from({ length: count }, (_, i) => ({
          url: `https://many.example/${i}`,
          title: `Source ${i}`,
          snapshotText: i === 77 ? 'Gothic cathedrals have pointed arches and flying buttresses.' : topics[i % 3],
          fetchedAt: now,
          extractor: 'readability',
          createdAt: now,
        })),
        citations: [],
      };
      assert.equal((await api.post('/api/sources/import', { mapId: map.id, archive })).status, 200);
      const suggest = () => api.get(`/api/sources/suggest?nodeId=${node.id}`);

      const first = await suggest();
      assert.equal(first.status, 200);
      assert.equal(first.body.indexing?.total, count);
      assert.ok(first.body.indexing.done < count);
      assert.deepEqual(first.body.sources, []);

      // The embedding goes on after the answer: later answers tell how far it has come.
      let answer = first;
      /** @type {number[]} */
      const done = [];
      const deadline = Date.now() + 60_000;
      while (answer.body.indexing) {
        done.push(answer.body.indexing.done);
        assert.ok(Date.now() < deadline, 'the sources were never embedded');
        await new Promise((resolve) => setTimeout(resolve, 20));
        answer = await suggest();
        assert.equal(answer.status, 200);
      }
      assert.deepEqual(done, [...done].sort((a, b) => a - b));
      assert.equal(answer.body.sources[0].url, 'https://many.example/77');
      assert.equal(await engine.withDb((db) => db.prepare('SELECT COUNT(*) FROM source_embeddings').pluck().get()), count);
      // Sources with nothing to embed (no title, no page text) are never waited for.
      const empty = archive.sources.map((s, i) => ({ ...s, url: `https://empty.example/${i}`, title: '', snapshotText: null, fetchedAt: null }));
      assert.equal((await api.post('/api/sources/import', { mapId: map.id, archive: { ...archive, sources: empty } })).status, 200);
      const after = await suggest();
      assert.equal(after.body.indexing, undefined);
      assert.equal(after.body.sources[0].url, 'https://many.example/77');
    } finally {
      await engine.stop();
      tmp.remove();
    }
  });
});
