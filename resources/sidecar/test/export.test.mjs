import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import { exportDisposition } from '../src/export/document.mjs';
import { BUNDLED_FONT_DIR, SYSTEM_FONT_DIRS, findFonts, fontDirs } from '../src/export/fonts.mjs';
import { client, startEngineWithDb, tempDir } from './helpers.mjs';

const fixture = JSON.parse(readFileSync(new URL('./fixtures/document-map.json', import.meta.url), 'utf8'));

describe('map export', () => {
  const tmp = tempDir();
  const file = path.join(tmp.dir, 'velmorant.db');
  /** @type {Awaited<ReturnType<typeof startEngineWithDb>>} */
  let engine;
  /** @type {ReturnType<typeof client>} */
  let api;
  let mapId = '';
  /** fixture id → engine id */
  const ids = new Map();
  /** @param {string} p */
  const raw = (p) => fetch(`http://127.0.0.1:${engine.port}${p}`);

  before(async () => {
    engine = await startEngineWithDb(file);
    api = engine.api;
    const made = await api.post('/api/maps', { title: fixture.title });
    mapId = made.body.map.id;
    ids.set('R', made.body.map.rootNodeId);
    for (const n of fixture.nodes) {
      if (n.type === 'root') {
        await api.patch(`/api/nodes/${ids.get('R')}`, { contentJson: n.contentJson });
        continue;
      }
    }
    // Parents before children: the fixture lists B before A's subtree on purpose, so create by depth.
    const pending = fixture.nodes.filter((/** @type {any} */ n) => n.type !== 'root');
    while (pending.length > 0) {
      const i = pending.findIndex((/** @type {any} */ n) => ids.has(n.parentId));
      const n = pending.splice(i, 1)[0];
      const made = await api.post('/api/nodes', { mapId, parentId: ids.get(n.parentId), title: n.title, type: 'node', positionX: n.positionX, positionY: n.positionY, contentJson: n.contentJson });
      assert.equal(made.status, 201, JSON.stringify(made.body));
      ids.set(n.id, made.body.node.id);
    }
    await engine.withDb((db) => {
      const ws = db.prepare('SELECT workspace_id FROM maps WHERE id = ?').pluck().get(mapId);
      for (const s of fixture.sources) {
        ids.set(s.id, crypto.randomUUID());
        db.prepare('INSERT INTO sources (id, workspace_id, url, title) VALUES (?, ?, ?, ?)').run(ids.get(s.id), ws, s.url, s.title);
      }
      for (const c of fixture.citations) {
        ids.set(c.id, c.id === 'c1' ? '00000000-0000-4000-8000-000000000001' : c.id === 'c2' ? '00000000-0000-4000-8000-000000000002' : crypto.randomUUID());
        db.prepare('INSERT INTO citations (id, node_id, source_id, map_id, quote, locator, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)').run(
          ids.get(c.id),
          ids.get(c.nodeId),
          ids.get(c.sourceId),
          mapId,
          c.quote,
          c.locator,
          Date.parse(c.createdAt),
        );
      }
    });
  });
  after(async () => {
    await engine.stop();
    tmp.remove();
  });

  it('answers the map citations with ISO times, and 404 for an unknown map', async () => {
    const answer = await api.get(`/api/export/map/${mapId}/citations`);
    assert.equal(answer.status, 200);
    assert.equal(answer.body.citations.length, 4);
    const c1 = answer.body.citations.find((/** @type {any} */ c) => c.id === ids.get('c1'));
    assert.deepEqual(c1, {
      id: ids.get('c1'),
      nodeId: ids.get('A'),
      sourceId: ids.get('S1'),
      sourceUrl: 'https://example.org/uno',
      sourceTitle: 'Fonte Uno',
      quote: 'prima per id',
      locator: '§2',
      createdAt: '2026-01-01T10:00:00.000Z',
    });
    assert.equal((await api.get('/api/export/map/00000000-0000-4000-8000-00000000dead/citations')).status, 404);
    assert.equal((await api.get(`/api/export/map/${mapId}?format=docx`)).status, 400);
  });

  it('json follows the shared fixture: order, levels, footnote numbers, one bibliography entry per source', async () => {
    const res = await raw(`/api/export/map/${mapId}?format=json&lang=en`);
    assert.equal(res.status, 200);
    const doc = /** @type {any} */ (await res.json());
    const back = new Map([...ids].map(([k, v]) => [v, k]));
    assert.deepEqual(
      doc.sections.map((/** @type {any} */ s) => ({ id: back.get(s.nodeId), depth: s.depth, level: s.level, footnotes: s.footnotes })),
      fixture.expected.sections,
    );
    assert.deepEqual(doc.footnotes.map((/** @type {any} */ f) => back.get(f.id)), fixture.expected.footnotes);
    assert.deepEqual(
      doc.bibliography.map((/** @type {any} */ b) => ({ sourceId: back.get(b.sourceId), fns: b.fns })),
      fixture.expected.bibliography,
    );
    assert.equal(doc.nodes.length, fixture.nodes.length);
    assert.ok(!('record_json' in doc.nodes[0]));
  });

  it('md has the sections, footnotes and bibliography in the asked language; only http(s) sources are links', async () => {
    const res = await raw(`/api/export/map/${mapId}?format=md&lang=it`);
    assert.equal(res.headers.get('content-type'), 'text/markdown; charset=utf-8');
    const text = await res.text();
    const at = (/** @type {string} */ s) => {
      const i = text.indexOf(s);
      assert.ok(i >= 0, `missing ${s}`);
      return i;
    };
    const order = ['### Capitolo α [1] [2]', '#### Sezione 1', '###### Livello 4', '**Livello 5 深い 깊은** [3]', '### Глава Б [4]', '## Note', '[1] «prima per id» (§2)', '## Bibliografia'];
    const positions = order.map(at);
    assert.deepEqual(positions, [...positions].sort((a, b) => a - b));
    at('> **Nota** — prima nota');
    at('- Fonte Uno — <https://example.org/uno> — citata in [1], [4]');
    at('- javascript:alert(1) — javascript:alert(1) — citata in [2]');
    assert.ok(!text.includes('<javascript:'));
    const en = await (await raw(`/api/export/map/${mapId}?format=md&lang=en`)).text();
    assert.ok(en.includes('## Bibliography') && en.includes('cited in [1], [4]'));
  });

  it('pdf prints non-ASCII titles, footnotes and the bibliography in order, with page numbers', async () => {
    const res = await raw(`/api/export/map/${mapId}?format=pdf&lang=it`);
    assert.equal(res.headers.get('content-type'), 'application/pdf');
    const bytes = Buffer.from(await res.arrayBuffer());
    assert.equal(bytes.subarray(0, 5).toString(), '%PDF-');
    const pdfPath = path.join(tmp.dir, 'out.pdf');
    writeFileSync(pdfPath, bytes);
    const text = execFileSync('pdftotext', ['-layout', pdfPath, '-'], { encoding: 'utf8' });
    const order = ['Tesi — «Città» / Ωmega', 'Capitolo α [1] [2]', 'Livello 5 深い 깊은 [3]', 'Глава Б [4]', 'Nota — нота', '[1] «prima per id» (§2) — Fonte: Fonte Uno', '[4] «di nuovo Uno»', 'Bibliografia', 'citata in [1], [4]', 'Pagina 1 / 1'];
    const positions = order.map((s) => {
      const i = text.indexOf(s);
      assert.ok(i >= 0, `missing ${s} in:\n${text}`);
      return i;
    });
    assert.deepEqual(positions, [...positions].sort((a, b) => a - b));
  });

  it("takes each font from the first folder holding it, the program's own before the system's", () => {
    // resources/fonts, beside the engine's folder, wherever the program is laid out
    assert.equal(BUNDLED_FONT_DIR, fileURLToPath(new URL('../../fonts', import.meta.url)));
    assert.deepEqual(fontDirs().slice(1), [BUNDLED_FONT_DIR, ...SYSTEM_FONT_DIRS]);
    const own = path.join(tmp.dir, 'own-fonts');
    const system = path.join(tmp.dir, 'system-fonts');
    mkdirSync(own);
    mkdirSync(system);
    for (const f of [`${own}/DejaVuSans.ttf`, `${system}/DejaVuSans.ttf`, `${system}/DejaVuSansMono.ttf`]) writeFileSync(f, '');
    assert.deepEqual(findFonts([undefined, own, system]), { regular: `${own}/DejaVuSans.ttf`, mono: `${system}/DejaVuSansMono.ttf` });
  });

  it('names the file safely for any title, exposed to the page', async () => {
    const cases = [
      ['Tesi', 'attachment; filename="Tesi.md"; filename*=UTF-8\'\'Tesi.md'],
      ['Città — bozza', "attachment; filename*=UTF-8''Citt%C3%A0%20%E2%80%94%20bozza.md"],
      ['a"b\r\nSet-Cookie: x=1', "attachment; filename*=UTF-8''a%22b__Set-Cookie_%20x%3D1.md"],
      ['../..', "attachment; filename=\".._...md\"; filename*=UTF-8''.._...md"],
      // cut at 100 characters, never inside one written as a surrogate pair
      [`${'a'.repeat(99)}😀 tail`, `attachment; filename*=UTF-8''${'a'.repeat(99)}%F0%9F%98%80.md`],
      [`${'b'.repeat(100)}😀`, `attachment; filename="${'b'.repeat(100)}.md"; filename*=UTF-8''${'b'.repeat(100)}.md`],
      ['x\ud800y', "attachment; filename=\"x_y.md\"; filename*=UTF-8''x_y.md"],
    ];
    for (const [title, header] of cases) assert.equal(exportDisposition(title, 'md'), header, title);
    await api.patch(`/api/nodes/${ids.get('R')}`, { title: 'a"b\r\nX: 1 — ü' });
    const res = await fetch(`http://127.0.0.1:${engine.port}/api/export/map/${mapId}?format=md`, { headers: { Origin: 'velmorant://localhost' } });
    assert.equal(res.status, 200);
    assert.match(String(res.headers.get('access-control-expose-headers')), /Content-Disposition/);
    assert.equal(res.headers.get('content-disposition'), "attachment; filename*=UTF-8''a%22b__X_%201%20%E2%80%94%20%C3%BC.md");
    assert.equal(res.headers.get('x-content-type-options'), 'nosniff');
    await api.patch(`/api/nodes/${ids.get('R')}`, { title: `${'a'.repeat(99)}😀 tail` });
    const long = await raw(`/api/export/map/${mapId}?format=pdf`);
    assert.equal(long.status, 200);
    assert.equal(long.headers.get('content-disposition'), `attachment; filename*=UTF-8''${'a'.repeat(99)}%F0%9F%98%80.pdf`);
  });
});
