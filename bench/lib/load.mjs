// Load generation for the engine benchmark: wrk (a C client, far cheaper per
// request than a Node one) on CPUs of its own, so that the client neither
// takes the server's CPU nor becomes the bound itself.
import { execFileSync, spawn } from 'node:child_process';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const PATCH_SCRIPT = path.join(path.dirname(fileURLToPath(import.meta.url)), 'patch.lua');

/** @param {string} command */
function found(command) {
  try {
    execFileSync('sh', ['-c', `command -v ${command}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

export const hasWrk = () => found('wrk');

/**
 * The CPUs for the server under test and for the client, as taskset lists:
 * BENCH_SERVER_CPUS and BENCH_CLIENT_CPUS when set, else the first quarter
 * of the CPUs (at least one) for the server (its main thread and Node's
 * helper threads) and up to four of the next ones for the client. Null when
 * taskset is missing or there is one CPU only.
 * @returns {{ server: string, client: string, clientCount: number } | null}
 */
export function cpuSets() {
  const n = os.availableParallelism?.() ?? os.cpus().length;
  if (n < 2 || !found('taskset')) return null;
  const serverCount = Math.max(1, Math.floor(n / 4));
  const clientCount = Math.min(4, n - serverCount);
  const list = (/** @type {number} */ from, /** @type {number} */ count) => (count === 1 ? `${from}` : `${from}-${from + count - 1}`);
  const client = process.env.BENCH_CLIENT_CPUS ?? list(serverCount, clientCount);
  return {
    server: process.env.BENCH_SERVER_CPUS ?? list(0, serverCount),
    client,
    clientCount: process.env.BENCH_CLIENT_CPUS ? countCpus(client) : clientCount,
  };
}

/** @param {string} list a taskset list such as "2-5,7" */
function countCpus(list) {
  return list.split(',').reduce((sum, part) => {
    const [a, b] = part.split('-').map(Number);
    return sum + (b === undefined ? 1 : (b ?? 0) - (a ?? 0) + 1);
  }, 0);
}

/**
 * A command line run on the given CPUs (as it is when `cpus` is undefined).
 * @param {string | undefined} cpus
 * @param {string} command
 * @param {string[]} args
 * @returns {[string, string[]]}
 */
export function pinned(cpus, command, args) {
  return cpus ? ['taskset', ['-c', cpus, command, ...args]] : [command, args];
}

/**
 * PATCHes node positions for `seconds` on `connections` keep-alive
 * connections with wrk, on the client CPUs.
 * @param {{ port: number, ids: string[], seconds: number, connections: number, cpus?: string, threads: number }} job
 * @returns {Promise<{ requests: number, seconds: number, socketErrors: number, failures: number, p50: number, p99: number }>}
 */
export function wrkPatch(job) {
  const [command, args] = pinned(job.cpus, 'wrk', [
    `-t${Math.min(job.threads, job.connections)}`,
    `-c${job.connections}`,
    `-d${job.seconds}s`,
    '-s',
    PATCH_SCRIPT,
    `http://127.0.0.1:${job.port}`,
    '--',
    ...job.ids,
  ]);
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.setEncoding('utf8').on('data', (c) => (out += c));
    child.stderr.setEncoding('utf8').on('data', (c) => (err += c));
    child.on('error', reject);
    child.on('exit', (code) => {
      const line = out.trim().split('\n').at(-1) ?? '';
      if (code !== 0 || !line.startsWith('{')) reject(new Error(`wrk failed (${code}): ${err || out}`));
      else resolve(JSON.parse(line));
    });
  });
}

/** The one-minute load average, for the figures it goes with. */
export const load = () => os.loadavg()[0]?.toFixed(1) ?? '?';
