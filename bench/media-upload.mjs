// The parts of a large media upload, each timed alone, then the whole road
// through the engine: where the time of an upload goes.
//
//   node bench/media-upload.mjs [--upload-mb M] [--runs N] [--only stage,stage]
//
// Stages (each reads the same file from the page cache):
//   read        the file read from disk and dropped
//   sha256      the file hashed
//   write       the file copied to a new file
//   parse       the multipart body parsed by busboy, the file part dropped
//   send        the multipart body sent over loopback HTTP to a server that drops it
//   engine      POST /api/media on a real engine (parse, hash and write in one pass),
//               timed to its answer (the file's deletion afterwards is not counted)

import busboy from '../resources/sidecar/node_modules/busboy/lib/index.js';
import { createHash } from 'node:crypto';
import { createReadStream, createWriteStream, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { Writable } from 'node:stream';
import { pipeline } from 'node:stream/promises';
import { startEngine, stopEngine, tempDir } from '../resources/sidecar/test/helpers.mjs';
import { multipartFileBody, postFile, writeSilentWav } from './lib/upload.mjs';
import { median } from './lib/timing.mjs';

const args = process.argv.slice(2);
/** @param {string} name @param {number} fallback */
const arg = (name, fallback) => {
  const i = args.indexOf(`--${name}`);
  return i === -1 ? fallback : Number(args[i + 1]);
};
const MB = arg('upload-mb', 500);
const RUNS = Math.max(1, arg('runs', 3));
const HWM = 1024 * 1024;
const onlyAt = args.indexOf('--only');
const ONLY = onlyAt === -1 ? null : args[onlyAt + 1].split(',');

const tmp = tempDir();
const file = path.join(tmp.dir, 'big.wav');
writeSilentWav(file, MB * 1024 * 1024);

/**
 * CPU time (user + system) in clock ticks of a process (all its threads), or
 * of its main thread alone, which parses, hashes and hands out the writes.
 * @param {number} pid @param {boolean} [mainThread]
 */
function cpuTicks(pid, mainThread = false) {
  const stat = readFileSync(mainThread ? `/proc/${pid}/task/${pid}/stat` : `/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(fields[11]) + Number(fields[12]);
}

const sink = () => new Writable({ highWaterMark: HWM, write: (_c, _e, cb) => cb() });

/** Each stage; one that returns a number took that many seconds itself (the rest was tidying up). */
/** @type {Record<string, () => Promise<void | number>>} */
const stages = {
  read: () => pipeline(createReadStream(file, { highWaterMark: HWM }), sink()),
  sha256: async () => {
    const hash = createHash('sha256');
    for await (const chunk of createReadStream(file, { highWaterMark: HWM })) hash.update(chunk);
    hash.digest();
  },
  write: async () => {
    const out = path.join(tmp.dir, 'copy');
    const t0 = process.hrtime.bigint();
    await pipeline(createReadStream(file, { highWaterMark: HWM }), createWriteStream(out, { highWaterMark: HWM }));
    const took = Number(process.hrtime.bigint() - t0) / 1e9;
    rmSync(out);
    return took;
  },
  parse: async () => {
    const body = multipartFileBody(file, 'big.wav', 'audio/wav', { lang: 'it' });
    const parser = busboy({ headers: { 'content-type': body.contentType }, fileHwm: HWM, highWaterMark: HWM });
    const done = new Promise((resolve, reject) => {
      parser.on('file', (_n, stream) => stream.resume());
      parser.on('close', resolve);
      parser.on('error', reject);
    });
    await pipeline(body.stream(), parser);
    await done;
  },
  send: async () => {
    const server = http.createServer((req, res) => {
      req.on('data', () => {});
      req.on('end', () => res.writeHead(201, { 'content-type': 'application/json' }).end('{}'));
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', () => r(undefined)));
    const port = /** @type {import('node:net').AddressInfo} */ (server.address()).port;
    try {
      await postFile(`http://127.0.0.1:${port}/`, file, 'big.wav', 'audio/wav', { lang: 'it' });
    } finally {
      server.close();
    }
  },
};

const engine = await startEngine(path.join(tmp.dir, 'db.sqlite'), {
  MEDIA_STORAGE_DIR: path.join(tmp.dir, 'media'),
  WHISPER_BIN: path.join(tmp.dir, 'no-whisper'),
  WHISPER_MODEL: path.join(tmp.dir, 'no-model'),
});
/** Engine CPU seconds (user + system, all threads) of each timed engine run. */
const engineCpu = [];
/** Its main thread's CPU seconds. */
const engineMainCpu = [];
stages.engine = async () => {
  const pid = /** @type {number} */ (engine.child.pid);
  const ticks = cpuTicks(pid);
  const mainTicks = cpuTicks(pid, true);
  const t0 = process.hrtime.bigint();
  const { status, body } = await postFile(`http://127.0.0.1:${engine.port}/api/media`, file, 'big.wav', 'audio/wav', { lang: 'it' });
  if (status !== 201) throw new Error(`upload failed: ${status} ${body}`);
  const took = Number(process.hrtime.bigint() - t0) / 1e9;
  engineCpu.push((cpuTicks(pid) - ticks) / 100);
  engineMainCpu.push((cpuTicks(pid, true) - mainTicks) / 100);
  const { id } = JSON.parse(body);
  const res = await fetch(`http://127.0.0.1:${engine.port}/api/media/${id}`, { method: 'DELETE' });
  await res.arrayBuffer();
  return took;
};

try {
  console.log(`media upload stages, ${MB} MB, median of ${RUNS} runs`);
  for (const [name, run] of Object.entries(stages)) {
    if (ONLY && !ONLY.includes(name)) continue;
    await run(); // warm the page cache and the code
    const times = [];
    for (let r = 0; r < RUNS; r++) {
      const t0 = process.hrtime.bigint();
      const own = await run();
      times.push(typeof own === 'number' ? own : Number(process.hrtime.bigint() - t0) / 1e9);
    }
    const s = median(times);
    console.log(`  ${name.padEnd(7)} ${(MB / s).toFixed(0).padStart(5)} MB/s  (${times.map((t) => t.toFixed(2)).join(', ')} s)`);
    if (name === 'engine') {
      const cpu = median(engineCpu.slice(1));
      const main = median(engineMainCpu.slice(1));
      console.log(`          engine CPU per upload: ${cpu.toFixed(2)} s in all, ${main.toFixed(2)} s on its main thread (${(MB / main).toFixed(0)} MB per main-thread CPU second)`);
    }
  }
} finally {
  await stopEngine(engine);
  tmp.remove();
}
