// Media: uploads, the transcription queue on the real speech tool (with a
// tiny model written here), refusals, the time limit, the wait for a missing
// model, and files removed with their rows.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { chmodSync, mkdirSync, readFileSync, readdirSync, renameSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { client, startEngine, stopEngine, tempDir } from './helpers.mjs';
import { makeRecordings, rawUpload, storedFiles, upload, waitFor, waitForStatus, whisperCli, writeTinyModel } from './media-support.mjs';
import { readTranscript } from '../src/media/tools.mjs';
import { MAX_MEDIA_BYTES, receiveUpload } from '../src/media/upload.mjs';
import { mediaRoutes } from '../src/media-routes.mjs';
import { createRequestHandler } from '../src/http.mjs';

const tmp = tempDir();
/** @type {{ wav: string, mp3: string, mp4: string }} */
let rec;
const model = path.join(tmp.dir, 'tiny-model.bin');

before(() => {
  rec = makeRecordings(tmp.dir);
  writeTinyModel(model);
});
after(() => tmp.remove());

/**
 * Starts an engine with its own database and media folder.
 * @param {string} name
 * @param {Record<string, string>} [env]
 */
async function mediaEngine(name, env = {}) {
  const dir = path.join(tmp.dir, name);
  mkdirSync(dir, { recursive: true });
  const media = path.join(dir, 'media');
  const engine = await startEngine(path.join(dir, 'db.sqlite'), {
    MEDIA_STORAGE_DIR: media,
    WHISPER_BIN: whisperCli(),
    WHISPER_MODEL: model,
    VELMORANT_DEV_ORIGINS: 'http://localhost:5173',
    ...env,
  });
  return { engine, api: client(engine.port), media, dir };
}

const mp3File = () => ({ path: rec.mp3, type: 'audio/mpeg', name: 'lezione.mp3' });

