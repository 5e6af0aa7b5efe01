// The sync's pure parts: three-way merge, map repair, encryption; and one
// sync at a time per map.

import assert from 'node:assert/strict';
import { Readable } from 'node:stream';
import { buffer } from 'node:stream/consumers';
import { randomBytes } from 'node:crypto';
import { pipeline } from 'node:stream/promises';
import path from 'node:path';
import { describe, test } from 'node:test';
import { applyMigrations, openDatabase } from '../src/database.mjs';
import { createMapStore } from '../src/map-store.mjs';
import { createSettings } from '../src/settings.mjs';
import {
  DataError,
  MEDIA_CHUNK,
  WrongPassphraseError,
  createVault,
  mediaDecrypter,
  mediaEncrypter,
  openObject,
  parseVault,
  sealObject,
  unlockVault,
} from '../src/sync/crypto.mjs';
import { createLocalMaps } from '../src/sync/local.mjs';
import { mergeMedia, mergeSnapshots, repairMap } from '../src/sync/merge.mjs';
import { createSyncService } from '../src/sync/service.mjs';
import { StorageError } from '../src/sync/transport.mjs';
import { MIGRATIONS, tempDir } from './helpers.mjs';

/** @typedef {import('../src/sync/merge.mjs').NodeRecord} NodeRecord */
/** @typedef {import('../src/sync/merge.mjs').ConnectionRecord} ConnectionRecord */
/** @typedef {import('../src/sync/merge.mjs').MediaRecord} MediaRecord */

/**
 * @param {string} id
 * @param {Partial<NodeRecord>} [over]
 * @returns {NodeRecord}
 */
const node = (id, over = {}) => ({
  id, type: 'node', entity_type: null, title: id, content_json: '{}', metadata: '{}', position_x: 0, position_y: 0,
  parent_id: null, style_json: '{}', collapsed: 0, created_at: 1, updated_at: 1, ...over,
});

/**
 * @param {string} id
 * @param {string} from
 * @param {string} to
 * @returns {ConnectionRecord}
 */
const link = (id, from, to) => ({
  id, source_id: from, target_id: to, label: '', weight: null, qualifier: null, confidence: null,
  content_json: '{}', style_json: '{}', ai_generated: 0, created_at: 1, updated_at: 1,
});

/**
 * @param {NodeRecord[]} nodes
 * @param {ConnectionRecord[]} [connections]
 */
const snap = (nodes, connections = []) => ({ format: 1, mapId: 'm', title: 'M', createdAt: 1, updatedAt: 1, nodes, connections });

describe('three-way merge of one node', () => {
  const base = node('x', { title: 'base', position_x: 0 });
  /** @type {[string, NodeRecord | null, NodeRecord | null, Partial<NodeRecord> | null, string | null][]} */
  const cases = [
    // name, local, remote, expected fields (null: gone), conflict reason
    ['edited here only', node('x', { title: 'here', updated_at: 5 }), base, { title: 'here' }, null],
    ['edited there only', base, node('x', { title: 'there', updated_at: 5 }), { title: 'there' }, null],
    ['different fields on each side', node('x', { title: 'here', updated_at: 5 }), node('x', { title: 'base', position_x: 9, updated_at: 6 }), { title: 'here', position_x: 9, updated_at: 6 }, null],
    ['same field, there later', node('x', { title: 'here', updated_at: 5 }), node('x', { title: 'there', updated_at: 6 }), { title: 'there' }, 'both-edited'],
    ['same field, here later', node('x', { title: 'here', updated_at: 7 }), node('x', { title: 'there', updated_at: 6 }), { title: 'here' }, 'both-edited'],
    ['deleted there, unchanged here', base, null, null, null],
    ['deleted here, unchanged there', null, base, null, null],
    ['deleted there, edited here', node('x', { title: 'here', updated_at: 5 }), null, { title: 'here' }, 'deleted-there'],
    ['deleted here, edited there', null, node('x', { title: 'there', updated_at: 5 }), { title: 'there' }, 'deleted-here'],
  ];
  for (const [name, local, remote, expected, reason] of cases) {
    test(name, () => {
      const root = node('r', { type: 'root' });
      const { merged, conflicts } = mergeSnapshots(
        snap([root, base]),
        snap([root, ...(local ? [local] : [])]),
        snap([root, ...(remote ? [remote] : [])]),
      );
      const got = merged.nodes.find((n) => n.id === 'x');
      if (expected === null) assert.equal(got, undefined);
      else for (const [k, v] of Object.entries(expected)) assert.equal(/** @type {any} */ (got)[k], v, k);
      assert.deepEqual(conflicts.map((c) => c.reason), reason ? [reason] : []);
    });
  }

  test('without a base, records of both sides are kept and differences are conflicts', () => {
    const { merged, conflicts } = mergeSnapshots(
      null,
      snap([node('r', { type: 'root' }), node('a'), node('x', { title: 'here', updated_at: 2 })]),
      snap([node('r', { type: 'root' }), node('b'), node('x', { title: 'there', updated_at: 3 })]),
    );
    assert.deepEqual(merged.nodes.map((n) => n.id).sort(), ['a', 'b', 'r', 'x']);
    assert.equal(merged.nodes.find((n) => n.id === 'x')?.title, 'there');
    assert.equal(conflicts.length, 1);
  });
});

