// Engine benchmark: start-up to healthy, node PATCH latency and throughput,
// and the read of a big map. Prints figures; checks nothing.
//
//   node bench/engine.mjs [--nodes N] [--requests R] [--starts S] [--bodies B] [--bursts K] [--uploads U]
//                         [--rounds R] [--seconds T] [--only patch|bursts]
//
// BENCH_ENGINE_DIR names the engine folder to measure: the source tree's by
// default, build/app/resources/sidecar for the laid-out engine with its
// native memory trim.
//
// Defaults: 10,000 nodes and connections, 20,000 PATCH requests, 7 starts,
// 3 bursts of 256 bodies of 4 MiB, 8 stored contents of 2 MB and 8 uploads of
// 32 MiB at once.
// Aims: start < 300 ms, PATCH p50 < 1 ms (1 connection), >= 8,000 PATCH/s
// (32 connections), big map GET < 80 ms; the engine's memory back near its
// level before the bodies once they are answered, and nothing kept per burst.
//
// The PATCH throughput is driven by wrk when it is installed (a Node client
// costs about as much per request as the server it drives), with the engine
// and the client on CPUs of their own (taskset), and a bare Node HTTP server
// driven the same way beside it: the ratio of the two is what the engine's
// own work costs. --rounds R alternates R runs of each (--seconds each).
//
// On a machine shared with other work the wall times grow with the load; the
// engine's own CPU time per request (read from /proc) is printed beside them
// and moves much less. Every figure is printed with the load average.

import { spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';
import { cpuSets, hasWrk, load, pinned, wrkPatch } from './lib/load.mjs';
import { median } from './lib/timing.mjs';
import { postFile, writeSilentWav } from './lib/upload.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const SIDECAR = process.env.BENCH_ENGINE_DIR ? path.resolve(process.env.BENCH_ENGINE_DIR) : path.join(ROOT, 'resources', 'sidecar');

/**
 * Sends requests one after the other on `connections` keep-alive sockets
 * until `total` are done; returns each request's latency in ms.
 * @param {{ port: number, method: string, paths: string[], bodies: string[], total: number, connections: number }} job
 */
async function drive(job) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: job.connections });
  /** @type {number[]} */
  const latencies = [];
  let next = 0;
  let failures = 0;
  /** @param {number} i */
  const one = (i) =>
    new Promise((resolve, reject) => {
      const body = job.bodies[i % job.bodies.length];
      const started = process.hrtime.bigint();
      const req = http.request(
        {
          host: '127.0.0.1',
          port: job.port,
          method: job.method,
          path: job.paths[i % job.paths.length],
          agent,
          headers: body ? { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) } : {},
        },
        (res) => {
          res.resume();
          res.on('end', () => {
            if ((res.statusCode ?? 0) >= 300) failures++;
            latencies.push(Number(process.hrtime.bigint() - started) / 1e6);
            resolve(undefined);
          });
        },
      );
      req.on('error', reject);
      req.end(body);
    });
  await Promise.all(
    Array.from({ length: job.connections }, async () => {
      while (next < job.total) await one(next++);
    }),
  );
  agent.destroy();
  return { latencies, failures };
}


/**
 * Starts the bare Node server of bench/lib/bare-server.mjs.
 * @param {string | undefined} cpus
 * @returns {Promise<{ child: import('node:child_process').ChildProcess, port: number }>}
 */
function startBare(cpus) {
  const [command, args] = pinned(cpus, process.execPath, [path.join(ROOT, 'bench', 'lib', 'bare-server.mjs')]);
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    child.on('exit', (code) => reject(new Error(`the bare server exited with ${code}: ${out}`)));
    child.stdout.setEncoding('utf8').on('data', (chunk) => {
      out += chunk;
      const match = /listening on 127\.0\.0\.1:(\d+)/.exec(out);
      if (!match) return;
      child.removeAllListeners('exit');
      child.stdout.resume();
      resolve({ child, port: Number(match[1]) });
    });
  });
}

/**
 * @typedef {object} ThroughputRun
 * @property {number} rps
 * @property {number} cpuUs   server CPU per request, µs
 * @property {number} p50
 * @property {number} p99
 * @property {number} failures
 * @property {string} load    one-minute load average at the end of the run
 */

/**
 * PATCH throughput on 32 connections: the engine and a bare Node server in
 * turn, under the same client, each on the server CPUs.
 * @param {{ child: import('node:child_process').ChildProcess, port: number }} engine
 * @param {string[]} nodeIds
 * @param {string[]} paths
 * @param {string[]} bodies
 * @param {ReturnType<typeof options>} opts
 * @param {ReturnType<typeof cpuSets>} cpus
 */