describe('media with the real speech tool', () => {
  /** @type {Awaited<ReturnType<typeof mediaEngine>>} */
  let e;
  before(async () => (e = await mediaEngine('real')));
  after(() => stopEngine(e.engine));

  it('transcribes an mp3 and an mp4 into timed segments, one job at a time, going on after a failed one', async () => {
    const map = (await e.api.post('/api/maps', { title: 'Lezioni' })).body.map;

    const garbage = await upload(e.engine.port, { file: { data: new Uint8Array(4096).fill(7), type: 'audio/mpeg', name: 'rotto.mp3' } });
    assert.equal(garbage.status, 201, JSON.stringify(garbage.body));
    const audio = await upload(e.engine.port, { file: mp3File(), fields: { nodeId: map.rootNodeId, title: '  Prova  ', lang: 'it' } });
    assert.equal(audio.status, 201, JSON.stringify(audio.body));
    const video = await upload(e.engine.port, { file: { path: rec.mp4, type: 'video/mp4', name: 'clip.mp4' }, fields: { lang: 'auto' } });
    assert.equal(video.status, 201);

    const a = audio.body;
    assert.deepEqual(
      { status: a.status, kind: a.kind, title: a.title, nodeId: a.nodeId, workspaceId: a.workspaceId, lang: a.transcriptLang, name: a.originalFilename },
      { status: 'pending', kind: 'audio', title: 'Prova', nodeId: map.rootNodeId, workspaceId: map.workspaceId, lang: 'it', name: 'lezione.mp3' },
    );
    const bytes = readFileSync(rec.mp3);
    assert.equal(a.sizeBytes, bytes.length);
    assert.equal(a.checksum, createHash('sha256').update(bytes).digest('hex'));
    assert.notEqual(a.storageKey, 'lezione.mp3');
    assert.equal(video.body.kind, 'video');

    // While the queue works, at most one job runs.
    const stats = (await e.api.get('/api/media/queue/stats')).body;
    assert.equal(typeof stats.running, 'boolean');
    assert.ok(stats.pending >= 1 && stats.pending <= 3, JSON.stringify(stats));

    const failed = await waitForStatus(e.api, garbage.body.id, ['done', 'failed']);
    assert.equal(failed.status, 'failed');
    assert.match(failed.error, /ffprobe/);

    const done = await waitForStatus(e.api, a.id, ['done', 'failed']);
    assert.equal(done.status, 'done', done.error);
    assert.ok(done.segments.length >= 1);
    for (const s of done.segments) {
      assert.deepEqual(Object.keys(s), ['startMs', 'endMs', 'text']);
      assert.ok(Number.isInteger(s.startMs) && s.endMs >= s.startMs && s.text === s.text.trim() && s.text !== '');
    }
    assert.equal(done.transcriptText, done.segments.map((/** @type {any} */ s) => s.text).join('\n'));
    assert.equal(done.transcriptLang, 'it');
    assert.match(done.transcriptEngine, /^whisper-cli tiny-model\.bin$/);
    assert.ok(Math.abs(done.durationSec - 4.5) < 3, String(done.durationSec));
    assert.match(done.transcribedAt, /Z$/);

    const clip = await waitForStatus(e.api, video.body.id, ['done', 'failed']);
    assert.equal(clip.status, 'done', clip.error);
    assert.ok(clip.segments.length >= 1);
    assert.match(clip.transcriptLang, /^[a-z]{2,3}$/); // the language the tool detected
    assert.deepEqual((await e.api.get('/api/media/queue/stats')).body, { pending: 0, running: false });

    // Lists: newest first; by node.
    const all = (await e.api.get('/api/media')).body.items;
    assert.deepEqual(all.map((/** @type {any} */ i) => i.id), [video.body.id, a.id, garbage.body.id]);
    assert.deepEqual(Object.keys(all[0]), ['id', 'title', 'originalFilename', 'kind', 'durationSec', 'sizeBytes', 'status', 'nodeId', 'error']);
    const byNode = (await e.api.get(`/api/media?nodeId=${encodeURIComponent(map.rootNodeId)}`)).body.items;
    assert.deepEqual(byNode.map((/** @type {any} */ i) => i.id), [a.id]);

    // Files go with their rows: a deleted item, and the map that holds a node's media.
    assert.equal(storedFiles(e.media).stored.length, 3);
    assert.equal(readdirSync(path.join(e.media, '.work')).length, 0);
    assert.equal((await e.api.del(`/api/media/${video.body.id}`)).status, 200);
    assert.equal((await e.api.get(`/api/media/${video.body.id}`)).status, 404);
    assert.equal((await e.api.del(`/api/media/${video.body.id}`)).status, 404);
    assert.equal((await e.api.del(`/api/maps/${map.id}`)).status, 200);
    assert.equal((await e.api.get(`/api/media/${a.id}`)).status, 404);
    const left = await waitFor(async () => {
      const { stored } = storedFiles(e.media);
      return stored.length === 1 ? stored : undefined;
    }, 'the deleted files to go');
    assert.deepEqual(left, [garbage.body.storageKey]);
  });

  it('refuses bad uploads with readable errors and leaves no file behind', async () => {
    const node = (await e.api.post('/api/maps', { title: 'Altro' })).body.map.rootNodeId;
    const before = storedFiles(e.media).stored.length;
    /** @type {Array<{ what: string, form: Parameters<typeof upload>[1], status: number, code: string, message: RegExp }>} */
    const cases = [
      { what: 'an unknown language', form: { file: mp3File(), fields: { lang: 'xx' } }, status: 400, code: 'VALIDATION', message: /lang/ },
      { what: 'a text file', form: { file: { data: new Uint8Array(10), type: 'text/plain', name: 'a.txt' } }, status: 415, code: 'MEDIA_TYPE_UNSUPPORTED', message: /text\/plain/ },
      { what: 'no file part', form: { fields: { title: 'x' } }, status: 400, code: 'VALIDATION', message: /file/ },
      { what: 'an unknown node', form: { file: mp3File(), fields: { nodeId: 'no-such-node' } }, status: 404, code: 'NOT_FOUND', message: /node/ },
      { what: 'a page of another site', form: { file: mp3File(), fields: { nodeId: node }, headers: { origin: 'http://evil.example' } }, status: 403, code: 'ORIGIN_REFUSED', message: /origin/ },
    ];
    for (const c of cases) {
      const res = await upload(e.engine.port, c.form);
      assert.equal(res.status, c.status, `${c.what}: ${JSON.stringify(res.body)}`);
      assert.equal(res.body.error.code, c.code, c.what);
      assert.match(res.body.error.message, c.message, c.what);
    }
    // A JSON body is not an upload.
    const json = await e.api.post('/api/media', { file: 'x' });
    assert.equal(json.status, 415);
    // The allowed development origin may upload.
    const dev = await upload(e.engine.port, { file: mp3File(), fields: { nodeId: node, lang: 'EN' }, headers: { origin: 'http://localhost:5173' } });
    assert.equal(dev.status, 201, JSON.stringify(dev.body));
    assert.equal(dev.body.transcriptLang, 'en');
    assert.equal(storedFiles(e.media).stored.length, before + 1);
    assert.deepEqual(storedFiles(e.media).uploading, []);
    await waitForStatus(e.api, dev.body.id, ['done', 'failed']);
  });

  it('refuses another Host, and an oversize upload as soon as its length is known', async () => {
    /**
     * Sends the body (or, with no length given, keeps sending) until the answer comes.
     * @param {Record<string, string | number>} headers
     * @param {string} [body]
     * @returns {Promise<{ status: number, body: any }>}
     */
    const send = (headers, body) =>
      new Promise((resolve, reject) => {
        const req = rawUpload(e.engine.port, headers);
        let answered = false;
        req.on('response', (res) => {
          answered = true;
          let text = '';
          res.setEncoding('utf8').on('data', (c) => (text += c)).on('end', () => resolve({ status: res.statusCode ?? 0, body: JSON.parse(text) }));
        });
        req.on('error', (err) => (answered ? undefined : reject(err)));
        if (body !== undefined) {
          req.end(body);
          return;
        }
        // A sender that looks for an answer between pieces, as a client must to see one early.
        const chunk = Buffer.alloc(1024 * 1024, 7);
        const pump = () => {
          if (answered) return;
          if (req.write(chunk)) setImmediate(pump);
          else req.once('drain', pump);
        };
        pump();
      });
    const form = '--b\r\nContent-Disposition: form-data; name="title"\r\n\r\nx\r\n--b--\r\n';
    const host = await send({ host: 'velmorant.example', 'content-type': 'multipart/form-data; boundary=b', 'content-length': form.length }, form);
    assert.equal(host.body.error.code, 'HOST_REFUSED');
    const big = await send({ 'content-type': 'multipart/form-data; boundary=b', 'content-length': MAX_MEDIA_BYTES + 2 * 1024 * 1024 });
    assert.equal(big.status, 413);
    assert.equal(big.body.error.code, 'MEDIA_TOO_LARGE');
    assert.match(big.body.error.message, /2000 MB/);
    assert.deepEqual(storedFiles(e.media).uploading, []);
  });

  it('removes the partial file of an upload cut mid-stream', async () => {
    const boundary = 'cutboundary';
    const req = rawUpload(e.engine.port, { 'content-type': `multipart/form-data; boundary=${boundary}`, 'transfer-encoding': 'chunked' });
    req.on('error', () => {});
    req.write(`--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="long.mp3"\r\nContent-Type: audio/mpeg\r\n\r\n`);
    const chunk = Buffer.alloc(256 * 1024, 1);
    for (let i = 0; i < 8; i++) req.write(chunk);
    await waitFor(async () => (storedFiles(e.media).uploading.length === 1 ? true : undefined), 'the upload to start', 30_000);
    req.destroy();
    await waitFor(async () => (storedFiles(e.media).uploading.length === 0 ? true : undefined), 'the partial file to go', 30_000);
    assert.ok((await e.api.get('/api/media')).body.items.every((/** @type {any} */ i) => i.originalFilename !== 'long.mp3'));
  });
});

