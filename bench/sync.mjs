// Sync benchmark: the first sync and a no-change re-sync of a big map through
// the engine to a local WebDAV server (rclone), and the throughput of media
// encryption and decryption, and a media file synced from one engine to
// another with their memory watched. Prints figures; checks nothing.
//
//   node bench/sync.mjs [--nodes N] [--media-mb M] [--resyncs R] [--media-runs K]
//
// Defaults: 2,000 nodes (and 1,000 connections), a 100 MB media file, 5 re-syncs.
// Aims: first sync < 2 s, no-change re-sync < 300 ms, encryption >= 200 MB/s.

import { createReadStream, createWriteStream, readFileSync } from 'node:fs';
import { createCipheriv, randomBytes } from 'node:crypto';
import path from 'node:path';
import { Writable } from 'node:stream';
import { pipeline } from 'node:stream/promises';
import { fileURLToPath } from 'node:url';
import { median, timeRuns } from './lib/timing.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const SIDECAR = path.join(ROOT, 'resources', 'sidecar');
const { client, startEngine, stopEngine, tempDir } = await import(path.join(SIDECAR, 'test', 'helpers.mjs'));
const { DAV_PASS, DAV_USER, startWebdav } = await import(path.join(SIDECAR, 'test', 'sync-servers.mjs'));
const { mediaDecrypter, mediaEncrypter } = await import(path.join(SIDECAR, 'src', 'sync', 'crypto.mjs'));
const { upload } = await import(path.join(SIDECAR, 'test', 'media-support.mjs'));

/** @param {string} name @param {number} fallback */
function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  const value = i === -1 ? NaN : Number(process.argv[i + 1]);
  return Number.isFinite(value) && value > 0 ? value : fallback;
}
const NODES = option('nodes', 2000);
const MEDIA_MB = option('media-mb', 100);
const RESYNCS = option('resyncs', 5);
const MEDIA_RUNS = option('media-runs', 3);

const ms = (/** @type {number} */ v) => `${v.toFixed(1)} ms`;

async function mapSync() {
  const tmp = tempDir();
  const dav = await startWebdav(path.join(tmp.dir, 'dav'));
  const engine = await startEngine(path.join(tmp.dir, 'db', 'velmorant.db'));
  try {
    const api = client(engine.port);
    const created = (await api.post('/api/maps', { title: 'Sync benchmark' })).body.map;
    const ids = [created.rootNodeId];
    for (let i = 1; i < NODES; i++) {
      const parentId = ids[Math.floor((i - 1) / 4)];
      const answer = await api.post('/api/nodes', {
        mapId: created.id,
        title: `Node ${i}`,
        parentId,
        contentJson: { markdown: `Some text of node ${i}, long enough to look like a note. `.repeat(3), notes: '' },
      });
      ids.push(answer.body.node.id);
    }
    for (let i = 0; i < NODES / 2; i++) {
      const a = ids[(i * 7 + 3) % ids.length];
      const b = ids[(i * 13 + 11) % ids.length];
      if (a !== b) await api.post('/api/connections', { mapId: created.id, sourceId: a, targetId: b, label: 'relates' });
    }
    const map = (await api.get(`/api/maps/${created.id}`)).body;
    await api.call('PUT', '/api/sync/storage', { type: 'webdav', url: dav.url, username: DAV_USER, password: DAV_PASS, prefix: 'bench' });
    const passphrase = 'bench passphrase';
    let t = performance.now();
    await api.post('/api/sync/passphrase', { passphrase });
    const derive = performance.now() - t;

    t = performance.now();
    const first = await api.post(`/api/sync/maps/${created.id}`, { passphrase });
    const firstMs = performance.now() - t;
    if (first.status !== 200) throw new Error(`first sync failed: ${JSON.stringify(first.body)}`);
    const again = await timeRuns(async () => {
      const answer = await api.post(`/api/sync/maps/${created.id}`, { passphrase });
      if (answer.status !== 200) throw new Error(`re-sync failed: ${JSON.stringify(answer.body)}`);
    }, RESYNCS);
    console.log(`map: ${map.nodes.length} nodes, ${map.connections.length} connections`);
    console.log(`key derivation (scrypt, first activation): ${ms(derive)}`);
    console.log(`first sync (upload): ${ms(firstMs)}   aim < 2000 ms`);
    console.log(`no-change re-sync: median ${ms(again.median)}, worst ${ms(again.worst)} of ${RESYNCS}   aim < 300 ms`);
  } finally {
    await stopEngine(engine);
    await dav.stop();
    tmp.remove();
  }
}