async function patchThroughput(engine, nodeIds, paths, bodies, opts, cpus) {
  const connections = 32;
  const bare = await startBare(cpus?.server);
  try {
    await drive({ port: bare.port, method: 'PATCH', paths, bodies, total: Math.min(2000, opts.requests), connections: 8 });
    /** @type {string} */
    let client;
    /** @type {(port: number, pid: number) => Promise<ThroughputRun>} */
    let measure;
    if (hasWrk() && process.env.BENCH_CLIENT !== 'node') {
      const threads = cpus?.clientCount ?? 2;
      client = `wrk with ${threads} threads, ${opts.seconds} s a run`;
      measure = async (port, pid) => {
        const before = cpuMs(pid);
        const r = await wrkPatch({ port, ids: nodeIds, seconds: opts.seconds, connections, cpus: cpus?.client, threads });
        return {
          rps: r.requests / r.seconds,
          cpuUs: ((cpuMs(pid) - before) / Math.max(1, r.requests)) * 1000,
          p50: r.p50,
          p99: r.p99,
          failures: r.failures + r.socketErrors,
          load: load(),
        };
      };
    } else {
      const threads = Math.max(1, Math.min(8, os.cpus().length - 2));
      client = `Node client with ${threads} worker threads${hasWrk() ? '' : ' (wrk is not installed)'}, ${opts.requests} requests a run`;
      measure = async (port, pid) => {
        const before = cpuMs(pid);
        const r = await driveThreads({ port, method: 'PATCH', paths, bodies, total: opts.requests, connections }, threads);
        return {
          rps: r.latencies.length / r.seconds,
          cpuUs: ((cpuMs(pid) - before) / opts.requests) * 1000,
          p50: quantile(r.latencies, 0.5),
          p99: quantile(r.latencies, 0.99),
          failures: r.failures,
          load: load(),
        };
      };
    }
    /** @type {string} */
    let where;
    if (!cpus) where = 'not pinned to CPUs (no taskset)';
    else if (client.startsWith('wrk')) where = `servers on CPUs ${cpus.server}, client on CPUs ${cpus.client}`;
    else where = `servers on CPUs ${cpus.server}, the client on any`;
    console.log(`PATCH, ${connections} connections, ${client}; ${where}:`);
    /** @type {{ engine: ThroughputRun[], bare: ThroughputRun[] }} */
    const runs = { engine: [], bare: [] };
    for (let round = 1; round <= opts.rounds; round++) {
      for (const [name, server] of /** @type {const} */ ([['engine', engine], ['bare', bare]])) {
        const run = await measure(server.port, /** @type {number} */ (server.child.pid));
        runs[name].push(run);
        console.log(
          `  run ${round}, ${name === 'engine' ? 'engine   ' : 'bare Node'}: ${Math.round(run.rps)} requests/s, p50 ${fmt(run.p50)}, p99 ${fmt(run.p99)}; CPU ${run.cpuUs.toFixed(0)} µs per request (load ${run.load})${run.failures ? `  FAILURES ${run.failures}` : ''}`,
        );
      }
    }
    /** @param {ThroughputRun[]} list */
    const summary = (list) => {
      const quietest = list.reduce((a, b) => (Number(b.load) < Number(a.load) ? b : a));
      const rps = Math.round(median(list.map((r) => r.rps)));
      const cpu = median(list.map((r) => r.cpuUs)).toFixed(0);
      return { rps, text: `${rps} requests/s (median of ${list.length}; quietest run ${Math.round(quietest.rps)} at load ${quietest.load}), CPU ${cpu} µs per request` };
    };
    const e = summary(runs.engine);
    const b = summary(runs.bare);
    console.log(`PATCH, ${connections} connections: engine ${e.text}   [aim >= 8000/s]`);
    console.log(`  bare Node server under the same client: ${b.text}; the engine makes ${Math.round((100 * e.rps) / b.rps)}% of its rate`);
  } finally {
    await stopEngine(bare.child);
  }
}