/**
 * @param {Partial<MediaRecord>} [over]
 * @returns {MediaRecord}
 */
const media = (over = {}) => ({
  id: 'x', node_id: 'n', kind: 'audio', title: 'Talk', original_filename: 'talk.mp3', mime_type: 'audio/mpeg', size_bytes: 10,
  duration_sec: null, checksum: 'c'.repeat(64), status: 'pending', transcript_text: null, segments: null, transcript_engine: null,
  transcript_lang: 'it', transcribed_at: null, error: null, created_at: 1, ...over,
});

test('media records merge whole and follow their node', () => {
  const pending = media();
  const doneEarly = media({ status: 'done', transcript_text: 'early', transcribed_at: 5 });
  const doneLate = media({ status: 'done', transcript_text: 'late', transcribed_at: 9 });
  const failed = media({ status: 'failed', error: 'no model' });
  /** @param {MediaRecord | null} m */
  const one = (m) => new Map(m ? [[m.id, m]] : []);
  const cases = [
    // [what, base, local, remote, kept transcript or null when gone, conflicts]
    ['changed there only', pending, pending, doneLate, 'late', 0],
    ['changed here only', pending, doneEarly, pending, 'early', 0],
    ['transcribed on both: the later wins, reported', pending, doneEarly, doneLate, 'late', 1],
    ['done beats failed, reported', pending, doneEarly, failed, 'early', 1],
    ['one still to transcribe is no clash', null, pending, doneEarly, 'early', 0],
    ['deleted there, unchanged here', pending, pending, null, null, 0],
    ['deleted here, transcribed there: kept, reported', pending, null, doneLate, 'late', 1],
    ['new here', null, doneEarly, null, 'early', 0],
  ];
  for (const [what, base, local, remote, kept, conflicts] of cases) {
    const out = mergeMedia(one(/** @type {any} */ (base)), one(/** @type {any} */ (local)), one(/** @type {any} */ (remote)), new Set(['n']));
    assert.deepEqual(out.records.map((m) => m.transcript_text ?? m.status), kept === null ? [] : [kept], String(what));
    assert.equal(out.conflicts.length, conflicts, String(what));
  }
  // Node gone: a synced file goes with it, a file never synced stays here without it.
  const synced = mergeMedia(one(pending), one(pending), one(pending), new Set());
  assert.deepEqual([synced.records, synced.detached], [[], []]);
  const fresh = mergeMedia(new Map(), one(pending), new Map(), new Set());
  assert.deepEqual([fresh.records, fresh.detached], [[], ['x']]);
  assert.match(fresh.notes[0], /kept on this device without a node/);
});

