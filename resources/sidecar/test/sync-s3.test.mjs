// Sync to an S3-compatible bucket (s3rver, path-style addresses), and the
// signer's addresses for virtual-host buckets.

import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { objectUrl } from '../src/sync/s3.mjs';
import { client, startEngine, stopEngine, tempDir } from './helpers.mjs';
import { S3_BUCKET, allBytes, closedPort, startS3 } from './sync-servers.mjs';

const PASSPHRASE = 'bucket passphrase';

test('S3 object addresses, path-style and virtual-host', () => {
  const base = { region: 'eu-west-1', bucket: 'my-bucket', accessKeyId: '', secretAccessKey: '', prefix: '' };
  assert.equal(objectUrl({ ...base, endpoint: 'https://s3.example.com', forcePathStyle: false }, 'p/maps/x.bin').href, 'https://my-bucket.s3.example.com/p/maps/x.bin');
  assert.equal(objectUrl({ ...base, endpoint: 'http://127.0.0.1:9000/', forcePathStyle: true }, 'p/vault.json').href, 'http://127.0.0.1:9000/my-bucket/p/vault.json');
  assert.equal(objectUrl({ ...base, endpoint: 'http://127.0.0.1:9000/s3', forcePathStyle: true }, '', '?list-type=2').href, 'http://127.0.0.1:9000/s3/my-bucket/?list-type=2');
});

describe('sync over S3', () => {
  const tmp = tempDir();
  const s3Dir = path.join(tmp.dir, 's3');
  /** @type {Awaited<ReturnType<typeof startS3>>} */
  let s3;
  /** @type {Awaited<ReturnType<typeof startEngine>>[]} */
  const engines = [];

  before(async () => {
    s3 = await startS3(s3Dir);
  });
  after(async () => {
    await Promise.all(engines.map((e) => stopEngine(e)));
    await s3?.stop();
    tmp.remove();
  });

  /** @param {Record<string, unknown>} [over] */
  const storage = (over = {}) => ({
    type: 's3',
    endpoint: s3.endpoint,
    region: '',
    bucket: S3_BUCKET,
    accessKeyId: 'S3RVER',
    secretAccessKey: 'S3RVER',
    prefix: 'velm',
    forcePathStyle: true,
    ...over,
  });

  test('test, sync, and a second device taking the map over; bad keys and a closed port are reported', async () => {
    const one = await startEngine(path.join(tmp.dir, 'one.db'));
    engines.push(one);
    const two = await startEngine(path.join(tmp.dir, 'two.db'));
    engines.push(two);
    const a = client(one.port);
    const b = client(two.port);

    const saved = (await a.call('PUT', '/api/sync/storage', storage())).body;
    assert.deepEqual(saved.storage.masked, { type: 's3', endpoint: `${s3.endpoint}/`, region: 'us-east-1', bucket: S3_BUCKET, prefix: 'velm', forcePathStyle: true });
    assert.deepEqual((await a.post('/api/sync/test', {})).body, { ok: true });

    const mapId = (await a.post('/api/maps', { title: 'Bucket map Wombat' })).body.map.id;
    assert.equal((await a.post(`/api/sync/maps/${mapId}`, { passphrase: PASSPHRASE })).status, 200);
    assert.equal(allBytes(s3Dir).indexOf(Buffer.from('Wombat')), -1);

    await b.call('PUT', '/api/sync/storage', storage());
    assert.equal((await b.post('/api/sync/passphrase', { passphrase: 'not it' })).body.error.code, 'SYNC_WRONG_PASSPHRASE');
    assert.deepEqual((await b.post('/api/sync/passphrase', { passphrase: PASSPHRASE })).body.adopted, [mapId]);
    assert.equal((await b.get(`/api/maps/${mapId}`)).body.map.title, 'Bucket map Wombat');

    // s3rver checks only the key id: an unknown one is refused.
    await b.call('PUT', '/api/sync/storage', storage({ accessKeyId: 'NOT-A-KEY-ID', secretAccessKey: 'zz-secret-zz' }));
    const denied = (await b.post('/api/sync/test', {})).body;
    assert.equal(denied.ok, false);
    assert.match(denied.error, /HTTP 403 InvalidAccessKeyId/);
    assert.ok(!denied.error.includes('NOT-A-KEY-ID') && !denied.error.includes('zz-secret-zz'));
    const status = JSON.stringify((await b.get('/api/sync')).body);
    assert.ok(!status.includes('NOT-A-KEY-ID') && !status.includes('zz-secret-zz'));

    const port = await closedPort();
    await a.call('PUT', '/api/sync/storage', storage({ endpoint: `http://127.0.0.1:${port}` }));
    const offline = await a.post(`/api/sync/maps/${mapId}`, { passphrase: PASSPHRASE });
    assert.equal(offline.body.error.code, 'SYNC_STORAGE_UNREACHABLE');
    assert.equal((await a.get('/api/sync')).body.pending.length, 1);
    await a.call('PUT', '/api/sync/storage', storage());
    // Another storage address is another storage: its queue starts empty.
    assert.deepEqual((await a.get('/api/sync')).body.pending, []);
  });
});