/** @param {string[]} argv */
function options(argv) {
  /** @param {string} name @param {number} fallback */
  const get = (name, fallback) => {
    const i = argv.indexOf(`--${name}`);
    const value = i === -1 ? undefined : Number(argv[i + 1]);
    return value && value > 0 ? Math.floor(value) : fallback;
  };
  return {
    nodes: get('nodes', 10000),
    requests: get('requests', 20000),
    starts: get('starts', 7),
    bodies: get('bodies', 256),
    bursts: get('bursts', 3),
    uploads: get('uploads', 8),
    rounds: get('rounds', 3),
    seconds: get('seconds', 5),
    /** "patch": the node PATCH figures alone; "bursts": the memory through bursts alone */
    only: argv.includes('--only') ? argv[argv.indexOf('--only') + 1] : undefined,
  };
}

/** @param {number[]} values @param {number} q */
function quantile(values, q) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] ?? NaN;
}

/** @param {number} ms */
const fmt = (ms) => `${ms.toFixed(ms < 10 ? 3 : 1)} ms`;

/**
 * CPU time (user + system) a process has used so far, in ms.
 * @param {number} pid
 */
function cpuMs(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1]?.split(' ') ?? [];
  // utime and stime are the 14th and 15th fields, in clock ticks (100 per second).
  return (Number(fields[11]) + Number(fields[12])) * 10;
}

/**
 * Resident memory of a process, in MiB.
 * @param {number} pid
 */
function rssMiB(pid) {
  const match = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return match ? Number(match[1]) / 1024 : NaN;
}

/** How the shell runs node for the engine (src/lib/engine.hpp). */
const RUNTIME_ENV = { NODE_OPTIONS: '--expose-gc' };

/**
 * Starts the engine the way the shell does; resolves once /healthz answers 200.
 * @param {string} db
 * @param {Record<string, string>} [extra] more environment
 * @param {string} [cpus] the CPUs it runs on (taskset list), any when absent
 */
