import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { ISO_TIME, client, startEngine, startEngineWithDb, stopEngine, tempDir } from './helpers.mjs';

const NODE_FIELDS = [
  'id', 'mapId', 'type', 'entityType', 'title', 'contentJson', 'metadata', 'positionX', 'positionY',
  'parentId', 'styleJson', 'collapsed', 'createdAt', 'updatedAt',
];
const CONNECTION_FIELDS = [
  'id', 'mapId', 'sourceId', 'targetId', 'label', 'weight', 'qualifier', 'confidence', 'contentJson',
  'styleJson', 'aiGenerated', 'createdAt', 'updatedAt',
];
const MAP_FIELDS = ['id', 'workspaceId', 'title', 'rootNodeId', 'createdAt', 'updatedAt'];

describe('maps API', () => {
  const tmp = tempDir();
  const file = path.join(tmp.dir, 'velmorant.db');
  /** @type {Awaited<ReturnType<typeof startEngineWithDb>>} */
  let engine;
  /** @type {ReturnType<typeof client>} */
  let api;

  before(async () => {
    engine = await startEngineWithDb(file);
    api = engine.api;
  });
  after(async () => {
    await engine.stop();
    tmp.remove();
  });

  /** @param {string} title */
  async function newMap(title) {
    const res = await api.post('/api/maps', { title });
    assert.equal(res.status, 201, JSON.stringify(res.body));
    return res.body.map;
  }

  /** @param {Record<string, unknown>} body */
  async function newNode(body) {
    const res = await api.post('/api/nodes', body);
    assert.equal(res.status, 201, JSON.stringify(res.body));
    return res.body.node;
  }

  it('answers records in their exact shape and reads back what was written', async () => {
    const map = await newMap('Shapes');
    assert.deepEqual(Object.keys(map), MAP_FIELDS);
    assert.match(map.createdAt, ISO_TIME);
    assert.equal(typeof map.rootNodeId, 'string');

    const content = { markdown: '# Hi "é" \u2028 😀 \\ </script>', notes: ['one', ' '], extra: { kept: [1, 2.5e-7, null, true] } };
    const node = await newNode({
      mapId: map.id,
      parentId: map.rootNodeId,
      title: 'Full',
      type: 'topic',
      entityType: 'person',
      contentJson: content,
      metadata: { url: 'https://example.org/a' },
      styleJson: { color: '#fff' },
      collapsed: true,
      positionX: 0.1 + 0.2,
      positionY: -40,
    });
    assert.deepEqual(Object.keys(node), NODE_FIELDS);
    assert.deepEqual(
      { ...node, id: 0, createdAt: 0, updatedAt: 0 },
      {
        id: 0, mapId: map.id, type: 'topic', entityType: 'person', title: 'Full', contentJson: content,
        metadata: { url: 'https://example.org/a' }, positionX: 0.1 + 0.2, positionY: -40, parentId: map.rootNodeId,
        styleJson: { color: '#fff' }, collapsed: true, createdAt: 0, updatedAt: 0,
      },
    );
    assert.match(node.createdAt, ISO_TIME);

    const plain = await newNode({ mapId: map.id, title: 'Plain', parentId: null });
    assert.deepEqual(
      [plain.type, plain.entityType, plain.contentJson, plain.metadata, plain.styleJson, plain.collapsed, plain.parentId],
      ['node', null, {}, {}, {}, false, null],
    );

    const link = await api.post('/api/connections', { mapId: map.id, sourceId: node.id, targetId: plain.id, qualifier: 'who' });
    assert.equal(link.status, 201);
    assert.deepEqual(Object.keys(link.body.connection), CONNECTION_FIELDS);
    assert.deepEqual(
      { ...link.body.connection, id: 0, createdAt: 0, updatedAt: 0 },
      {
        id: 0, mapId: map.id, sourceId: node.id, targetId: plain.id, label: '', weight: null, qualifier: 'who',
        confidence: null, contentJson: {}, styleJson: {}, aiGenerated: false, createdAt: 0, updatedAt: 0,
      },
    );

    const got = await api.get(`/api/maps/${map.id}`);
    assert.equal(got.status, 200);
    // A change to the map's nodes or connections is a change of the map.
    assert.deepEqual({ ...got.body.map, updatedAt: 0 }, { ...map, updatedAt: 0 });
    assert.ok(got.body.map.updatedAt >= link.body.connection.createdAt);
    assert.deepEqual(got.body.nodes.slice(1), [node, plain]);
    assert.deepEqual(got.body.nodes[0].type, 'root');
    assert.deepEqual(got.body.connections, [link.body.connection]);

    // Times are milliseconds in the table and the same instant in the record.
    const row = /** @type {any} */ (await engine.withDb((db) => db.prepare('SELECT created_at, collapsed, content_json FROM nodes WHERE id = ?').get(node.id)));
    assert.equal(new Date(row.created_at).toISOString(), node.createdAt);
    assert.equal(row.collapsed, 1);
    assert.deepEqual(JSON.parse(row.content_json), content);
  });

  it('creates a map with its root node and lists it with its node count', async () => {
    const map = await newMap('  Counted  ');
    await newNode({ mapId: map.id, title: 'a', parentId: map.rootNodeId });
    const list = await api.get('/api/maps');
    assert.equal(list.status, 200);
    const item = list.body.maps.find((/** @type {any} */ m) => m.id === map.id);
    assert.equal(item.title, '  Counted  ');
    assert.equal(item.nodeCount, 2);
    assert.equal(list.body.maps[0].id, map.id, 'newest map first');
    const { body } = await api.get(`/api/maps/${map.id}`);
    const root = body.nodes.find((/** @type {any} */ n) => n.id === map.rootNodeId);
    assert.deepEqual([root.type, root.title, root.parentId], ['root', '  Counted  ', null]);
  });

  it("renaming a map's root renames the map; renaming another node does not", async () => {
    const map = await newMap('Before');
    const child = await newNode({ mapId: map.id, title: 'child', parentId: map.rootNodeId });
    assert.equal((await api.patch(`/api/nodes/${map.rootNodeId}`, { title: 'After' })).status, 200);
    await api.patch(`/api/nodes/${child.id}`, { title: 'Other' });
    const { body } = await api.get(`/api/maps/${map.id}`);
    assert.equal(body.map.title, 'After');
    const listed = (await api.get('/api/maps')).body.maps.find((/** @type {any} */ m) => m.id === map.id);
    assert.equal(listed.title, 'After');
  });

  it('places a node created without a position next to its parent, below its siblings', async () => {
    const map = await newMap('Places');
    const parent = await newNode({ mapId: map.id, title: 'p', parentId: map.rootNodeId, positionX: 100, positionY: 50 });
    const first = await newNode({ mapId: map.id, title: 'c1', parentId: parent.id });
    const second = await newNode({ mapId: map.id, title: 'c2', parentId: parent.id });
    assert.ok(first.positionX > parent.positionX && first.positionX - parent.positionX <= 400, `x ${first.positionX}`);
    assert.equal(first.positionY, parent.positionY);
    assert.equal(second.positionX, first.positionX);
    assert.ok(second.positionY > first.positionY, 'the second child goes below the first');
    const loose = await newNode({ mapId: map.id, title: 'top', parentId: null });
    const lowest = Math.max(map.rootNodeId ? 0 : 0, parent.positionY, first.positionY, second.positionY);
    assert.ok(loose.positionY > Math.min(0, lowest) && Number.isFinite(loose.positionX));
    const onlyY = await newNode({ mapId: map.id, title: 'y given', parentId: parent.id, positionY: 999 });
    assert.equal(onlyY.positionY, 999);
  });

  it('keeps creation order for nodes and connections, whatever their positions', async () => {
    const map = await newMap('Order');
    const titles = ['z', 'a', 'm', 'b'];
    const made = [];
    for (const [i, title] of titles.entries()) {
      made.push(await newNode({ mapId: map.id, title, parentId: map.rootNodeId, positionX: 0, positionY: 1000 - i * 100 }));
    }
    // A re-created node (undo of a deletion) comes last, as the store appends it.
    await api.del(`/api/nodes/${made[1].id}`);
    const again = await newNode({ mapId: map.id, title: 'a', parentId: map.rootNodeId, positionX: 0, positionY: -5 });
    const { body } = await api.get(`/api/maps/${map.id}`);
    assert.deepEqual(body.nodes.map((/** @type {any} */ n) => n.title), ['Order', 'z', 'm', 'b', 'a']);
    assert.equal(body.nodes[4].id, again.id);
  });

  it('PATCHes only the fields sent, and refuses fields outside its list', async () => {
    const map = await newMap('Patch');
    const node = await newNode({
      mapId: map.id, title: 'old', parentId: map.rootNodeId, contentJson: { markdown: 'm', x: 1 }, positionX: 1, positionY: 2,
    });
    await new Promise((resolve) => setTimeout(resolve, 5));
    const res = await api.patch(`/api/nodes/${node.id}`, { title: 'new' });
    assert.equal(res.status, 200);
    assert.deepEqual({ ...res.body.node, updatedAt: 0 }, { ...node, title: 'new', updatedAt: 0 });
    assert.ok(res.body.node.updatedAt > node.updatedAt);

    const moves = await api.patch(`/api/nodes/${node.id}`, { parentId: null, positionX: 7, positionY: 8, entityType: 'url', metadata: { url: 'u' } });
    assert.deepEqual(
      [moves.body.node.parentId, moves.body.node.positionX, moves.body.node.positionY, moves.body.node.entityType, moves.body.node.metadata],
      [null, 7, 8, 'url', { url: 'u' }],
    );
    assert.deepEqual(moves.body.node.contentJson, { markdown: 'm', x: 1 });

    for (const field of ['mapId', 'type', 'id', 'createdAt', 'map_id']) {
      const refused = await api.patch(`/api/nodes/${node.id}`, { [field]: 'x' });
      assert.equal(refused.status, 400, field);
      assert.equal(refused.body.error.code, 'UNKNOWN_FIELD', field);
    }
    const { body } = await api.get(`/api/maps/${map.id}`);
    const stored = body.nodes.find((/** @type {any} */ n) => n.id === node.id);
    assert.deepEqual([stored.mapId, stored.type], [map.id, 'node']);
  });

  it('a move answers the record the map then reads, and later edits still rebuild it', async () => {
    const map = await newMap('Moves');
    const node = await newNode({ mapId: map.id, title: 'm', parentId: map.rootNodeId, positionX: 1, positionY: 2 });
    const stored = async () => (await api.get(`/api/maps/${map.id}`)).body.nodes.find((/** @type {any} */ n) => n.id === node.id);
    /** @type {Array<Record<string, number>>} */
    const moves = [{ positionX: 3, positionY: -4 }, { positionX: 0.1 + 0.2 }, { positionY: -2.5 }, { positionX: -1e6, positionY: 12345.678 }];
    let previous = node;
    for (const move of moves) {
      await new Promise((resolve) => setTimeout(resolve, 2));
      const res = await api.patch(`/api/nodes/${node.id}`, move);
      assert.equal(res.status, 200, JSON.stringify(res.body));
      assert.deepEqual(Object.keys(res.body.node), NODE_FIELDS);
      assert.deepEqual({ ...res.body.node, updatedAt: 0 }, { ...previous, ...move, updatedAt: 0 });
      assert.match(res.body.node.updatedAt, ISO_TIME);
      assert.ok(res.body.node.updatedAt > previous.updatedAt);
      assert.deepEqual(await stored(), res.body.node);
      previous = res.body.node;
    }
    // The record is rebuilt from the row by any other change, and the move's is what the row holds.
    const renamed = await api.patch(`/api/nodes/${node.id}`, { title: 'renamed' });
    assert.deepEqual({ ...renamed.body.node, updatedAt: 0 }, { ...previous, title: 'renamed', updatedAt: 0 });
    assert.deepEqual(await stored(), renamed.body.node);
    // A row whose record went missing is answered all the same.
    await engine.withDb((db) => db.prepare('UPDATE nodes SET record_json = NULL WHERE id = ?').run(node.id));
    const healed = await api.patch(`/api/nodes/${node.id}`, { positionX: 9 });
    assert.deepEqual([healed.body.node.positionX, healed.body.node.title], [9, 'renamed']);
    assert.deepEqual(await stored(), healed.body.node);
    const missing = await api.patch('/api/nodes/00000000-0000-4000-8000-000000000000', { positionX: 1 });
    assert.deepEqual([missing.status, missing.body.error.code], [404, 'NOT_FOUND']);
  });

  it('deleting the root clears rootNodeId; a re-created root takes its place', async () => {
    const map = await newMap('Root');
    assert.equal((await api.del(`/api/nodes/${map.rootNodeId}`)).status, 200);
    assert.equal((await api.get(`/api/maps/${map.id}`)).body.map.rootNodeId, null);
    const root = await newNode({ mapId: map.id, title: 'Root', parentId: null, type: 'root' });
    assert.equal((await api.get(`/api/maps/${map.id}`)).body.map.rootNodeId, root.id);
  });

  it('answers rows written by SQL alone as they are now, whatever wrote them', async () => {
    const map = await newMap('Outside');
    const { id, link } = await engine.withDb((db) => {
      const id = /** @type {string} */ (
        db.prepare("INSERT INTO nodes (map_id, title, content_json, created_at, updated_at) VALUES (?, 'raw', ?, NULL, 1) RETURNING id")
          .pluck()
          .get(map.id, '{"markdown":"m"}')
      );
      db.prepare("UPDATE nodes SET title = 'renamed', collapsed = 1, style_json = 'not json', parent_id = ? WHERE id = ?").run(map.rootNodeId, id);
      const link = /** @type {string} */ (
        db.prepare('INSERT INTO connections (map_id, source_id, target_id, weight, ai_generated) VALUES (?, ?, ?, 0.5, 1) RETURNING id')
          .pluck()
          .get(map.id, map.rootNodeId, id)
      );
      return { id, link };
    });
    const { body } = await api.get(`/api/maps/${map.id}`);
    const node = body.nodes.find((/** @type {any} */ n) => n.id === id);
    assert.deepEqual(
      [node.title, node.collapsed, node.styleJson, node.contentJson, node.parentId, node.createdAt, node.updatedAt],
      ['renamed', true, null, { markdown: 'm' }, map.rootNodeId, null, '1970-01-01T00:00:00.001Z'],
    );
    const connection = body.connections.find((/** @type {any} */ c) => c.id === link);
    assert.deepEqual([connection.weight, connection.aiGenerated, connection.label], [0.5, true, '']);
    // The answer of a PATCH and the stored record agree.
    const patched = await api.patch(`/api/nodes/${id}`, { styleJson: { c: 1 } });
    const again = (await api.get(`/api/maps/${map.id}`)).body.nodes.find((/** @type {any} */ n) => n.id === id);
    assert.deepEqual(again, patched.body.node);
  });

  it('protects only the map\'s own root, and refuses a second root', async () => {
    const map = await newMap('Roots');
    const a = await newNode({ mapId: map.id, title: 'a', parentId: map.rootNodeId });
    const second = await api.post('/api/nodes', { mapId: map.id, title: 'again', parentId: null, type: 'root' });
    assert.deepEqual([second.status, second.body.error.code], [400, 'ROOT_EXISTS']);
    assert.equal((await api.patch(`/api/nodes/${map.rootNodeId}`, { parentId: a.id })).body.error.code, 'ROOT_PARENT');

    // A stray node of type "root" left by an older version is an ordinary node.
    const stray = /** @type {string} */ (
      await engine.withDb((db) => db.prepare("INSERT INTO nodes (map_id, type, title) VALUES (?, 'root', 'stray') RETURNING id").pluck().get(map.id))
    );
    const moved = await api.patch(`/api/nodes/${stray}`, { parentId: a.id, positionX: 5, positionY: 6 });
    assert.equal(moved.status, 200, JSON.stringify(moved.body));
    assert.deepEqual([moved.body.node.parentId, moved.body.node.type], [a.id, 'root']);
    assert.equal((await api.get(`/api/maps/${map.id}`)).body.map.rootNodeId, map.rootNodeId);
  });

  it('refuses a second connection between two nodes, in either direction, with 409', async () => {
    const map = await newMap('Pairs');
    const a = await newNode({ mapId: map.id, title: 'a', parentId: map.rootNodeId });
    const b = await newNode({ mapId: map.id, title: 'b', parentId: map.rootNodeId });
    const c = await newNode({ mapId: map.id, title: 'c', parentId: map.rootNodeId });
    const first = await api.post('/api/connections', { mapId: map.id, sourceId: a.id, targetId: b.id });
    assert.equal(first.status, 201);
    for (const [sourceId, targetId] of [[a.id, b.id], [b.id, a.id]]) {
      const again = await api.post('/api/connections', { mapId: map.id, sourceId, targetId, qualifier: 'who' });
      assert.deepEqual([again.status, again.body.error.code], [409, 'ALREADY_CONNECTED']);
    }
    assert.equal((await api.post('/api/connections', { mapId: map.id, sourceId: b.id, targetId: c.id })).status, 201);
    // Once removed, the pair can be joined again (undo of a deletion).
    await api.del(`/api/connections/${first.body.connection.id}`);
    assert.equal((await api.post('/api/connections', { mapId: map.id, sourceId: b.id, targetId: a.id })).status, 201);
    assert.equal((await api.get(`/api/maps/${map.id}`)).body.connections.length, 2);
  });

  describe('cascades', () => {
    /**
     * A map with a workspace source, a node with a child, a connection, a
     * citation, a media record and an embedding, plus map-level rows.
     */
    async function fixture() {
      const map = await newMap(`Cascade ${Math.random()}`);
      const node = await newNode({ mapId: map.id, title: 'n', parentId: map.rootNodeId });
      const child = await newNode({ mapId: map.id, title: 'child', parentId: node.id });
      const other = await newNode({ mapId: map.id, title: 'other', parentId: map.rootNodeId });
      const link = (await api.post('/api/connections', { mapId: map.id, sourceId: other.id, targetId: node.id })).body.connection;
      const keep = (await api.post('/api/connections', { mapId: map.id, sourceId: other.id, targetId: child.id })).body.connection;
      const sourceId = await engine.withDb((db) => {
        const sourceId = /** @type {string} */ (
          db.prepare('INSERT INTO sources (workspace_id, url) VALUES (?, ?) RETURNING id').pluck().get(map.workspaceId, `https://example.org/${map.id}`)
        );
        db.prepare('INSERT INTO citations (node_id, source_id, map_id, quote) VALUES (?, ?, ?, ?)').run(node.id, sourceId, map.id, 'q');
        db.prepare("INSERT INTO media_assets (workspace_id, node_id, kind, original_filename, storage_key) VALUES (?, ?, 'audio', 'a.mp3', 'k')").run(map.workspaceId, node.id);
        db.prepare("INSERT INTO node_embeddings (node_id, map_id, workspace_id, content_hash) VALUES (?, ?, ?, 'h')").run(node.id, map.id, map.workspaceId);
        db.prepare("INSERT INTO ai_proposals (workspace_id, map_id, type, payload, origin) VALUES (?, ?, 'node', '{}', 'qa')").run(map.workspaceId, map.id);
        db.prepare("INSERT INTO map_versions (map_id, snapshot_json) VALUES (?, '{}')").run(map.id);
        db.prepare("INSERT INTO sync_bases (map_id, storage, snapshot_json) VALUES (?, 'webdav', '{}')").run(map.id);
        return sourceId;
      });
      return { map, node, child, other, link, keep, sourceId };
    }

    /**
     * Counts of rows, each one SQL with its argument, read at once.
     * @param {Array<[string, unknown]>} queries
     */
    const counts = (queries) => engine.withDb((db) => queries.map(([sql, arg]) => Number(db.prepare(sql).pluck().get(arg))));

    it('deleting a node removes its connections, citations, media records and embedding, and frees its children', async () => {
      const f = await fixture();
      const res = await api.del(`/api/nodes/${f.node.id}`);
      assert.equal(res.status, 200);
      assert.deepEqual(res.body, { deleted: true, id: f.node.id });

      const table = [
        ['the node', 'SELECT count(*) FROM nodes WHERE id = ?', f.node.id, 0],
        ['its connection', 'SELECT count(*) FROM connections WHERE id = ?', f.link.id, 0],
        ['another connection', 'SELECT count(*) FROM connections WHERE id = ?', f.keep.id, 1],
        ['its citation', 'SELECT count(*) FROM citations WHERE node_id = ?', f.node.id, 0],
        ['its media record', 'SELECT count(*) FROM media_assets WHERE node_id = ?', f.node.id, 0],
        ['its embedding', 'SELECT count(*) FROM node_embeddings WHERE node_id = ?', f.node.id, 0],
        ['the cited source', 'SELECT count(*) FROM sources WHERE id = ?', f.sourceId, 1],
        ['the map rows', 'SELECT count(*) FROM map_versions WHERE map_id = ?', f.map.id, 1],
      ];
      const found = await counts(table.map(([, sql, arg]) => [String(sql), arg]));
      assert.deepEqual(
        table.map(([label]) => [label, found.shift()]),
        table.map(([label, , , expected]) => [label, expected]),
      );

      const { body } = await api.get(`/api/maps/${f.map.id}`);
      const child = body.nodes.find((/** @type {any} */ n) => n.id === f.child.id);
      assert.equal(child.parentId, null);
      assert.equal((await api.del(`/api/nodes/${f.node.id}`)).status, 404);
    });

    it('deleting a map removes everything of the map and nothing of the workspace or other maps', async () => {
      const f = await fixture();
      const survivor = await fixture();
      const res = await api.del(`/api/maps/${f.map.id}`);
      assert.deepEqual([res.status, res.body], [200, { deleted: true, id: f.map.id }]);
      const tables = ['nodes', 'connections', 'citations', 'node_embeddings', 'ai_proposals', 'map_versions', 'sync_bases'];
      const [media, source, workspace, ...perTable] = await counts([
        ['SELECT count(*) FROM media_assets WHERE node_id = ?', f.node.id],
        ['SELECT count(*) FROM sources WHERE id = ?', f.sourceId],
        ['SELECT count(*) FROM workspaces WHERE id = ?', f.map.workspaceId],
        ...tables.flatMap((table) => /** @type {Array<[string, unknown]>} */ ([
          [`SELECT count(*) FROM ${table} WHERE map_id = ?`, f.map.id],
          [`SELECT count(*) FROM ${table} WHERE map_id = ?`, survivor.map.id],
        ])),
      ]);
      tables.forEach((table, i) => {
        assert.equal(perTable[2 * i], 0, table);
        assert.ok(/** @type {number} */ (perTable[2 * i + 1]) > 0, `${table} of the other map`);
      });
      assert.deepEqual([media, source, workspace], [0, 1, 1]);
      assert.equal((await api.get(`/api/maps/${f.map.id}`)).status, 404);
      assert.equal((await api.del(`/api/maps/${f.map.id}`)).status, 404);
    });
  });

  it('refuses bad input with a clear error and changes nothing', async () => {
    const map = await newMap('Valid');
    const other = await newMap('Elsewhere');
    const a = await newNode({ mapId: map.id, title: 'a', parentId: map.rootNodeId });
    const b = await newNode({ mapId: map.id, title: 'b', parentId: a.id });
    const foreign = await newNode({ mapId: other.id, title: 'f', parentId: other.rootNodeId });
    const rows = () => engine.withDb((db) => [db.prepare('SELECT * FROM nodes ORDER BY id').all(), db.prepare('SELECT count(*) FROM connections WHERE map_id = ?').pluck().get(map.id)]);
    const before = await rows();
    const long = 'x'.repeat(1001);

    /** @type {Array<[string, string, string, unknown, number, string]>} */
    const cases = [
      ['malformed JSON', 'POST', '/api/nodes', '{"mapId":', 400, 'INVALID_JSON'],
      ['body not an object', 'POST', '/api/maps', [1], 400, 'VALIDATION'],
      ['map title missing', 'POST', '/api/maps', {}, 400, 'VALIDATION'],
      ['map title blank', 'POST', '/api/maps', { title: '   ' }, 400, 'VALIDATION'],
      ['map title a number', 'POST', '/api/maps', { title: 5 }, 400, 'VALIDATION'],
      ['map title too long', 'POST', '/api/maps', { title: long }, 400, 'TOO_LONG'],
      ['node title too long', 'POST', '/api/nodes', { mapId: map.id, title: long, parentId: null }, 400, 'TOO_LONG'],
      ['node without map', 'POST', '/api/nodes', { title: 'x', parentId: null }, 400, 'VALIDATION'],
      ['unknown map', 'POST', '/api/nodes', { mapId: 'nope', title: 'x', parentId: null }, 404, 'NOT_FOUND'],
      ['unknown parent', 'POST', '/api/nodes', { mapId: map.id, title: 'x', parentId: 'nope' }, 404, 'NOT_FOUND'],
      ['parent of another map', 'POST', '/api/nodes', { mapId: map.id, title: 'x', parentId: foreign.id }, 400, 'OTHER_MAP'],
      ['bad type', 'POST', '/api/nodes', { mapId: map.id, title: 'x', parentId: null, type: 'star' }, 400, 'VALIDATION'],
      ['root with a parent', 'POST', '/api/nodes', { mapId: map.id, title: 'x', parentId: a.id, type: 'root' }, 400, 'ROOT_PARENT'],
      ['position a text', 'POST', '/api/nodes', { mapId: map.id, title: 'x', parentId: null, positionX: '1' }, 400, 'VALIDATION'],
      ['content a list', 'POST', '/api/nodes', { mapId: map.id, title: 'x', parentId: null, contentJson: [] }, 400, 'VALIDATION'],
      ['content a JSON text', 'POST', '/api/nodes', { mapId: map.id, title: 'x', parentId: null, contentJson: '{}' }, 400, 'VALIDATION'],
      ['collapsed a number', 'POST', '/api/nodes', { mapId: map.id, title: 'x', parentId: null, collapsed: 1 }, 400, 'VALIDATION'],
      ['unknown node field', 'POST', '/api/nodes', { mapId: map.id, title: 'x', parentId: null, colour: 'red' }, 400, 'UNKNOWN_FIELD'],
      ['patch unknown node', 'PATCH', '/api/nodes/nope', { title: 'x' }, 404, 'NOT_FOUND'],
      ['patch a cycle', 'PATCH', `/api/nodes/${a.id}`, { parentId: b.id }, 400, 'CYCLE'],
      ['patch own parent', 'PATCH', `/api/nodes/${a.id}`, { parentId: a.id }, 400, 'CYCLE'],
      ['patch parent of another map', 'PATCH', `/api/nodes/${a.id}`, { parentId: foreign.id }, 400, 'OTHER_MAP'],
      ['patch root under a node', 'PATCH', `/api/nodes/${map.rootNodeId}`, { parentId: a.id }, 400, 'ROOT_PARENT'],
      ['patch title null', 'PATCH', `/api/nodes/${a.id}`, { title: null }, 400, 'VALIDATION'],
      ['patch position infinite', 'PATCH', `/api/nodes/${a.id}`, { positionX: 1e309 }, 400, 'VALIDATION'],
      ['patch entity type too long', 'PATCH', `/api/nodes/${a.id}`, { entityType: long }, 400, 'TOO_LONG'],
      ['connection unknown source', 'POST', '/api/connections', { mapId: map.id, sourceId: 'nope', targetId: a.id }, 404, 'NOT_FOUND'],
      ['connection source of another map', 'POST', '/api/connections', { mapId: map.id, sourceId: foreign.id, targetId: a.id }, 400, 'OTHER_MAP'],
      ['connection target of another map', 'POST', '/api/connections', { mapId: map.id, sourceId: a.id, targetId: foreign.id }, 400, 'OTHER_MAP'],
      ['connection to itself', 'POST', '/api/connections', { mapId: map.id, sourceId: a.id, targetId: a.id }, 400, 'SELF_CONNECTION'],
      ['connection without target', 'POST', '/api/connections', { mapId: map.id, sourceId: a.id }, 400, 'VALIDATION'],
      ['connection weight a text', 'POST', '/api/connections', { mapId: map.id, sourceId: a.id, targetId: b.id, weight: 'x' }, 400, 'VALIDATION'],
      ['delete unknown connection', 'DELETE', '/api/connections/nope', undefined, 404, 'NOT_FOUND'],
      ['get unknown map', 'GET', '/api/maps/nope', undefined, 404, 'NOT_FOUND'],
      ['seed without lang', 'POST', '/api/maps/seed', {}, 400, 'VALIDATION'],
      ['seed in another language', 'POST', '/api/maps/seed', { lang: 'de' }, 400, 'VALIDATION'],
    ];
    for (const [label, method, p, body, status, code] of cases) {
      const res = await api.call(method, p, body);
      assert.equal(res.status, status, `${label}: ${JSON.stringify(res.body)}`);
      assert.deepEqual(Object.keys(res.body), ['error'], label);
      assert.equal(res.body.error.code, code, label);
      assert.ok(typeof res.body.error.message === 'string' && res.body.error.message.length > 5, label);
    }
    assert.deepEqual(await rows(), before);
    assert.equal(before[1], 0);
  });
});