async function mediaThroughput() {
  const tmp = tempDir();
  try {
    const plain = path.join(tmp.dir, 'media.bin');
    const sealed = path.join(tmp.dir, 'media.sealed');
    const mb = 1024 * 1024;
    const block = randomBytes(mb);
    const file = createWriteStream(plain);
    for (let i = 0; i < MEDIA_MB; i++) if (!file.write(block)) await new Promise((r) => file.once('drain', r));
    await new Promise((r) => file.end(r));
    const key = randomBytes(32);
    // Read the file once so both runs start from the page cache.
    await pipeline(createReadStream(plain), new Writable({ write: (_c, _e, done) => done() }));

    // Wall time, and this process's own CPU time, which moves much less on a
    // machine shared with other work. The first run also pays for the
    // process's memory growing; the median is the steady rate.
    /** @param {() => Promise<void>} run */
    const timed = async (run) => {
      /** @type {{ wall: number, cpu: number }[]} */
      const runs = [];
      for (let i = 0; i < MEDIA_RUNS; i++) {
        const cpu = process.cpuUsage();
        const t = performance.now();
        await run();
        const used = process.cpuUsage(cpu);
        runs.push({ wall: performance.now() - t, cpu: (used.user + used.system) / 1000 });
      }
      return runs;
    };
    const encrypt = await timed(() =>
      pipeline(createReadStream(plain, { highWaterMark: mb }), mediaEncrypter(key, 'media/bench.bin'), createWriteStream(sealed)),
    );
    const decrypt = await timed(() =>
      pipeline(createReadStream(sealed, { highWaterMark: mb }), mediaDecrypter(key, 'media/bench.bin'), new Writable({ write: (_c, _e, done) => done() })),
    );
    const rate = (/** @type {number} */ took) => (MEDIA_MB / (took / 1000)).toFixed(0);
    for (const [what, runs] of /** @type {const} */ ([['encryption (file to file)', encrypt], ['decryption (file to memory)', decrypt]])) {
      const [first] = runs;
      const wall = median(runs.map((r) => r.wall));
      const cpu = median(runs.map((r) => r.cpu));
      console.log(
        `media ${what} of ${MEDIA_MB} MB, median of ${runs.length}: ${ms(wall)}, ${rate(wall)} MB/s (${rate(cpu)} MB per CPU second); ` +
          `first run ${rate(first.wall)} MB/s (${rate(first.cpu)} per CPU second)   aim >= 200 MB/s`,
      );
    }
  } finally {
    tmp.remove();
  }
}

/** @param {number} pid resident memory in MiB, or 0 once gone */
function residentMiB(pid) {
  try {
    return Number(/^VmRSS:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0) / 1024;
  } catch {
    return 0;
  }
}

/**
 * Runs `work` while sampling an engine's resident memory.
 * @param {number} pid
 * @param {() => Promise<void>} work
 */
async function watched(pid, work) {
  const before = residentMiB(pid);
  let most = before;
  const timer = setInterval(() => {
    most = Math.max(most, residentMiB(pid));
  }, 10);
  const t = performance.now();
  try {
    await work();
  } finally {
    clearInterval(timer);
  }
  return { ms: performance.now() - t, before, most: Math.max(most, residentMiB(pid)) };
}

