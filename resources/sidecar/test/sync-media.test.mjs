// Media files through the sync: two engines (two devices) on one storage,
// against rclone's WebDAV server and s3rver on 127.0.0.1.

import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { existsSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startEngineWithDb, tempDir } from './helpers.mjs';
import { upload, waitFor } from './media-support.mjs';
import { DAV_PASS, DAV_USER, S3_BUCKET, allBytes, startS3, startWebdav } from './sync-servers.mjs';

const PASSPHRASE = 'media passphrase for two devices';

/**
 * A device: an engine with its own database and media folder.
 * @param {string} dir
 */
async function device(dir) {
  const db = path.join(dir, 'velmorant.db');
  const engine = await startEngineWithDb(db);
  return { engine, api: engine.api, db, media: path.join(dir, 'media') };
}

/** @typedef {Awaited<ReturnType<typeof device>>} Device */

/** @param {Device} d @param {string} mapId */
async function syncMap(d, mapId) {
  const answer = await d.api.post(`/api/sync/maps/${mapId}`, { passphrase: PASSPHRASE });
  assert.equal(answer.status, 200, JSON.stringify(answer.body));
  return answer.body;
}

/** The stored bytes of a media file on a device. @param {Device} d @param {string} id */
async function storedFile(d, id) {
  const record = await d.api.get(`/api/media/${id}`);
  assert.equal(record.status, 200);
  return readFileSync(path.join(d.media, record.body.storageKey));
}

/** Files left in a media folder, temporary ones included. @param {string} dir */
function mediaFolder(dir) {
  return {
    stored: readdirSync(dir).filter((n) => !n.startsWith('.')),
    temporary: existsSync(path.join(dir, '.uploading')) ? readdirSync(path.join(dir, '.uploading')) : [],
  };
}

/**
 * A map with a node holding a media file of `size` random bytes on `d`.
 * @param {Device} d
 * @param {number} size
 * @param {string} title
 */
async function mapWithMedia(d, size, title) {
  const map = (await d.api.post('/api/maps', { title: `Map of ${title}` })).body.map;
  const node = (await d.api.post('/api/nodes', { mapId: map.id, title: 'Recordings', parentId: map.rootNodeId })).body.node;
  const data = randomBytes(size);
  const sent = await upload(d.engine.port, { file: { data, type: 'audio/mpeg', name: 'interview.mp3' }, fields: { nodeId: node.id, title } });
  assert.equal(sent.status, 201);
  return { mapId: map.id, nodeId: node.id, mediaId: sent.body.id, data };
}

const backends = [
  {
    name: 'WebDAV',
    /** @param {string} dir */
    async start(dir) {
      const dav = await startWebdav(dir);
      return { stop: dav.stop, body: { type: 'webdav', url: dav.url, username: DAV_USER, password: DAV_PASS, prefix: 'velm' } };
    },
  },
  {
    name: 'S3',
    /** @param {string} dir */
    async start(dir) {
      const s3 = await startS3(dir);
      const body = { type: 's3', endpoint: s3.endpoint, region: '', bucket: S3_BUCKET, accessKeyId: 'S3RVER', secretAccessKey: 'S3RVER', prefix: 'velm', forcePathStyle: true };
      return { stop: s3.stop, body };
    },
  },
];