describe('example maps', () => {
  it('are seeded once, even by two requests at once, and the offer is remembered across restarts', async () => {
    const tmp = tempDir();
    const file = path.join(tmp.dir, 'velmorant.db');
    try {
      let engine = await startEngine(file);
      let api = client(engine.port);
      assert.deepEqual((await api.get('/api/maps')).body, { maps: [], firstRunSeed: true });

      const answers = await Promise.all([api.post('/api/maps/seed', { lang: 'it' }), api.post('/api/maps/seed', { lang: 'en' })]);
      assert.deepEqual(answers.map((a) => a.status), [200, 200]);
      assert.deepEqual(answers.map((a) => a.body.seeded).sort(), [false, true]);

      const list = (await api.get('/api/maps')).body;
      assert.equal(list.firstRunSeed, false);
      assert.equal(list.maps.length, 2);
      const seededLang = answers.find((a) => a.body.seeded)?.body;
      assert.deepEqual(list.maps.map((/** @type {any} */ m) => m.id), seededLang.mapIds);
      assert.deepEqual(list.maps.map((/** @type {any} */ m) => m.nodeCount), [9, 4]);

      // Content: root, topics, markdown and notes, entity types, catalogue and free qualifiers.
      const big = (await api.get(`/api/maps/${list.maps[0].id}`)).body;
      assert.equal(big.nodes.filter((/** @type {any} */ n) => n.type === 'root').length, 1);
      assert.equal(big.nodes[0].id, big.map.rootNodeId);
      assert.ok(big.nodes.some((/** @type {any} */ n) => n.type === 'topic'));
      assert.ok(big.nodes.some((/** @type {any} */ n) => n.entityType === 'url' && typeof n.metadata.url === 'string'));
      assert.ok(big.nodes.some((/** @type {any} */ n) => Array.isArray(n.contentJson.notes) && n.contentJson.markdown));
      const qualifiers = big.connections.map((/** @type {any} */ c) => c.qualifier);
      assert.ok(qualifiers.includes('who') && qualifiers.some((/** @type {string} */ q) => q.endsWith('?')));
      for (const n of big.nodes) if (n.parentId) assert.ok(big.nodes.some((/** @type {any} */ p) => p.id === n.parentId));

      await api.del(`/api/maps/${list.maps[1].id}`);
      await stopEngine(engine);

      engine = await startEngine(file);
      api = client(engine.port);
      const again = (await api.get('/api/maps')).body;
      assert.equal(again.firstRunSeed, false);
      assert.equal(again.maps.length, 1);
      assert.equal((await api.post('/api/maps/seed', { lang: 'en' })).body.seeded, false);
      assert.equal((await api.get('/api/maps')).body.maps.length, 1);
      await stopEngine(engine);
    } finally {
      tmp.remove();
    }
  });

  it('the same seed makes the same maps in each language', async () => {
    const tmp = tempDir();
    try {
      /** @type {Record<string, unknown[]>} */
      const shapes = {};
      for (const lang of ['it', 'en', 'en']) {
        const engine = await startEngine(path.join(tmp.dir, `${lang}-${Math.random()}.db`));
        const api = client(engine.port);
        await api.post('/api/maps/seed', { lang });
        const maps = (await api.get('/api/maps')).body.maps;
        const full = await Promise.all(maps.map((/** @type {any} */ m) => api.get(`/api/maps/${m.id}`)));
        const shape = full.map((r) => ({
          title: r.body.map.title,
          nodes: r.body.nodes.map((/** @type {any} */ n) => [n.title, n.type, n.positionX, n.positionY]),
          connections: r.body.connections.length,
        }));
        if (shapes[lang]) assert.deepEqual(shape, shapes[lang]);
        shapes[lang] = shape;
        await stopEngine(engine);
      }
      assert.notDeepEqual(shapes.it?.[0], shapes.en?.[0]);
      assert.match(JSON.stringify(shapes.it), /Esempio/);
    } finally {
      tmp.remove();
    }
  });
});
