import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import Database from 'better-sqlite3';

export const SIDECAR_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const SERVER = path.join(SIDECAR_DIR, 'server.mjs');
export const MIGRATIONS = path.join(SIDECAR_DIR, 'migrations');

/** @returns {{ dir: string, remove: () => void }} */
export function tempDir() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'velmorant-engine-'));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

/**
 * @typedef {object} EngineProcess
 * @property {import('node:child_process').ChildProcess} child
 * @property {() => string} stdout
 * @property {() => string} stderr
 * @property {Promise<{ code: number | null, signal: NodeJS.Signals | null }>} exited
 */

/**
 * Starts server.mjs with exactly the given environment (plus PATH); `stdin`
 * "pipe" gives it a pipe on its standard input, as the desktop shell does.
 * @param {Record<string, string | undefined>} env
 * @param {{ stdin?: 'ignore' | 'pipe' }} [options]
 * @returns {EngineProcess}
 */
export function spawnEngine(env, { stdin = 'ignore' } = {}) {
  /** @type {Record<string, string>} */
  const childEnv = { PATH: process.env.PATH ?? '' };
  for (const [key, value] of Object.entries(env)) if (value !== undefined) childEnv[key] = value;
  const child = spawn(process.execPath, [SERVER], { env: childEnv, stdio: [stdin, 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout?.setEncoding('utf8').on('data', (chunk) => (out += chunk));
  child.stderr?.setEncoding('utf8').on('data', (chunk) => (err += chunk));
  /** @type {Promise<{ code: number | null, signal: NodeJS.Signals | null }>} */
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return { child, stdout: () => out, stderr: () => err, exited };
}

/**
 * Resolves with the port from the engine's "listening on" line; rejects if the
 * engine exits first or does not get there in time. The limit only catches a
 * hung start: a start takes seconds on a small machine busy with other test
 * files, each starting engines of its own.
 * @param {EngineProcess} engine
 * @param {number} [timeoutMs]
 * @returns {Promise<number>}
 */
export function waitForListening(engine, timeoutMs = 90_000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      cleanup();
      reject(new Error(`engine did not start in time\nstdout: ${engine.stdout()}\nstderr: ${engine.stderr()}`));
    }, timeoutMs);
    const check = () => {
      const match = /^engine: listening on 127\.0\.0\.1:(\d+)$/m.exec(engine.stdout());
      if (match) {
        cleanup();
        resolve(Number(match[1]));
      }
    };
    /** @param {number | null} code */
    const onExit = (code) => {
      cleanup();
      reject(new Error(`engine exited with ${code}\nstdout: ${engine.stdout()}\nstderr: ${engine.stderr()}`));
    };
    const cleanup = () => {
      clearTimeout(timer);
      engine.child.stdout?.off('data', check);
      engine.child.off('exit', onExit);
    };
    engine.child.stdout?.on('data', check);
    engine.child.on('exit', onExit);
    check();
  });
}

/**
 * Starts the engine on a free port with the real migrations unless overridden.
 * @param {string} sqlitePath
 * @param {Record<string, string | undefined>} [extra]
 */
export async function startEngine(sqlitePath, extra = {}) {
  const engine = spawnEngine({ PORT: '0', SQLITE_PATH: sqlitePath, MIGRATIONS_DIR: MIGRATIONS, ...extra });
  try {
    const port = await waitForListening(engine);
    return { ...engine, port };
  } catch (err) {
    engine.child.kill('SIGKILL');
    throw err;
  }
}

/**
 * An engine whose database a test reads or writes with SQL of its own. The
 * engine keeps its database to itself while it runs, so `withDb(fn)` stops
 * it, runs `fn` with the file open (foreign keys on), closes the file and
 * starts the engine again on the same file and environment; `api` and
 * `port` follow the new engine, and `stdout`/`stderr` hold the output of
 * every start.
 * @param {string} sqlitePath
 * @param {Record<string, string | undefined>} [extra]
 */
export async function startEngineWithDb(sqlitePath, extra = {}) {
  let engine = await startEngine(sqlitePath, extra);
  let earlierOut = '';
  let earlierErr = '';
  return {
    api: client(() => engine.port),
    get port() {
      return engine.port;
    },
    stdout: () => earlierOut + engine.stdout(),
    stderr: () => earlierErr + engine.stderr(),
    /**
     * @template T
     * @param {(db: import('better-sqlite3').Database) => T | Promise<T>} fn
     * @returns {Promise<T>}
     */
    async withDb(fn) {
      await stopEngine(engine);
      earlierOut += engine.stdout();
      earlierErr += engine.stderr();
      try {
        const db = new Database(sqlitePath, { fileMustExist: true });
        try {
          db.pragma('foreign_keys = ON');
          return await fn(db);
        } finally {
          db.close();
        }
      } finally {
        engine = await startEngine(sqlitePath, extra);
      }
    },
    stop: () => stopEngine(engine),
  };
}

/**
 * Sends SIGTERM and waits for the exit.
 * @param {EngineProcess} engine
 * @param {NodeJS.Signals} [signal]
 */
export async function stopEngine(engine, signal = 'SIGTERM') {
  if (engine.child.exitCode === null && engine.child.signalCode === null) engine.child.kill(signal);
  return engine.exited;
}

/**
 * @typedef {object} JsonAnswer
 * @property {number} status
 * @property {any} body        parsed JSON (null when the body is empty)
 * @property {Headers} headers
 */

/**
 * A JSON client for one engine, sending what the interface sends: JSON bodies
 * with application/json, nothing else unless asked.
 * @param {number | (() => number)} portOrGetter the port, or where to read it
 *   before each request (an engine started again listens on another)
 */
export function client(portOrGetter) {
  const portOf = typeof portOrGetter === 'function' ? portOrGetter : () => portOrGetter;
  /**
   * @param {string} method
   * @param {string} p path, e.g. "/api/maps"
   * @param {unknown} [body]
   * @param {Record<string, string>} [headers]
   * @returns {Promise<JsonAnswer>}
   */
  async function call(method, p, body, headers = {}) {
    /** @type {RequestInit} */
    const init = { method, headers: { ...headers } };
    if (body !== undefined) {
      init.body = typeof body === 'string' ? body : JSON.stringify(body);
      /** @type {Record<string, string>} */ (init.headers)['content-type'] ??= 'application/json';
    }
    let res;
    try {
      res = await fetch(`http://127.0.0.1:${portOf()}${p}`, init);
    } catch (err) {
      // A kept-alive connection the engine closed as it was reused: a
      // request that changes nothing is sent once more, as browsers do.
      if (method !== 'GET' || /** @type {any} */ (err)?.cause?.code !== 'UND_ERR_SOCKET') throw err;
      res = await fetch(`http://127.0.0.1:${portOf()}${p}`, init);
    }
    const text = await res.text();
    return { status: res.status, body: text ? JSON.parse(text) : null, headers: res.headers };
  }
  return {
    call,
    /** @param {string} p */
    get: (p) => call('GET', p),
    /** @param {string} p @param {unknown} [body] */
    post: (p, body) => call('POST', p, body),
    /** @param {string} p @param {unknown} body */
    patch: (p, body) => call('PATCH', p, body),
    /** @param {string} p */
    del: (p) => call('DELETE', p),
  };
}

/** ISO-8601 UTC with milliseconds and Z, as Date#toISOString writes it. */
export const ISO_TIME = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/;
