// The engine's answers have the shapes of the interface's record fixtures:
// the same fields, each holding the same kind of value (or null).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { SIDECAR_DIR, tempDir, startEngine, stopEngine, client } from './helpers.mjs';

const fixtures = JSON.parse(
  readFileSync(path.join(SIDECAR_DIR, '..', '..', 'frontend', 'src', 'core', 'fixtures', 'records.json'), 'utf8'),
);

/** @param {unknown} v */
const kind = (v) => (v === null ? 'null' : Array.isArray(v) ? 'array' : typeof v);

/**
 * @param {string} what
 * @param {Record<string, unknown>} actual
 * @param {Record<string, unknown>} expected
 */
function assertShape(what, actual, expected) {
  assert.deepEqual(Object.keys(actual).sort(), Object.keys(expected).sort(), `${what}: fields`);
  for (const [field, value] of Object.entries(expected)) {
    const got = kind(actual[field]);
    // A field that may be empty is null in one and a value in the other.
    if (got === 'null' || kind(value) === 'null') continue;
    assert.equal(got, kind(value), `${what}.${field}`);
  }
}

test('map, map list item, node and connection answers match the interface fixtures', async (t) => {
  const tmp = tempDir();
  t.after(tmp.remove);
  const engine = await startEngine(path.join(tmp.dir, 'db', 'velmorant.db'));
  t.after(() => stopEngine(engine));
  const api = client(engine.port);

  const { body: created } = await api.post('/api/maps', { title: 'Forme' });
  assertShape('map', created.map, fixtures.map);
  const { body: list } = await api.get('/api/maps');
  assertShape('map summary', list.maps[0], fixtures.mapSummary);

  const root = created.map.rootNodeId;
  const { body: child } = await api.post('/api/nodes', {
    mapId: created.map.id,
    parentId: root,
    title: 'Figlio',
    entityType: 'url',
    metadata: { url: 'https://example.org/' },
  });
  const { body: link } = await api.post('/api/connections', {
    mapId: created.map.id,
    sourceId: root,
    targetId: child.node.id,
    qualifier: 'supports',
  });
  const { body: full } = await api.get(`/api/maps/${created.map.id}`);
  for (const node of full.nodes) assertShape('node', node, fixtures.nodes[0]);
  assertShape('node (created)', child.node, fixtures.nodes[0]);
  assertShape('connection', full.connections[0], fixtures.connection);
  assertShape('connection (created)', link.connection, fixtures.connection);
});

test('source and citation answers match the interface fixtures', async (t) => {
  const tmp = tempDir();
  t.after(tmp.remove);
  const engine = await startEngine(path.join(tmp.dir, 'db', 'velmorant.db'));
  t.after(() => stopEngine(engine));
  const api = client(engine.port);

  const { body: created } = await api.post('/api/maps', { title: 'Fonti' });
  const mapId = created.map.id;
  const { body: child } = await api.post('/api/nodes', { mapId, parentId: created.map.rootNodeId, title: 'Unreachable page' });
  // Port 1 refuses at once: a source without a snapshot.
  const { body: visited } = await api.post('/api/sources/visit', { url: 'http://127.0.0.1:1/unreachable-page', title: 'Unreachable page' });
  assertShape('source', visited.source, fixtures.source);
  const { body: cited } = await api.post('/api/sources/cite', { nodeId: child.node.id, sourceId: visited.source.id, quote: 'a quoted passage', locator: '§1' });
  assertShape('citation', cited.citation, fixtures.citation);
  const { body: list } = await api.get(`/api/sources?mapId=${mapId}`);
  assertShape('source list item', list.sources[0], fixtures.sourceListItem);
  const { body: nodeCitations } = await api.get(`/api/sources/citations/${child.node.id}`);
  assertShape('node citation', nodeCitations.citations[0], fixtures.nodeCitation);
  const { body: suggested } = await api.get(`/api/sources/suggest?nodeId=${child.node.id}`);
  assertShape('source suggestion', suggested.sources[0], fixtures.sourceSuggestion);
  const { body: config } = await api.get('/api/sources/config');
  for (const [field, value] of Object.entries(config.config)) {
    assert.ok(field in fixtures.searchConfig || field === 'baseUrl', `searchConfig.${field}`);
    assert.equal(kind(value), kind(fixtures.searchConfig[field] ?? ''), `searchConfig.${field}`);
  }
});
