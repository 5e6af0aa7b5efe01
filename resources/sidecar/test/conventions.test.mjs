import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { client, startEngine, stopEngine, tempDir } from './helpers.mjs';

/**
 * A request with full control of the headers (fetch does not let a test set
 * Host or Origin).
 * @param {number} port
 * @param {{ method?: string, path: string, headers?: Record<string, string | number>, body?: string | Buffer }} options
 * @returns {Promise<{ status: number, headers: http.IncomingHttpHeaders, body: any }>}
 */
function raw(port, { method = 'GET', path: p, headers = {}, body }) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: p, headers, setHost: !('Host' in headers) }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => (text += chunk));
      res.on('end', () => resolve({ status: res.statusCode ?? 0, headers: res.headers, body: text ? JSON.parse(text) : null }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

describe('request conventions', () => {
  const tmp = tempDir();
  /** @type {Awaited<ReturnType<typeof startEngine>>} */
  let engine;
  const DEV = 'http://localhost:5173';

  before(async () => {
    engine = await startEngine(path.join(tmp.dir, 'velmorant.db'), { VELMORANT_DEV_ORIGINS: ` ${DEV} , http://127.0.0.1:4000` });
  });
  after(async () => {
    await stopEngine(engine);
    tmp.remove();
  });

  it('answers the page origin and the development origins with CORS, and refuses every other origin', async () => {
    for (const origin of ['velmorant://localhost', DEV, 'http://127.0.0.1:4000']) {
      const res = await raw(engine.port, { path: '/api/maps', headers: { Origin: origin } });
      assert.equal(res.status, 200, origin);
      assert.equal(res.headers['access-control-allow-origin'], origin);
      assert.match(String(res.headers['access-control-expose-headers']), /Content-Disposition/);
      // The page may read its requests' detailed timing; no other origin may.
      assert.equal(res.headers['timing-allow-origin'], origin);
      assert.equal(res.headers.vary, 'Origin');
    }
    const refused = ['http://evil.example', 'null', 'http://localhost:5174', 'velmorant://localhost.evil', 'http://localhost'];
    for (const origin of refused) {
      for (const method of ['GET', 'POST', 'OPTIONS']) {
        const res = await raw(engine.port, { method, path: '/api/maps', headers: { Origin: origin, 'Content-Type': 'application/json' }, body: method === 'POST' ? '{"title":"x"}' : undefined });
        assert.equal(res.status, 403, `${method} from ${origin}`);
        assert.equal(res.headers['access-control-allow-origin'], undefined);
        assert.equal(res.headers['timing-allow-origin'], undefined);
        if (method !== 'OPTIONS') assert.equal(res.body.error.code, 'ORIGIN_REFUSED');
      }
    }
    const list = await client(engine.port).get('/api/maps');
    assert.equal(list.body.maps.length, 0, 'a refused write wrote nothing');
  });

  it('answers a preflight with the methods and the content type header', async () => {
    const res = await raw(engine.port, {
      method: 'OPTIONS',
      path: '/api/nodes/abc',
      headers: { Origin: 'velmorant://localhost', 'Access-Control-Request-Method': 'PATCH', 'Access-Control-Request-Headers': 'content-type' },
    });
    assert.equal(res.status, 204);
    assert.equal(res.headers['access-control-allow-origin'], 'velmorant://localhost');
    assert.match(String(res.headers['access-control-allow-methods']), /PATCH/);
    assert.match(String(res.headers['access-control-allow-headers']), /content-type/i);
    assert.notEqual(res.headers['access-control-allow-origin'], '*');
  });

  it('refuses a Host other than the loopback address and port (DNS rebinding)', async () => {
    const p = engine.port;
    // The hosts of the development origins pass too (a dev server's proxy keeps its Host).
    for (const host of [`127.0.0.1:${p}`, `localhost:${p}`, `LOCALHOST:${p}`, 'localhost:5173', '127.0.0.1:4000']) {
      assert.equal((await raw(p, { path: '/api/maps', headers: { Host: host } })).status, 200, host);
    }
    for (const host of ['evil.example', `evil.example:${p}`, '127.0.0.1', `127.0.0.1:${p + 1}`, `[::1]:${p}`, `0.0.0.0:${p}`, 'localhost:5174', '']) {
      const res = await raw(p, { path: '/api/maps', headers: { Host: host } });
      assert.equal(res.status, 403, host);
      assert.equal(res.body.error.code, 'HOST_REFUSED');
    }
  });

  it('requires application/json on bodies, caps their size, and says so in JSON', async () => {
    const p = engine.port;
    const body = '{"title":"typed"}';
    for (const type of ['text/plain', 'application/x-www-form-urlencoded', 'multipart/form-data; boundary=x', undefined]) {
      /** @type {Record<string, string>} */
      const headers = type ? { 'Content-Type': type } : {};
      const res = await raw(p, { method: 'POST', path: '/api/maps', headers, body });
      assert.equal(res.status, 415, String(type));
      assert.equal(res.body.error.code, 'UNSUPPORTED_MEDIA_TYPE');
    }
    const ok = await raw(p, { method: 'POST', path: '/api/maps', headers: { 'Content-Type': 'application/json; charset=utf-8' }, body });
    assert.equal(ok.status, 201);

    const big = Buffer.alloc(5 * 1024 * 1024, 0x20);
    const declared = await raw(p, { method: 'POST', path: '/api/maps', headers: { 'Content-Type': 'application/json' }, body: big });
    assert.equal(declared.status, 413);
    assert.equal(declared.body.error.code, 'PAYLOAD_TOO_LARGE');

    // Chunked, without a declared length: cut off while reading.
    const chunked = await new Promise((resolve, reject) => {
      const req = http.request({ host: '127.0.0.1', port: p, method: 'POST', path: '/api/maps', headers: { 'Content-Type': 'application/json' } }, (res) => {
        let text = '';
        res.on('data', (c) => (text += c));
        res.on('end', () => resolve({ status: res.statusCode, body: JSON.parse(text) }));
      });
      req.on('error', reject);
      for (let i = 0; i < 5; i++) req.write(Buffer.alloc(1024 * 1024, 0x20));
      req.end();
    });
    assert.deepEqual(chunked, { status: 413, body: { error: { code: 'PAYLOAD_TOO_LARGE', message: chunked.body.error.message } } });

    // The engine still answers afterwards.
    assert.equal((await client(p).get('/api/maps')).status, 200);
  });

  it('refuses JSON nested too deep, text that is not valid Unicode, and malformed JSON, each with its own code', async () => {
    const p = engine.port;
    const json = { 'Content-Type': 'application/json' };
    /** @param {number} depth */
    const nested = (depth) => `${'['.repeat(depth)}${']'.repeat(depth)}`;
    /** @type {Array<[string, string | Buffer, number, string | null]>} */
    const cases = [
      ['101 levels', `{"title":"t","x":${nested(100)}}`, 400, 'JSON_TOO_DEEP'],
      ['5,000 levels (once a 500)', nested(5000), 400, 'JSON_TOO_DEEP'],
      ['200,000 levels', nested(200000), 400, 'JSON_TOO_DEEP'],
      ['brackets inside a text are not nesting', JSON.stringify({ title: `${'[{'.repeat(300)}"\\` }), 201, null],
      ['a lone high surrogate', '{"title":"a\\ud800b"}', 400, 'INVALID_TEXT'],
      ['a lone low surrogate in a key', '{"\\udc00":1}', 400, 'INVALID_TEXT'],
      ['a pair written as escapes', '{"title":"\\ud83d\\ude00"}', 201, null],
      ['an escaped backslash before u', '{"title":"\\\\ud800"}', 201, null],
      ['bytes that are not UTF-8', Buffer.concat([Buffer.from('{"title":"'), Buffer.from([0xed, 0xa0, 0x80]), Buffer.from('"}')]), 400, 'INVALID_TEXT'],
      ['malformed', '{"title":', 400, 'INVALID_JSON'],
    ];
    for (const [label, body, status, code] of cases) {
      const res = await raw(p, { method: 'POST', path: '/api/maps', headers: json, body });
      assert.equal(res.status, status, `${label}: ${JSON.stringify(res.body)}`);
      if (code) assert.equal(res.body.error.code, code, label);
    }
    // What was taken reads back as it was sent.
    const titles = (await client(p).get('/api/maps')).body.maps.map((/** @type {any} */ m) => m.title);
    assert.ok(titles.includes('😀'));
    assert.ok(titles.includes('\\ud800'));

    // A node's JSON fields nested as deep as SQLite still reads never come back as null.
    const map = (await client(p).post('/api/maps', { title: 'deep' })).body.map;
    /** @type {any} */
    let content = { markdown: 'm' };
    for (let i = 0; i < 60; i++) content = { inner: content };
    const node = await client(p).post('/api/nodes', { mapId: map.id, title: 'n', parentId: map.rootNodeId, contentJson: content });
    assert.equal(node.status, 201);
    const got = (await client(p).get(`/api/maps/${map.id}`)).body.nodes.find((/** @type {any} */ n) => n.id === node.body.node.id);
    assert.deepEqual(got.contentJson, content);
  });

  it('answers every success as JSON, deletions included, and every failure as an error body', async () => {
    const api = client(engine.port);
    const map = (await api.post('/api/maps', { title: 'json' })).body.map;
    for (const res of [await api.get('/api/maps'), await api.get(`/api/maps/${map.id}`), await api.del(`/api/maps/${map.id}`)]) {
      assert.match(res.headers.get('content-type') ?? '', /^application\/json/);
      assert.equal(typeof res.body, 'object');
    }
    const missing = await api.del(`/api/maps/${map.id}`);
    assert.equal(missing.status, 404);
    assert.match(missing.headers.get('content-type') ?? '', /^application\/json/);
    assert.deepEqual(Object.keys(missing.body.error), ['code', 'message']);
  });

  it('survives garbage on the wire', async () => {
    const answer = await new Promise((resolve) => {
      const socket = net.connect(engine.port, '127.0.0.1', () => socket.write('BREW /pot HTCPCP/1.0\r\n\r\n'));
      let text = '';
      socket.on('data', (c) => (text += c));
      socket.on('end', () => resolve(text));
      socket.on('error', () => resolve(text));
    });
    assert.match(String(answer), /^HTTP\/1\.1 400/);
    assert.equal((await client(engine.port).get('/healthz')).status, 200);
  });
});

describe('development origins', () => {
  it('refuses to start with a malformed origin list', async () => {
    const tmp = tempDir();
    try {
      const { spawnEngine, MIGRATIONS } = await import('./helpers.mjs');
      const engine = spawnEngine({
        PORT: '0',
        SQLITE_PATH: path.join(tmp.dir, 'x.db'),
        MIGRATIONS_DIR: MIGRATIONS,
        VELMORANT_DEV_ORIGINS: 'http://localhost:5173/app',
      });
      assert.equal((await engine.exited).code, 1);
      assert.match(engine.stderr(), /^engine: error: VELMORANT_DEV_ORIGINS holds "http:\/\/localhost:5173\/app"/m);
    } finally {
      tmp.remove();
    }
  });
});