for (const backend of backends) {
  describe(`media files through the sync over ${backend.name}`, () => {
    const tmp = tempDir();
    const serverDir = path.join(tmp.dir, 'server');
    /** @type {{ stop: () => Promise<void>, body: Record<string, unknown> }} */
    let server;
    /** @type {Device[]} */
    const devices = [];

    before(async () => {
      server = await backend.start(serverDir);
    });
    after(async () => {
      await Promise.all(devices.map((d) => d.engine.stop()));
      await server?.stop();
      tmp.remove();
    });

    /** @param {string} name */
    async function join(name) {
      const d = await device(path.join(tmp.dir, name));
      devices.push(d);
      assert.equal((await d.api.call('PUT', '/api/sync/storage', server.body)).status, 200);
      assert.equal((await d.api.post('/api/sync/passphrase', { passphrase: PASSPHRASE })).status, 200);
      return d;
    }

    test('pushed sealed from one device, pulled whole on the other, and not sent again when unchanged', async () => {
      const a = await join('a');
      // Three and a bit chunks: the last one short.
      const m = await mapWithMedia(a, 3 * 1024 * 1024 + 4321, 'Intervista Ornitorinco');
      const first = await syncMap(a, m.mapId);
      assert.deepEqual(first.mediaPushed, [m.mediaId]);
      assert.deepEqual(first.mediaPulled, []);

      // Only ciphertext on the server: neither the file's bytes nor its title.
      const onServer = allBytes(serverDir);
      assert.equal(onServer.indexOf(m.data.subarray(2_000_000, 2_000_064)), -1);
      assert.equal(onServer.indexOf(Buffer.from('Ornitorinco')), -1);
      assert.equal(onServer.indexOf(Buffer.from('interview.mp3')), -1);

      const b = await join('b');
      const pulled = await syncMap(b, m.mapId);
      assert.deepEqual(pulled.mediaPulled, [m.mediaId]);
      assert.deepEqual(pulled.mediaPushed, []);
      assert.ok((await storedFile(b, m.mediaId)).equals(m.data));
      const record = (await b.api.get(`/api/media/${m.mediaId}`)).body;
      assert.equal(record.nodeId, m.nodeId);
      assert.equal(record.title, 'Intervista Ornitorinco');
      assert.equal(record.sizeBytes, m.data.length);
      assert.deepEqual(mediaFolder(b.media).temporary, []);

      // Nothing moves again on either side.
      for (const d of [a, b, a]) {
        const again = await syncMap(d, m.mapId);
        assert.deepEqual([again.mediaPushed, again.mediaPulled], [[], []]);
      }
    });
  });
}