describe('media uploads at the size limit', () => {
  it('takes a file of exactly the limit and refuses one byte more, leaving no file', async () => {
    const dir = path.join(tmp.dir, 'limit');
    mkdirSync(dir);
    const limit = 64 * 1024;
    const server = http.createServer((req, res) => {
      receiveUpload(req, { dir, maxFileBytes: limit }).then(
        (got) => res.end(JSON.stringify({ size: got.file.size })),
        (err) => {
          const answer = () => res.end(JSON.stringify({ code: err.code }));
          req.resume();
          if (req.readableEnded) answer();
          else req.on('end', answer);
        },
      );
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', () => r(undefined)));
    const port = /** @type {import('node:net').AddressInfo} */ (server.address()).port;
    try {
      for (const [size, expected] of [[limit, { size: limit }], [limit + 1, { code: 'MEDIA_TOO_LARGE' }]]) {
        const body = new FormData();
        body.append('file', new Blob([new Uint8Array(Number(size))], { type: 'audio/wav' }), 'a.wav');
        const res = await fetch(`http://127.0.0.1:${port}/`, { method: 'POST', body });
        assert.deepEqual(await res.json(), expected);
      }
      const left = readdirSync(dir);
      assert.equal(left.length, 1, 'only the accepted file');
    } finally {
      server.closeAllConnections();
      await new Promise((r) => server.close(r));
    }
  });
});

describe('an upload refused once it has arrived', () => {
  it('leaves no stored file when its row cannot be written', async () => {
    const dir = path.join(tmp.dir, 'refused');
    mkdirSync(path.join(dir, '.uploading'), { recursive: true });
    const store = /** @type {any} */ ({
      nodeWorkspace: () => 'w',
      insert() {
        throw new Error('FOREIGN KEY constraint failed');
      },
    });
    const routes = mediaRoutes({ store, queue: /** @type {any} */ ({ wake() {} }), storageDir: dir, defaultWorkspace: () => 'w' });
    /** @returns {number} */
    const portOf = () => /** @type {import('node:net').AddressInfo} */ (server.address()).port;
    /** @type {http.Server} */
    const server = http.createServer(createRequestHandler({ port: portOf, allowedOrigins: new Set(), routes }));
    await new Promise((r) => server.listen(0, '127.0.0.1', () => r(undefined)));
    const port = portOf();
    try {
      const res = await upload(port, { file: mp3File(), fields: { nodeId: 'n1' } });
      assert.equal(res.status, 500, JSON.stringify(res.body));
      assert.deepEqual(storedFiles(dir), { stored: [], uploading: [] });
    } finally {
      server.closeAllConnections();
      await new Promise((r) => server.close(r));
    }
  });
});

describe('the speech tool output', () => {
  it('reads segments in time order, drops blank ones, and takes no speech as a blank transcript', async () => {
    const file = path.join(tmp.dir, 'out.json');
    const item = (/** @type {number} */ from, /** @type {number} */ to, /** @type {string} */ text) => ({ offsets: { from, to }, text });
    writeFileSync(file, JSON.stringify({ result: { language: 'it' }, transcription: [item(2000, 3000, ' due'), item(0, 1500, ' uno '), item(3000, 3100, '  ')] }));
    assert.deepEqual(await readTranscript(file), {
      segments: [{ startMs: 0, endMs: 1500, text: 'uno' }, { startMs: 2000, endMs: 3000, text: 'due' }],
      text: 'uno\ndue',
      language: 'it',
    });
    writeFileSync(file, JSON.stringify({ result: { language: 'it' }, transcription: [] }));
    assert.deepEqual(await readTranscript(file), { segments: [], text: '', language: 'it' });
  });
});

describe('media jobs that cannot finish', () => {
  it('waits for a missing model and starts once it arrives; gives up after the bound', async () => {
    const later = path.join(tmp.dir, 'later-model.bin');
    const e = await mediaEngine('wait', { WHISPER_MODEL: later });
    try {
      const res = await upload(e.engine.port, { file: mp3File() });
      await waitFor(async () => (/waiting for the speech model/.test(e.engine.stdout()) ? true : undefined), 'the wait');
      assert.equal((await e.api.get(`/api/media/${res.body.id}`)).body.status, 'pending');
      assert.deepEqual((await e.api.get('/api/media/queue/stats')).body, { pending: 1, running: false });
      writeTinyModel(`${later}.part`);
      renameSync(`${later}.part`, later);
      const done = await waitForStatus(e.api, res.body.id, ['done', 'failed']);
      assert.equal(done.status, 'done', done.error);
    } finally {
      await stopEngine(e.engine);
    }

    const bounded = await mediaEngine('nomodel', { WHISPER_MODEL: path.join(tmp.dir, 'never.bin'), MEDIA_MODEL_WAIT_SEC: '0.5' });
    try {
      const res = await upload(bounded.engine.port, { file: mp3File() });
      const failed = await waitForStatus(bounded.api, res.body.id, ['done', 'failed']);
      assert.equal(failed.status, 'failed');
      assert.match(failed.error, /speech model is missing/);
    } finally {
      await stopEngine(bounded.engine);
    }
  });

  it('stops a tool over its time limit, stops it when its media is deleted, and requeues a job cut by a stop', async () => {
    const pids = path.join(tmp.dir, 'pids');
    mkdirSync(pids);
    // A speech tool that never finishes while its engine lives, and ends on its
    // own once the engine is gone: the test never signals a pid it only read.
    const hanging = path.join(tmp.dir, 'hanging-whisper');
    writeFileSync(
      hanging,
      `#!${process.execPath}
const fs = require('node:fs');
const parent = () => fs.readFileSync('/proc/self/stat', 'utf8').split(') ')[1].split(' ')[1];
const engine = parent();
fs.writeFileSync(${JSON.stringify(pids)} + '/' + process.pid, '');
setInterval(() => { if (parent() !== engine) process.exit(1); }, 100);
`,
    );
    chmodSync(hanging, 0o755);
    const running = (/** @type {string} */ pid) => {
      try {
        return !/\) Z /.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
      } catch {
        return false;
      }
    };
    const pidsSeen = () => readdirSync(pids);
    const allEnded = () => waitFor(async () => (pidsSeen().some(running) ? undefined : true), 'every speech tool to end');
    const env = { WHISPER_BIN: hanging, MEDIA_TIME_LIMIT_MIN_SEC: '2', MEDIA_TIME_LIMIT_PER_SEC: '0.1' };
    let e = await mediaEngine('hang', env);
    try {
      const first = await upload(e.engine.port, { file: mp3File() });
      const failed = await waitForStatus(e.api, first.body.id, ['done', 'failed']);
      assert.equal(failed.status, 'failed');
      assert.match(failed.error, /whisper-cli did not finish within 2 s/);
      assert.equal(pidsSeen().length, 1);
      await waitFor(async () => (pidsSeen().every((p) => !running(p)) ? true : undefined), 'the tool to end');

      // Time limits long enough that only the deletion can stop the tool.
      await stopEngine(e.engine);
      e = await mediaEngine('hang', { ...env, MEDIA_TIME_LIMIT_MIN_SEC: '600' });
      const second = await upload(e.engine.port, { file: mp3File() });
      await waitForStatus(e.api, second.body.id, ['transcribing']);
      const pid = await waitFor(async () => pidsSeen().find((p) => running(p)), 'the tool to start');
      assert.deepEqual((await e.api.get('/api/media/queue/stats')).body, { pending: 0, running: true });
      assert.equal((await e.api.del(`/api/media/${second.body.id}`)).status, 200);
      await waitFor(async () => (running(pid) ? undefined : true), 'the deleted job to stop its tool');
      await waitFor(async () => ((await e.api.get('/api/media/queue/stats')).body.running ? undefined : true), 'the queue to be idle');
      assert.ok(!storedFiles(e.media).stored.includes(second.body.storageKey));

      // An engine killed mid-job: the next one queues the job again.
      const third = await upload(e.engine.port, { file: mp3File() });
      await waitForStatus(e.api, third.body.id, ['transcribing']);
      await stopEngine(e.engine, 'SIGKILL');
      await allEnded();
      e = await mediaEngine('hang', { ...env, MEDIA_TIME_LIMIT_MIN_SEC: '600' });
      assert.match(e.engine.stdout(), /1 interrupted job\(s\) queued again/);
      await waitForStatus(e.api, third.body.id, ['transcribing']);
    } finally {
      await stopEngine(e.engine);
      await allEnded();
    }
  });
});