test('repair: one root, parents that exist, no cycles, valid connections', () => {
  const { nodes, connections, notes } = repairMap(
    [
      node('r1', { type: 'root', parent_id: 'a' }),
      node('r2', { type: 'root' }),
      node('a', { parent_id: 'gone' }),
      node('c1', { parent_id: 'c2' }),
      node('c2', { parent_id: 'c1' }),
    ],
    [link('k1', 'a', 'gone'), link('k2', 'a', 'a'), link('k3', 'a', 'c1'), link('k4', 'c1', 'a')],
    'r2',
  );
  const by = new Map(nodes.map((n) => [n.id, n]));
  assert.deepEqual(nodes.filter((n) => n.type === 'root').map((n) => n.id), ['r2']);
  assert.equal(by.get('r1')?.type, 'topic');
  assert.equal(by.get('a')?.parent_id, null);
  assert.ok(by.get('c1')?.parent_id === null || by.get('c2')?.parent_id === null);
  assert.ok(!(by.get('c1')?.parent_id === null && by.get('c2')?.parent_id === null), 'only one link of the cycle is cut');
  assert.deepEqual(connections.map((c) => c.id), ['k3']);
  assert.equal(notes.length, 5);
});

describe('encryption', () => {
  test('vault: the right passphrase opens it, a wrong one is refused', async () => {
    const { vault, keys } = await createVault('right', { name: 'scrypt', N: 1024, r: 8, p: 1 });
    assert.ok((await unlockVault(vault, 'right')).objects.equals(keys.objects));
    await assert.rejects(unlockVault(vault, 'wrong'), WrongPassphraseError);
    // A vault read from the storage may ask for any cost: what no vault of ours asks for is refused unread.
    const asking = (/** @type {object} */ kdf) => Buffer.from(JSON.stringify({ ...vault, kdf: { name: 'scrypt', ...kdf } }));
    assert.deepEqual(parseVault(asking({ N: 2 ** 18, r: 8, p: 1 })).kdf, { name: 'scrypt', N: 2 ** 18, r: 8, p: 1 });
    for (const kdf of [{ N: 2 ** 20, r: 32, p: 1 }, { N: 2 ** 19, r: 8, p: 1 }, { N: 2 ** 16, r: 8, p: 16 }, { N: 3000, r: 8, p: 1 }]) {
      assert.throws(() => parseVault(asking(kdf)), DataError, JSON.stringify(kdf));
    }
  });

  test('objects open only under their own name and unaltered', () => {
    const key = Buffer.alloc(32, 7);
    const sealed = sealObject(key, 'maps/a.bin', Buffer.from('hello'));
    assert.equal(openObject(key, 'maps/a.bin', sealed).toString(), 'hello');
    assert.throws(() => openObject(key, 'maps/b.bin', sealed), DataError);
    const altered = Buffer.from(sealed);
    altered[10] ^= 1;
    assert.throws(() => openObject(key, 'maps/a.bin', altered), DataError);
  });

  test('media: round trip at chunk boundaries; cut, altered or renamed files are refused', async () => {
    const key = Buffer.alloc(32, 3);
    // Streams hand over bytes in pieces of any size: whole, or cut across chunk and tag boundaries.
    /** @param {Buffer} data @param {number} piece */
    const pieces = (data, piece) => Readable.from(Array.from({ length: Math.ceil(data.length / piece) }, (_, i) => data.subarray(i * piece, (i + 1) * piece)));
    /** @param {Buffer} data @param {string} [name] @param {number} [piece] */
    const seal = (data, name = 'media/f.bin', piece = data.length || 1) => buffer(pieces(data, piece).pipe(mediaEncrypter(key, name)));
    /** @param {Buffer} data @param {string} [name] @param {number} [piece] */
    const open = async (data, name = 'media/f.bin', piece = data.length || 1) => {
      /** @type {Buffer[]} */
      const out = [];
      await pipeline(pieces(data, piece), mediaDecrypter(key, name), async function* (source) {
        for await (const chunk of source) out.push(chunk);
      });
      return Buffer.concat(out);
    };
    const varied = randomBytes(2 * MEDIA_CHUNK + 1000);
    for (const size of [0, 1, MEDIA_CHUNK, MEDIA_CHUNK + 1, 2 * MEDIA_CHUNK, varied.length]) {
      const data = varied.subarray(0, size);
      // Opened in pieces of MEDIA_CHUNK + 20, the first tag is split 8 bytes in; pieces of 5 split header and tag.
      const cuts = [[size || 1, size + 100], [333_331, MEDIA_CHUNK + 20], ...(size <= 1 ? [[5, 5]] : [])];
      for (const [sealPiece, openPiece] of cuts) {
        const sealed = await seal(data, undefined, sealPiece);
        assert.equal(sealed.length, 12 + size + 16 * Math.max(1, Math.ceil(size / MEDIA_CHUNK)), `size ${size}`);
        assert.ok((await open(sealed, undefined, openPiece)).equals(data), `size ${size}, sealed in pieces of ${sealPiece}, opened in pieces of ${openPiece}`);
      }
    }
    const sealed = await seal(Buffer.alloc(2 * MEDIA_CHUNK + 10, 9));
    const oneChunk = 12 + MEDIA_CHUNK + 16;
    await assert.rejects(open(sealed.subarray(0, sealed.length - 5)), DataError);
    await assert.rejects(open(sealed.subarray(0, oneChunk)), DataError, 'cut at a chunk boundary');
    await assert.rejects(open(sealed, 'media/g.bin'), DataError);
    const altered = Buffer.from(sealed);
    altered[oneChunk + 100] ^= 1;
    await assert.rejects(open(altered), DataError);
  });
});