function startEngine(db, extra = {}, cpus = undefined) {
  const started = process.hrtime.bigint();
  const [command, args] = pinned(cpus, process.execPath, [path.join(SIDECAR, 'server.mjs')]);
  const child = spawn(command, args, {
    env: { PATH: process.env.PATH ?? '', PORT: '0', HOST: '127.0.0.1', NODE_ENV: 'production', SQLITE_PATH: db, MIGRATIONS_DIR: path.join(SIDECAR, 'migrations'), ...RUNTIME_ENV, ...extra },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  return new Promise((resolve, reject) => {
    let out = '';
    child.on('exit', (code) => reject(new Error(`engine exited with ${code}: ${out}`)));
    /** @param {string} chunk */
    const onData = (chunk) => {
      out += chunk;
      const match = /listening on 127\.0\.0\.1:(\d+)/.exec(out);
      if (!match) return;
      child.stdout.off('data', onData);
      // The engine's lines once it listens: only its memory given back is shown.
      child.stdout.on('data', (/** @type {string} */ more) => {
        for (const line of more.split('\n')) if (line.includes(' idle: ')) console.log(`    ${line}`);
      });
      const port = Number(match[1]);
      const probe = () =>
        http
          .get({ host: '127.0.0.1', port, path: '/healthz' }, (res) => {
            res.resume();
            if (res.statusCode === 200) {
              child.removeAllListeners('exit');
              resolve({ child, port, ms: Number(process.hrtime.bigint() - started) / 1e6, cpu: cpuMs(/** @type {number} */ (child.pid)) });
            } else setTimeout(probe, 2);
          })
          .on('error', () => {
            if (child.exitCode === null) setTimeout(probe, 2);
          });
      probe();
    };
    child.stdout.setEncoding('utf8').on('data', onData);
  });
}

/** @param {import('node:child_process').ChildProcess} child */
function stopEngine(child) {
  return new Promise((resolve) => {
    child.once('exit', () => resolve(undefined));
    child.kill('SIGTERM');
  });
}

/**
 * @param {number} port
 * @param {string} method
 * @param {string} p
 * @param {unknown} [body]
 * @returns {Promise<any>}
 */
function call(port, method, p, body) {
  return new Promise((resolve, reject) => {
    const text = body === undefined ? undefined : JSON.stringify(body);
    const req = http.request(
      { host: '127.0.0.1', port, method, path: p, headers: text ? { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) } : {} },
      (res) => {
        let data = '';
        res.setEncoding('utf8');
        res.on('data', (c) => (data += c));
        res.on('end', () => resolve(JSON.parse(data)));
      },
    );
    req.on('error', reject);
    req.end(text);
  });
}

/**
 * Runs a load job on `threads` worker threads, each with its share of connections.
 * @param {{ port: number, method: string, paths: string[], bodies: string[], total: number, connections: number }} job
 * @param {number} threads
 */
async function driveThreads(job, threads) {
  const started = process.hrtime.bigint();
  const results = await Promise.all(
    Array.from({ length: threads }, (_, t) => {
      // Split requests and connections so the totals are exact.
      const connections = Math.floor(job.connections / threads) + (t < job.connections % threads ? 1 : 0);
      const share = { ...job, total: Math.floor(job.total / threads) + (t < job.total % threads ? 1 : 0), connections: Math.max(1, connections) };
      return new Promise((resolve, reject) => {
        const worker = new Worker(fileURLToPath(import.meta.url), { workerData: share });
        worker.once('message', resolve);
        worker.once('error', reject);
      });
    }),
  );
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  const latencies = results.flatMap((/** @type {any} */ r) => r.latencies);
  const failures = results.reduce((/** @type {number} */ n, /** @type {any} */ r) => n + r.failures, 0);
  return { latencies, failures, seconds };
}

/**
 * Sends `count` requests at once, each on its own connection; resolves with
 * their statuses (0 for a request that failed).
 * @param {number} count
 * @param {(i: number) => http.RequestOptions} request
 * @param {(i: number) => Buffer} body
 * @returns {Promise<number[]>}
 */
function burst(count, request, body) {
  return Promise.all(
    Array.from({ length: count }, (_, i) => {
      const payload = body(i);
      return new Promise((resolve) => {
        const req = http.request({ ...request(i), agent: false }, (res) => {
          res.resume();
          res.on('end', () => resolve(res.statusCode ?? 0));
        });
        req.on('error', () => resolve(0));
        req.end(payload);
      });
    }),
  );
}

/**
 * The engine's memory through repeated bursts of large bodies.
 * @param {string} dir
 * @param {{ bodies: number, bursts: number, uploads: number }} opts
 */
async function burstMemory(dir, opts) {
  const media = path.join(dir, 'media');
  const engine = /** @type {any} */ (await startEngine(path.join(dir, 'velmorant.db'), { MEDIA_STORAGE_DIR: media }));
  const pid = engine.child.pid;
  try {
    const map = (await call(engine.port, 'POST', '/api/maps', { title: 'bodies' })).map;
    const target = map.rootNodeId;
    const json = { 'Content-Type': 'application/json' };
    // A title padded with blanks to just under the cap: read whole, parsed, stored small.
    const padded = Buffer.alloc(4 * 1024 * 1024 - 1024, 0x20);
    padded.write('{"title":"padded"}', 0);
    // Large contents that are stored: 2 MB of markdown per node, under the column's cap.
    const contentNodes = [];
    for (let i = 0; i < 8; i++) contentNodes.push((await call(engine.port, 'POST', '/api/nodes', { mapId: map.id, title: `c${i}`, parentId: target })).node.id);
    const content = (/** @type {number} */ i) => Buffer.from(JSON.stringify({ contentJson: { markdown: `${i} `.padEnd(2_000_000, 'lorem ipsum ') } }));
    // Media: a WAV header and silence, sent as a multipart upload and deleted afterwards.
    const uploadBytes = 32 * 1024 * 1024;
    const wav = path.join(dir, 'silence.wav');
    mkdirSync(dir, { recursive: true });
    writeSilentWav(wav, uploadBytes);
    const settledRss = [];
    console.log(`bursts of large bodies (${opts.bursts}): each ${opts.bodies} PATCH bodies of 4 MiB at once, ${contentNodes.length} stored contents of 2 MB at once, ${opts.uploads} uploads of ${uploadBytes / 1024 / 1024} MiB at once (engine ${path.relative(ROOT, SIDECAR)}, load ${load()})`);
    const before = rssMiB(pid);
    for (let round = 1; round <= opts.bursts; round++) {
      let peak = rssMiB(pid);
      const sampler = setInterval(() => (peak = Math.max(peak, rssMiB(pid))), 10);
      const started = process.hrtime.bigint();
      const statuses = [
        ...(await burst(opts.bodies, () => ({ host: '127.0.0.1', port: engine.port, method: 'PATCH', path: `/api/nodes/${target}`, headers: { ...json, 'Content-Length': padded.length } }), () => padded)),
        ...(await burst(contentNodes.length, (i) => ({ host: '127.0.0.1', port: engine.port, method: 'PATCH', path: `/api/nodes/${contentNodes[i]}`, headers: json }), (i) => content(round * 100 + i))),
      ];
      const uploads = await Promise.all(
        Array.from({ length: opts.uploads }, () =>
          postFile(`http://127.0.0.1:${engine.port}/api/media`, wav, 'silence.wav', 'audio/wav', { lang: 'it' }).then(
            (res) => ({ status: res.status, body: /** @type {any} */ (JSON.parse(res.body)) }),
            () => ({ status: 0, body: null }),
          ),
        ),
      );
      const seconds = Number(process.hrtime.bigint() - started) / 1e9;
      clearInterval(sampler);
      const answered = rssMiB(pid);
      for (const u of uploads) if (u.body?.id) await call(engine.port, 'DELETE', `/api/media/${u.body.id}`);
      // Let the engine's collector run as it would while the user goes on.
      for (let i = 0; i < 4; i++) await call(engine.port, 'GET', '/api/maps');
      await new Promise((resolve) => setTimeout(resolve, 3000));
      const settled = rssMiB(pid);
      settledRss.push(settled);
      const ok = statuses.filter((x) => x === 200).length + uploads.filter((u) => u.status === 201).length;
      const total = statuses.length + uploads.length;
      const refused = uploads.find((u) => u.status !== 201);
      if (refused) console.log(`  an upload failed: ${refused.status} ${JSON.stringify(refused.body)}`);
      console.log(
        `  burst ${round}: ${ok} of ${total} answered with success in ${seconds.toFixed(1)} s; engine memory ${round === 1 ? `${before.toFixed(0)} MiB before, ` : ''}${peak.toFixed(0)} MiB at most, ${answered.toFixed(0)} MiB once answered, ${settled.toFixed(0)} MiB 3 s later`,
      );
    }
    if (settledRss.length > 1) {
      const growth = ((settledRss.at(-1) ?? 0) - (settledRss[0] ?? 0)) / (settledRss.length - 1);
      console.log(`  memory kept per burst after the first: ${growth.toFixed(1)} MiB   [aim: none, the level after the first burst holds]`);
    }
  } finally {
    await stopEngine(engine.child);
  }
}

async function main() {
  const opts = options(process.argv.slice(2));
  const tmp = mkdtempSync(path.join(os.tmpdir(), 'velmorant-bench-'));
  console.log(`engine bench: ${opts.nodes} nodes, ${opts.requests} PATCH requests, ${opts.starts} starts, node ${process.version}, ${os.cpus().length} CPUs`);
  try {
    if (opts.only === 'bursts') return await burstMemory(path.join(tmp, 'bodies'), opts);
    // 1. Start to healthy, on a fresh database each time (migrations included)
    //    and on an existing one.
    if (opts.only === 'patch') opts.starts = 0;
    const fresh = [];
    const existing = [];
    /** @type {number[]} */
    const freshCpu = [];
    /** @type {number[]} */
    const existingCpu = [];
    const reused = path.join(tmp, 'reused', 'velmorant.db');
    for (let i = 0; i < opts.starts; i++) {
      const a = /** @type {any} */ (await startEngine(path.join(tmp, `fresh-${i}`, 'velmorant.db')));
      fresh.push(a.ms);
      freshCpu.push(a.cpu);
      await stopEngine(a.child);
      const b = /** @type {any} */ (await startEngine(reused));
      existing.push(b.ms);
      existingCpu.push(b.cpu);
      await stopEngine(b.child);
    }
    if (opts.starts > 0) console.log(`start to healthy (median of ${opts.starts}): new database ${fmt(quantile(fresh, 0.5))}, existing database ${fmt(quantile(existing, 0.5))} (engine CPU ${fmt(quantile(freshCpu, 0.5))} and ${fmt(quantile(existingCpu, 0.5))})   [aim < 300 ms]`);

    // 2. PATCH of a node.
    const cpus = cpuSets();
    const engine = /** @type {any} */ (await startEngine(path.join(tmp, 'patch', 'velmorant.db'), {}, cpus?.server));
    const map = (await call(engine.port, 'POST', '/api/maps', { title: 'bench' })).map;
    const nodeIds = [];
    for (let i = 0; i < 64; i++) {
      nodeIds.push((await call(engine.port, 'POST', '/api/nodes', { mapId: map.id, title: `n${i}`, parentId: map.rootNodeId })).node.id);
    }
    const paths = nodeIds.map((id) => `/api/nodes/${id}`);
    const bodies = Array.from({ length: 97 }, (_, i) => JSON.stringify({ positionX: i * 3.5, positionY: -i }));
    const warm = Math.min(2000, opts.requests);
    await drive({ port: engine.port, method: 'PATCH', paths, bodies, total: warm, connections: 8 });

    const serialTotal = Math.min(opts.requests, 5000);
    const serial = await drive({ port: engine.port, method: 'PATCH', paths, bodies, total: serialTotal, connections: 1 });
    console.log(`PATCH, 1 connection, ${serialTotal} requests: p50 ${fmt(quantile(serial.latencies, 0.5))}, p99 ${fmt(quantile(serial.latencies, 0.99))}   [aim p50 < 1 ms]${serial.failures ? `  FAILURES ${serial.failures}` : ''}`);

    await patchThroughput(engine, nodeIds, paths, bodies, opts, cpus);
    await stopEngine(engine.child);
    if (opts.only === 'patch') return;

    // 3. A big map: rows written straight into the database, read through the API.
    const bigDb = path.join(tmp, 'big', 'velmorant.db');
    const first = /** @type {any} */ (await startEngine(bigDb));
    const big = (await call(first.port, 'POST', '/api/maps', { title: 'big' })).map;
    await stopEngine(first.child);
    const { default: Database } = await import(path.join(SIDECAR, 'node_modules', 'better-sqlite3', 'lib', 'index.js'));
    const db = new Database(bigDb);
    db.pragma('foreign_keys = ON');
    const now = Date.now();
    const insertNode = db.prepare(
      `INSERT INTO nodes (id, map_id, type, title, content_json, position_x, position_y, parent_id, created_at, updated_at)
       VALUES (?, ?, 'node', ?, ?, ?, ?, ?, ?, ?)`,
    );
    const insertLink = db.prepare(
      `INSERT INTO connections (id, map_id, source_id, target_id, qualifier, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)`,
    );
    const ids = [big.rootNodeId];
    db.transaction(() => {
      for (let i = 1; i < opts.nodes; i++) {
        const id = randomUUID();
        const parent = ids[Math.floor((i - 1) / 8)];
        const content = JSON.stringify({ markdown: `Node ${i} with **some** text.`, notes: i % 5 === 0 ? ['a note'] : [] });
        insertNode.run(id, big.id, `Node number ${i}`, content, (i % 100) * 240, Math.floor(i / 100) * 90, parent, now, now);
        ids.push(id);
      }
      for (let i = 0; i < opts.nodes; i++) {
        const a = ids[i];
        const b = ids[(i * 7919 + 1) % ids.length];
        insertLink.run(randomUUID(), big.id, a, a === b ? ids[(i + 1) % ids.length] : b, i % 3 ? 'relates' : null, now, now);
      }
    })();
    db.close();

    const reader = /** @type {any} */ (await startEngine(bigDb));
    /** @type {number[]} */
    const reads = [];
    let readCpu = 0;
    /** @type {number[]} */
    const firstBytes = [];
    let bytes = 0;
    for (let i = 0; i < 12; i++) {
      const cpuBefore = cpuMs(reader.child.pid);
      const started = process.hrtime.bigint();
      /** @type {number} */
      let first = 0;
      bytes = await new Promise((resolve, reject) => {
        http
          .get({ host: '127.0.0.1', port: reader.port, path: `/api/maps/${big.id}` }, (res) => {
            let size = 0;
            first = Number(process.hrtime.bigint() - started) / 1e6;
            res.on('data', (c) => (size += c.length));
            res.on('end', () => resolve(size));
          })
          .on('error', reject);
      });
      if (i >= 2) {
        reads.push(Number(process.hrtime.bigint() - started) / 1e6);
        firstBytes.push(first);
        readCpu += cpuMs(reader.child.pid) - cpuBefore;
      }
    }
    console.log(
      `GET map with ${opts.nodes} nodes and ${opts.nodes} connections (${(bytes / 1024 / 1024).toFixed(1)} MiB): median ${fmt(quantile(reads, 0.5))}, worst ${fmt(Math.max(...reads))} (first byte after ${fmt(quantile(firstBytes, 0.5))}; engine CPU ${fmt(readCpu / reads.length)} per GET)   [aim < 80 ms]`,
    );
    await stopEngine(reader.child);

    // 4. Bursts of large bodies: many 4 MiB PATCH bodies at once, large
    //    contents stored, and media uploads. The engine's memory before, at
    //    its peak, once every body was answered and after a pause; the same
    //    burst again shows whether anything is kept per burst.
    await burstMemory(path.join(tmp, 'bodies'), opts);
  } finally {
    rmSync(tmp, { recursive: true, force: true });
  }
}

if (!isMainThread) {
  drive(workerData).then((result) => parentPort?.postMessage(result));
} else {
  await main();
}