// A media file through two engines: sealed and streamed up by one, down,
// checked and registered by the other, with both engines' memory watched.
async function mediaSync() {
  const tmp = tempDir();
  const dav = await startWebdav(path.join(tmp.dir, 'dav'));
  const one = await startEngine(path.join(tmp.dir, 'one', 'velmorant.db'));
  const two = await startEngine(path.join(tmp.dir, 'two', 'velmorant.db'));
  try {
    const storage = { type: 'webdav', url: dav.url, username: DAV_USER, password: DAV_PASS, prefix: 'bench' };
    const passphrase = 'bench passphrase';
    const a = client(one.port);
    const b = client(two.port);
    const map = (await a.post('/api/maps', { title: 'Media benchmark' })).body.map;
    const sent = await upload(one.port, {
      file: { data: randomBytes(MEDIA_MB * 1024 * 1024), type: 'audio/mpeg', name: 'bench.mp3' },
      fields: { nodeId: map.rootNodeId },
    });
    if (sent.status !== 201) throw new Error(`upload failed: ${JSON.stringify(sent.body)}`);
    /** @param {ReturnType<typeof client>} api */
    const join = async (api) => {
      await api.call('PUT', '/api/sync/storage', storage);
      await api.post('/api/sync/passphrase', { passphrase });
    };
    /** @param {ReturnType<typeof client>} api @param {'mediaPushed' | 'mediaPulled'} list */
    const sync = async (api, list) => {
      const answer = await api.post(`/api/sync/maps/${map.id}`, { passphrase });
      if (answer.status !== 200 || answer.body[list].length !== 1) throw new Error(`media sync failed: ${JSON.stringify(answer.body)}`);
    };
    await join(a);
    const push = await watched(one.child.pid, () => sync(a, 'mediaPushed'));
    // The other device takes the map over, then its first sync brings the file.
    await join(b);
    const pull = await watched(two.child.pid, () => sync(b, 'mediaPulled'));
    for (const [what, run] of /** @type {const} */ ([['push (read, seal, upload)', push], ['pull (download, open, check, register)', pull]])) {
      console.log(
        `media sync ${what} of ${MEDIA_MB} MB through WebDAV: ${ms(run.ms)}, ${(MEDIA_MB / (run.ms / 1000)).toFixed(0)} MB/s; ` +
          `engine resident memory ${run.before.toFixed(0)} MiB before, at most ${run.most.toFixed(0)} MiB during`,
      );
    }
  } finally {
    await Promise.all([stopEngine(one), stopEngine(two)]);
    await dav.stop();
    tmp.remove();
  }
}

// The bare cipher by chunk size, one cipher object per chunk as media chunks
// are sealed, to see what the chunk size and the cipher leave on this machine.
// Stored media use AES-256-GCM in 1 MiB chunks.
function cipherTable() {
  const total = Math.min(64, MEDIA_MB) * 1024 * 1024;
  const data = randomBytes(total);
  const key = randomBytes(32);
  for (const cipherName of ['aes-256-gcm', 'chacha20-poly1305']) {
    const cells = [];
    for (const size of [64 * 1024, 256 * 1024, 1024 * 1024, 4 * 1024 * 1024]) {
      let best = Infinity;
      for (let rep = 0; rep < 3; rep++) {
        const cpu = process.cpuUsage();
        for (let at = 0; at < total; at += size) {
          const cipher = createCipheriv(cipherName, key, randomBytes(12), { authTagLength: 16 });
          cipher.update(data.subarray(at, at + size));
          cipher.final();
          cipher.getAuthTag();
        }
        const used = process.cpuUsage(cpu);
        best = Math.min(best, (used.user + used.system) / 1000);
      }
      cells.push(`${size / 1024} KiB ${(total / 1024 / 1024 / (best / 1000)).toFixed(0)}`);
    }
    console.log(`cipher ${cipherName}, MB per CPU second by chunk size: ${cells.join(', ')}`);
  }
}

await mapSync();
await mediaThroughput();
await mediaSync();
cipherTable();