test('two syncs of one map never run at once', async () => {
  const tmp = tempDir();
  const db = openDatabase(path.join(tmp.dir, 'v.db'));
  try {
    applyMigrations(db, MIGRATIONS);
    const settings = createSettings(db);
    const mapStore = createMapStore(db);
    const mapId = mapStore.createMap('Locked').id;
    settings.set('sync.storage', { type: 'webdav', url: 'http://127.0.0.1:9/', username: '', password: '', prefix: '' });
    let inside = 0;
    let most = 0;
    /** @type {Map<string, Buffer>} */
    const objects = new Map();
    const storage = {
      kind: /** @type {const} */ ('webdav'),
      async get(/** @type {string} */ name) {
        inside += 1;
        most = Math.max(most, inside);
        await new Promise((r) => setImmediate(r));
        inside -= 1;
        const data = objects.get(name);
        return data ? { data, etag: null } : null;
      },
      async put(/** @type {string} */ name, /** @type {Buffer} */ data) {
        objects.set(name, data);
      },
      async remove() {},
      async list() {
        return [];
      },
      async entries() {
        return [];
      },
      async putStream() {},
      async getStream() {
        return false;
      },
    };
    const service = createSyncService({
      db,
      settings,
      maps: createLocalMaps(db, () => mapStore.defaultWorkspace()),
      mediaDir: path.join(tmp.dir, 'media'),
      open: () => storage,
    });
    await service.activate('p');
    const runs = await Promise.all([1, 2, 3].map(() => service.syncMap(mapId, 'p')));
    assert.equal(runs.length, 3);
    assert.equal(most, 1);
  } finally {
    db.close();
    tmp.remove();
  }
});

