// Sync through the engine's API against rclone's WebDAV server: two engines
// (two devices, two databases) on one storage.

import assert from 'node:assert/strict';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { client, startEngine, stopEngine, tempDir } from './helpers.mjs';
import { DAV_PASS, DAV_USER, allBytes, closedPort, startWebdav } from './sync-servers.mjs';

const PASSPHRASE = 'correct horse battery staple';

/** Waits until the clock has moved past `t`, so a later edit has a later time. */
async function after1ms(t = Date.now()) {
  while (Date.now() <= t) await new Promise((r) => setImmediate(r));
}

/** @param {ReturnType<typeof client>} api @param {string} mapId */
async function mapOf(api, mapId) {
  const answer = await api.get(`/api/maps/${mapId}`);
  assert.equal(answer.status, 200);
  return answer.body;
}

/** @param {{ nodes: any[] }} map @param {string} title */
const nodeTitled = (map, title) => map.nodes.find((n) => n.title === title);

describe('sync over WebDAV between two devices', () => {
  const tmp = tempDir();
  const davDir = path.join(tmp.dir, 'dav');
  /** @type {Awaited<ReturnType<typeof startWebdav>>} */
  let dav;
  /** @type {Awaited<ReturnType<typeof startEngine>>} */
  let engineA;
  /** @type {Awaited<ReturnType<typeof startEngine>>} */
  let engineB;
  /** @type {ReturnType<typeof client>} */
  let a;
  /** @type {ReturnType<typeof client>} */
  let b;
  let mapId = '';
  /** @type {Record<string, string>} */
  const ids = {};

  const storageBody = () => ({
    type: 'webdav',
    url: dav.url,
    username: DAV_USER,
    password: DAV_PASS,
    prefix: 'velmorant/sync',
  });

  before(async () => {
    dav = await startWebdav(davDir);
    engineA = await startEngine(path.join(tmp.dir, 'a', 'velmorant.db'));
    engineB = await startEngine(path.join(tmp.dir, 'b', 'velmorant.db'));
    a = client(engineA.port);
    b = client(engineB.port);
  });

  after(async () => {
    await Promise.all([engineA && stopEngine(engineA), engineB && stopEngine(engineB), dav?.stop()]);
    const logs = `${engineA?.stdout()}${engineA?.stderr()}${engineB?.stdout()}${engineB?.stderr()}`;
    tmp.remove();
    // No secret in any log line of either engine.
    for (const secret of [DAV_PASS, PASSPHRASE, 'wrong passphrase 1']) assert.ok(!logs.includes(secret), `log holds ${secret}`);
  });

  test('the storage is saved without showing its secrets, kept owner-only, and tested with a probe object', async () => {
    const withUserInfo = { ...storageBody(), url: dav.url.replace('http://', `http://${DAV_USER}:${DAV_PASS}@`), username: '', password: '' };
    const saved = await a.call('PUT', '/api/sync/storage', withUserInfo);
    assert.equal(saved.status, 200);
    assert.deepEqual(saved.body.storage.masked, { type: 'webdav', url: dav.url, username: DAV_USER, prefix: 'velmorant/sync' });
    const status = await a.get('/api/sync');
    assert.ok(!JSON.stringify(status.body).includes(DAV_PASS));
    assert.equal(status.body.keyReady, false);
    assert.equal(statSync(path.join(tmp.dir, 'a', 'velmorant.db')).mode & 0o777, 0o600);

    assert.deepEqual((await a.post('/api/sync/test', {})).body, { ok: true });
    // The probe was removed again.
    assert.deepEqual(readdirSync(path.join(davDir, 'velmorant', 'sync', 'probe')), []);

    // Wrong credentials and a closed port: a readable cause, no secret in it.
    await a.call('PUT', '/api/sync/storage', { ...storageBody(), password: 'not-the-password' });
    const denied = (await a.post('/api/sync/test', {})).body;
    assert.equal(denied.ok, false);
    assert.match(denied.error, /refused the credentials/);
    assert.ok(!denied.error.includes('not-the-password'));
    const port = await closedPort();
    await a.call('PUT', '/api/sync/storage', { ...storageBody(), url: `http://127.0.0.1:${port}/` });
    const offline = (await a.post('/api/sync/test', {})).body;
    assert.equal(offline.ok, false);
    assert.match(offline.error, /cannot reach the storage at 127\.0\.0\.1:\d+ \(connection refused\)/);

    assert.equal((await a.call('PUT', '/api/sync/storage', storageBody())).status, 200);
  });

  test('bad storage settings are refused', async () => {
    for (const body of [
      { type: 'ftp', url: 'ftp://x' },
      { type: 'webdav', url: 'file:///etc', username: '', password: '', prefix: '' },
      { type: 'webdav', url: dav.url, username: '', password: '', prefix: '../up' },
      { type: 's3', endpoint: 'http://127.0.0.1:9000', bucket: 'A_B', region: '', accessKeyId: 'k', secretAccessKey: 's', prefix: '', forcePathStyle: true },
    ]) {
      const answer = await b.call('PUT', '/api/sync/storage', body);
      assert.equal(answer.status, 400, JSON.stringify(body));
    }
    assert.equal((await b.get('/api/sync')).body.storage, null);
    // Without a storage, maps are listed and a sync is refused.
    assert.equal((await b.post('/api/sync/maps/00000000-0000-4000-8000-000000000000', { passphrase: 'x' })).body.error.code, 'SYNC_NOT_CONFIGURED');
  });

  test('a map goes to the storage as ciphertext under UUID names only', async () => {
    const created = await a.post('/api/maps', { title: 'Piano segreto Zanzibar' });
    mapId = created.body.map.id;
    const rootId = created.body.map.rootNodeId;
    for (const title of ['Alpha node', 'Beta node', 'Gamma node']) {
      const node = await a.post('/api/nodes', { mapId, title, parentId: rootId, contentJson: { markdown: `note about ${title}`, notes: 'Quokka notes' } });
      ids[title] = node.body.node.id;
    }
    await a.post('/api/connections', { mapId, sourceId: ids['Alpha node'], targetId: ids['Beta node'], label: 'supports' });

    assert.deepEqual((await a.post('/api/sync/passphrase', { passphrase: PASSPHRASE })).body.keyReady, true);
    const report = await a.post(`/api/sync/maps/${mapId}`, { passphrase: PASSPHRASE });
    assert.equal(report.status, 200);
    assert.equal(report.body.adopted, false);

    const stored = allBytes(davDir);
    for (const plain of ['Zanzibar', 'Alpha node', 'Quokka', 'supports', PASSPHRASE]) {
      assert.equal(stored.indexOf(Buffer.from(plain)), -1, `the storage holds "${plain}" in the clear`);
    }
    const mapsDir = path.join(davDir, 'velmorant', 'sync', 'maps');
    assert.deepEqual(readdirSync(mapsDir), [`${mapId}.bin`]);
    const vault = JSON.parse(readFileSync(path.join(davDir, 'velmorant', 'sync', 'vault.json'), 'utf8'));
    assert.equal(vault.kdf.name, 'scrypt');
    assert.equal(typeof vault.salt, 'string');
    const status = (await a.get('/api/sync')).body;
    assert.equal(typeof status.maps.find((/** @type {any} */ m) => m.mapId === mapId).syncedAt, 'number');
  });

  test('a wrong passphrase on the second device is refused, nothing written or queued', async () => {
    await b.call('PUT', '/api/sync/storage', storageBody());
    const before = allBytes(davDir);
    const refused = await b.post('/api/sync/passphrase', { passphrase: 'wrong passphrase 1' });
    assert.equal(refused.status, 403);
    assert.equal(refused.body.error.code, 'SYNC_WRONG_PASSPHRASE');
    const status = (await b.get('/api/sync')).body;
    assert.equal(status.keyReady, false);
    assert.deepEqual(status.pending, []);
    assert.deepEqual(status.maps, []);
    assert.ok(allBytes(davDir).equals(before));
  });

  test('the new device takes over the maps of the storage with their ids', async () => {
    const activated = await b.post('/api/sync/passphrase', { passphrase: PASSPHRASE });
    assert.equal(activated.status, 200);
    assert.deepEqual(activated.body.adopted, [mapId]);
    const status = (await b.get('/api/sync')).body;
    assert.equal(status.keyReady, true);
    const entry = status.maps.find((/** @type {any} */ m) => m.mapId === mapId);
    assert.equal(entry.title, 'Piano segreto Zanzibar');
    assert.equal(entry.adopted, true);
    assert.equal(typeof entry.syncedAt, 'number');
    const map = await mapOf(b, mapId);
    assert.equal(map.nodes.length, 4);
    assert.equal(map.connections.length, 1);
    assert.equal(nodeTitled(map, 'Alpha node').contentJson.notes, 'Quokka notes');
    // A wrong passphrase stays wrong once a key is known here, and is never queued.
    const wrong = await b.post(`/api/sync/maps/${mapId}`, { passphrase: 'wrong passphrase 1' });
    assert.equal(wrong.body.error.code, 'SYNC_WRONG_PASSPHRASE');
    assert.deepEqual((await b.get('/api/sync')).body.pending, []);
  });

  test('concurrent edits on both devices merge: conflicts reported, delete against edit keeps the edit', async () => {
    const alpha = ids['Alpha node'];
    const beta = ids['Beta node'];
    const gamma = ids['Gamma node'];
    // A: renames Alpha, deletes Gamma, adds a node. B (later): renames Alpha too,
    // edits Gamma's note, moves Beta.
    await a.patch(`/api/nodes/${alpha}`, { title: 'Alpha from A' });
    await a.call('DELETE', `/api/nodes/${gamma}`);
    const added = await a.post('/api/nodes', { mapId, title: 'Added on A', parentId: null });
    await after1ms();
    await b.patch(`/api/nodes/${alpha}`, { title: 'Alpha from B' });
    await b.patch(`/api/nodes/${gamma}`, { contentJson: { markdown: 'kept', notes: 'edited on B' } });
    await b.patch(`/api/nodes/${beta}`, { positionX: 500, positionY: 40 });

    const fromA = await a.post(`/api/sync/maps/${mapId}`, { passphrase: PASSPHRASE });
    assert.equal(fromA.status, 200);
    assert.deepEqual(fromA.body.conflicts, []);

    const fromB = (await b.post(`/api/sync/maps/${mapId}`, { passphrase: PASSPHRASE })).body;
    const reasons = fromB.conflicts.map((/** @type {any} */ c) => `${c.id}:${c.reason}:${c.kept}`).sort();
    assert.deepEqual(reasons, [`${alpha}:both-edited:local`, `${gamma}:deleted-there:local`].sort());
    assert.deepEqual(fromB.conflicts.find((/** @type {any} */ c) => c.id === alpha).fields, ['title']);
    assert.equal(fromB.apply.upsertedNodes, 1); // the node added on A

    const back = (await a.post(`/api/sync/maps/${mapId}`, { passphrase: PASSPHRASE })).body;
    assert.deepEqual(back.conflicts, []);
    const mapA = await mapOf(a, mapId);
    const mapB = await mapOf(b, mapId);
    for (const map of [mapA, mapB]) {
      assert.equal(map.nodes.find((/** @type {any} */ n) => n.id === alpha).title, 'Alpha from B');
      assert.equal(map.nodes.find((/** @type {any} */ n) => n.id === gamma).contentJson.notes, 'edited on B');
      assert.equal(map.nodes.find((/** @type {any} */ n) => n.id === beta).positionX, 500);
      assert.ok(map.nodes.some((/** @type {any} */ n) => n.id === added.body.node.id));
    }
    const strip = (/** @type {any} */ m) => JSON.stringify(m.nodes.map((/** @type {any} */ n) => [n.id, n.title, n.parentId, n.positionX, n.contentJson]).sort());
    assert.equal(strip(mapA), strip(mapB));
  });

  test('server down: the sync waits in the queue with its error; back: drain succeeds', async () => {
    const port = dav.port;
    await dav.stop();
    await a.patch(`/api/nodes/${ids['Beta node']}`, { title: 'Beta offline edit' });
    const failed = await a.post(`/api/sync/maps/${mapId}`, { passphrase: PASSPHRASE });
    assert.equal(failed.status, 504);
    assert.equal(failed.body.error.code, 'SYNC_STORAGE_UNREACHABLE');
    const queued = (await a.get('/api/sync')).body;
    assert.equal(queued.pending.length, 1);
    assert.match(queued.pending[0].lastError, /connection refused/);
    assert.match(queued.maps.find((/** @type {any} */ m) => m.mapId === mapId).pending.lastError, /connection refused/);

    const stillDown = (await a.post('/api/sync/drain', { passphrase: PASSPHRASE })).body;
    assert.equal(stillDown.results.length, 1);
    assert.equal(stillDown.results[0].ok, false);

    dav = await startWebdav(davDir, port);
    const drained = await a.post('/api/sync/drain', { passphrase: PASSPHRASE });
    assert.deepEqual(drained.body.results, [{ mapId, ok: true }]);
    assert.deepEqual((await a.get('/api/sync')).body.pending, []);
    await b.post(`/api/sync/maps/${mapId}`, { passphrase: PASSPHRASE });
    assert.ok(nodeTitled(await mapOf(b, mapId), 'Beta offline edit'));
  });

  test('a tampered or swapped object is refused with a clear error and changes nothing', async () => {
    const other = (await a.post('/api/maps', { title: 'Second map' })).body.map.id;
    await a.post(`/api/sync/maps/${other}`, { passphrase: PASSPHRASE });
    // Objects are changed through the server, as anyone with access to the storage could.
    const auth = { authorization: `Basic ${Buffer.from(`${DAV_USER}:${DAV_PASS}`).toString('base64')}` };
    const objectUrl = (/** @type {string} */ id) => `${dav.url}velmorant/sync/maps/${id}.bin`;
    const read = async (/** @type {string} */ id) => Buffer.from(await (await fetch(objectUrl(id), { headers: auth })).arrayBuffer());
    const write = async (/** @type {string} */ id, /** @type {Buffer} */ data) => {
      const answer = await fetch(objectUrl(id), { method: 'PUT', headers: auth, body: data });
      assert.ok(answer.ok);
    };
    const original = await read(mapId);
    const before = JSON.stringify(await mapOf(a, mapId));

    const tampered = Buffer.from(original);
    tampered[tampered.length - 20] ^= 1;
    await write(mapId, tampered);
    const refused = await a.post(`/api/sync/maps/${mapId}`, { passphrase: PASSPHRASE });
    assert.equal(refused.body.error.code, 'SYNC_DATA_INVALID', refused.body.error.message);
    assert.match(refused.body.error.message, /fails its integrity check/);

    // The other map's (valid) object under this map's name.
    await write(mapId, await read(other));
    const swapped = await a.post(`/api/sync/maps/${mapId}`, { passphrase: PASSPHRASE });
    assert.equal(swapped.body.error.code, 'SYNC_DATA_INVALID', swapped.body.error.message);
    assert.equal(JSON.stringify(await mapOf(a, mapId)), before);

    await write(mapId, original);
    assert.equal((await a.post('/api/sync/drain', { passphrase: PASSPHRASE })).body.results.every((/** @type {any} */ r) => r.ok), true);
  });

  test('removing the storage leaves the storage untouched and empties the queue', async () => {
    const port = dav.port;
    await dav.stop();
    await a.post(`/api/sync/maps/${mapId}`, { passphrase: PASSPHRASE });
    assert.equal((await a.get('/api/sync')).body.pending.length, 1);
    dav = await startWebdav(davDir, port);
    const before = allBytes(davDir);
    assert.equal((await a.del('/api/sync/storage')).status, 200);
    const status = (await a.get('/api/sync')).body;
    assert.equal(status.storage, null);
    assert.deepEqual(status.pending, []);
    assert.ok(status.maps.length >= 2);
    assert.ok(allBytes(davDir).equals(before));
  });
});