describe('media files through the sync: transcripts, damage and deletion (WebDAV)', () => {
  const tmp = tempDir();
  const davDir = path.join(tmp.dir, 'dav');
  /** @type {Awaited<ReturnType<typeof startWebdav>>} */
  let dav;
  /** @type {Device[]} */
  const devices = [];
  /** @type {Device} */
  let a;
  /** @type {Device} */
  let b;
  /** @type {Awaited<ReturnType<typeof mapWithMedia>>} */
  let m;
  const objectFile = () => path.join(davDir, 'velm', 'media', `${m.mediaId}.bin`);

  /** @param {string} name */
  async function join(name) {
    const d = await device(path.join(tmp.dir, name));
    devices.push(d);
    await d.api.call('PUT', '/api/sync/storage', { type: 'webdav', url: dav.url, username: DAV_USER, password: DAV_PASS, prefix: 'velm' });
    assert.equal((await d.api.post('/api/sync/passphrase', { passphrase: PASSPHRASE })).status, 200);
    return d;
  }

  before(async () => {
    dav = await startWebdav(davDir);
    a = await join('a');
    m = await mapWithMedia(a, 1024 * 1024 + 10, 'Registrazione');
    await syncMap(a, m.mapId);
    b = await join('b');
    await syncMap(b, m.mapId);
  });
  after(async () => {
    await Promise.all(devices.map((d) => d.engine.stop()));
    await dav?.stop();
    tmp.remove();
  });

  /** Sets a media row as the transcription queue leaves it. @param {Device} d @param {string} sql @param {unknown[]} values */
  async function setRow(d, sql, values) {
    await d.engine.withDb((db) => db.prepare(`UPDATE media_assets SET ${sql} WHERE id = ?`).run(...values, m.mediaId));
  }

  test('a transcript made on one device reaches the other, a failure stays where it happened, the file is not sent again', async () => {
    await setRow(b, "status = 'failed', error = 'the speech model is missing'", []);
    await syncMap(b, m.mapId);
    await syncMap(a, m.mapId);
    assert.equal((await a.api.get(`/api/media/${m.mediaId}`)).body.error, null);

    await setRow(
      a,
      "status = 'done', transcript_text = 'Buongiorno a tutti', segments = ?, transcript_engine = 'whisper-cli test', transcribed_at = ?",
      [JSON.stringify([{ startMs: 0, endMs: 1500, text: 'Buongiorno a tutti' }]), Date.now()],
    );
    const before = statSync(objectFile()).mtimeMs;
    const pushed = await syncMap(a, m.mapId);
    assert.deepEqual(pushed.mediaPushed, []);
    assert.equal(statSync(objectFile()).mtimeMs, before);
    const pulled = await syncMap(b, m.mapId);
    assert.deepEqual(pulled.mediaPulled, []);
    const record = (await b.api.get(`/api/media/${m.mediaId}`)).body;
    assert.equal(record.status, 'done');
    assert.equal(record.error, null);
    assert.equal(record.transcriptText, 'Buongiorno a tutti');
    assert.deepEqual(record.segments, [{ startMs: 0, endMs: 1500, text: 'Buongiorno a tutti' }]);
  });

  test('a damaged object is refused with a note and never replaces or adds a file; repaired, it arrives', async () => {
    const good = readFileSync(objectFile());
    const damaged = Buffer.from(good);
    damaged[12 + 1024 * 1024 + 16 + 5] ^= 0x40; // a byte of the second chunk
    writeFileSync(objectFile(), damaged);

    // A device that already holds the file keeps it untouched.
    const held = await storedFile(b, m.mediaId);
    const kept = await syncMap(b, m.mapId);
    assert.deepEqual(kept.mediaPulled, []);
    assert.ok((await storedFile(b, m.mediaId)).equals(held));

    // A new device refuses it: the map arrives, the media file does not.
    const c = await join('c');
    const refused = await syncMap(c, m.mapId);
    assert.deepEqual(refused.mediaPulled, []);
    assert.match(refused.notes[0], new RegExp(`media/${m.mediaId}\\.bin on the storage fails its integrity check`));
    assert.equal((await c.api.get(`/api/maps/${m.mapId}`)).status, 200);
    assert.equal((await c.api.get(`/api/media/${m.mediaId}`)).status, 404);
    assert.deepEqual(mediaFolder(c.media), { stored: [], temporary: [] });
    // Its absence here is no deletion: the storage keeps the file in the map.
    assert.ok(existsSync(objectFile()));

    writeFileSync(objectFile(), good);
    const healed = await syncMap(c, m.mapId);
    assert.deepEqual(healed.mediaPulled, [m.mediaId]);
    assert.ok((await storedFile(c, m.mediaId)).equals(m.data));
  });

  test('a file lost on a device comes back from the storage; lost on both sides, the record stays for the others', async () => {
    const record = (await b.api.get(`/api/media/${m.mediaId}`)).body;
    rmSync(path.join(b.media, record.storageKey));
    const restored = await syncMap(b, m.mapId);
    assert.deepEqual(restored.mediaPulled, [m.mediaId]);
    assert.ok((await storedFile(b, m.mediaId)).equals(m.data));

    // B loses its file and the storage its object: B can send nothing, but A keeps the record and its file.
    rmSync(path.join(b.media, record.storageKey));
    // Through the server, which keeps its own view of its folder.
    const auth = `Basic ${Buffer.from(`${DAV_USER}:${DAV_PASS}`).toString('base64')}`;
    const gone = await fetch(new URL(`velm/media/${m.mediaId}.bin`, dav.url), { method: 'DELETE', headers: { authorization: auth } });
    assert.equal(gone.status, 204);
    // An edit on B, so that its sync writes the map's copy.
    assert.equal((await b.api.patch(`/api/nodes/${m.nodeId}`, { title: 'Recordings, renamed on B' })).status, 200);
    const lost = await syncMap(b, m.mapId);
    assert.match(lost.notes.join('\n'), /fails its integrity check|is missing on the storage|cannot be read/);
    // A puts the object back, and B gets its file again.
    assert.deepEqual((await syncMap(a, m.mapId)).mediaPushed, [m.mediaId]);
    assert.ok((await storedFile(a, m.mediaId)).equals(m.data));
    assert.ok(existsSync(objectFile()));
    assert.deepEqual((await syncMap(b, m.mapId)).mediaPulled, [m.mediaId]);
  });

  test('a media file deleted on one device leaves the storage and the other devices', async () => {
    assert.equal((await a.api.del(`/api/media/${m.mediaId}`)).status, 200);
    const removed = await syncMap(a, m.mapId);
    assert.deepEqual([removed.mediaPushed, removed.mediaPulled], [[], []]);
    assert.ok(!existsSync(objectFile()));
    await syncMap(b, m.mapId);
    assert.equal((await b.api.get(`/api/media/${m.mediaId}`)).status, 404);
    // The row's file goes with it, once the deletion is done.
    await waitFor(async () => (mediaFolder(b.media).stored.length === 0 ? true : undefined), 'the file removed', 10_000);
  });
});