describe('the storage vault across devices', () => {
  /** A storage in memory, shared by the devices of one test. */
  function memoryStorage() {
    /** @type {Map<string, Buffer>} */
    const objects = new Map();
    return {
      objects,
      kind: /** @type {const} */ ('webdav'),
      async get(/** @type {string} */ name) {
        const data = objects.get(name);
        return data ? { data, etag: null } : null;
      },
      async put(/** @type {string} */ name, /** @type {Buffer} */ data) {
        objects.set(name, data);
      },
      async remove(/** @type {string} */ name) {
        objects.delete(name);
      },
      async list(/** @type {string} */ dir) {
        return [...objects.keys()].filter((k) => k.startsWith(`${dir}/`)).map((k) => k.slice(dir.length + 1));
      },
      async entries() {
        return [];
      },
      async putStream() {},
      async getStream() {
        return false;
      },
    };
  }

  /** @param {string} dir @param {ReturnType<typeof memoryStorage>} storage */
  function device(dir, storage) {
    const db = openDatabase(path.join(dir, 'v.db'));
    applyMigrations(db, MIGRATIONS);
    const settings = createSettings(db);
    const mapStore = createMapStore(db);
    settings.set('sync.storage', { type: 'webdav', url: 'http://127.0.0.1:9/', username: '', password: '', prefix: '' });
    const sync = createSyncService({
      db,
      settings,
      maps: createLocalMaps(db, () => mapStore.defaultWorkspace()),
      mediaDir: path.join(dir, 'media'),
      open: () => storage,
    });
    return { db, mapStore, sync };
  }

  test('a passphrase is the same however its accents were typed (composed or not)', async () => {
    const tmp = tempDir();
    const a = device(path.join(tmp.dir, 'a'), memoryStorage());
    try {
      const mapId = a.mapStore.createMap('Accents').id;
      await a.sync.activate('caf\u00e9');
      assert.equal((await a.sync.syncMap(mapId, 'cafe\u0301')).adopted, false);
    } finally {
      a.db.close();
      tmp.remove();
    }
  });

  test('a write that loses a race is merged again, and the conflicts met the first time stay in the report', async () => {
    const tmp = tempDir();
    const storage = memoryStorage();
    const a = device(path.join(tmp.dir, 'a'), storage);
    const b = device(path.join(tmp.dir, 'b'), storage);
    try {
      const map = a.mapStore.createMap('Raced');
      const nodeId = a.mapStore.createNode({ mapId: map.id, title: 'raced', parentId: map.root_node_id }).id;
      await a.sync.syncMap(map.id, 'p');
      await b.sync.activate('p');
      a.mapStore.patchNode(nodeId, { title: 'from A', content_json: '{"markdown":"kept from A"}' });
      await new Promise((r) => setTimeout(r, 2));
      b.mapStore.patchNode(nodeId, { title: 'from B' });
      await b.sync.syncMap(map.id, 'p');
      // Another device writes the map between A's read and A's write.
      const put = storage.put;
      let raced = false;
      storage.put = async (name, data) => {
        if (name.startsWith('maps/') && !raced) {
          raced = true;
          throw new StorageError('conflict', `${name} changed on the storage meanwhile`, 412);
        }
        return put(name, data);
      };
      const report = await a.sync.syncMap(map.id, 'p');
      assert.ok(raced);
      assert.deepEqual(report.conflicts.map((c) => [c.id, c.reason, c.kept]), [[nodeId, 'both-edited', 'remote']]);
      assert.deepEqual(a.db.prepare('SELECT title, content_json FROM nodes WHERE id = ?').get(nodeId), { title: 'from B', content_json: '{"markdown":"kept from A"}' });
    } finally {
      a.db.close();
      b.db.close();
      tmp.remove();
    }
  });

  test('a storage emptied behind a device gets its vault back, so a new device reads the maps; one set up anew is unlocked afresh', async () => {
    const tmp = tempDir();
    const storage = memoryStorage();
    const devices = ['a', 'b', 'c'].map((name) => device(path.join(tmp.dir, name), storage));
    const [a, b, c] = /** @type {[ReturnType<typeof device>, ReturnType<typeof device>, ReturnType<typeof device>]} */ (devices);
    try {
      const mapId = a.mapStore.createMap('Kept map').id;
      await a.sync.activate('p');
      await a.sync.syncMap(mapId, 'p');

      // The folder is emptied: the next sync puts the map and the vault it was sealed under back.
      storage.objects.clear();
      await a.sync.syncMap(mapId, 'p');
      assert.ok(storage.objects.has('vault.json'));
      assert.deepEqual((await b.sync.activate('p')).adopted, [mapId]);

      // Emptied again and set up anew by another device under another passphrase:
      // refused as a wrong passphrase, nothing written.
      storage.objects.clear();
      await c.sync.activate('other');
      await assert.rejects(a.sync.syncMap(mapId, 'p'), (/** @type {any} */ err) => err.code === 'SYNC_WRONG_PASSPHRASE');
      assert.deepEqual([...storage.objects.keys()], ['vault.json']);
      // Its passphrase opens it from then on.
      await a.sync.syncMap(mapId, 'other');
      assert.deepEqual((await c.sync.activate('other')).adopted, [mapId]);
      await assert.rejects(a.sync.syncMap(mapId, 'p'), (/** @type {any} */ err) => err.code === 'SYNC_WRONG_PASSPHRASE');

      // Set up anew under the same passphrase (a new salt): its vault is taken, and the map reaches that device.
      storage.objects.clear();
      const d = device(path.join(tmp.dir, 'd'), storage);
      devices.push(d);
      await d.sync.activate('other');
      await a.sync.syncMap(mapId, 'other');
      assert.deepEqual((await d.sync.activate('other')).adopted, [mapId]);
    } finally {
      for (const one of devices) one.db.close();
      tmp.remove();
    }
  });
});
