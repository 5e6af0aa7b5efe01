// Shared pieces of the browser tests: the real engine as a child process, a
// small static server for the built interface (proxying the engine's paths, as
// the development server does), and Debian's Chromium driven by playwright-core.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createReadStream, existsSync, mkdtempSync, rmSync, statSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { OWNER_VAR, logSink, markerEnv, ownerEnv, reap, reapNow } from '../../support/processes.mjs';

export const REPO_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
export const DIST_DIR = path.join(REPO_ROOT, 'frontend', 'dist');
export const SIDECAR_DIR = path.join(REPO_ROOT, 'resources', 'sidecar');
export const CHROMIUM = process.env.VELMORANT_CHROMIUM || '/usr/bin/chromium';

/** How long an action or a wait on the page may take (ms). */
export const ACTION_TIMEOUT_MS = 120_000;

const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

/** Fails with a clear message when a prerequisite of the browser tests is missing. */
export function checkPrerequisites() {
  if (!existsSync(path.join(DIST_DIR, 'index.html'))) {
    throw new Error(`the built interface is missing (${DIST_DIR}/index.html): run "npm ci && npm run build" in frontend/ first`);
  }
  if (!existsSync(path.join(SIDECAR_DIR, 'node_modules', 'better-sqlite3'))) {
    throw new Error(`the engine's packages are missing: run "npm ci" in resources/sidecar/ first`);
  }
  if (!existsSync(CHROMIUM)) {
    throw new Error(`Chromium not found at ${CHROMIUM} (Debian package "chromium")`);
  }
}

// Engines and browsers still running, ended however this file ends.
/** @type {Set<() => void>} */
const running = new Set();
process.on('exit', () => {
  for (const kill of running) kill();
});

/** @returns {{ dir: string, remove: () => void }} */
export function tempDir(prefix = 'velmorant-e2e-') {
  const dir = mkdtempSync(path.join(os.tmpdir(), prefix));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

/**
 * @typedef {object} Engine
 * @property {number} port
 * @property {() => string} output  everything the engine wrote so far
 * @property {() => Promise<number | null>} stop  SIGTERM, resolves with the exit code
 */

/**
 * Starts resources/sidecar/server.mjs on a free port with a database in `dataDir`.
 * @param {string} dataDir
 * @param {Record<string, string>} [env]  further environment (VELMORANT_DEV_ORIGINS, VELMORANT_FEEDBACK_URL)
 * @returns {Promise<Engine>}
 */
export function startEngine(dataDir, env = {}) {
  const child = spawn(process.execPath, [path.join(SIDECAR_DIR, 'server.mjs')], {
    env: {
      ...markerEnv(),
      ...ownerEnv('engine'),
      PATH: process.env.PATH ?? '',
      PORT: '0',
      HOST: '127.0.0.1',
      SQLITE_PATH: path.join(dataDir, 'db', 'velmorant.db'),
      MIGRATIONS_DIR: path.join(SIDECAR_DIR, 'migrations'),
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  const log = logSink('engine');
  const kill = () => child.kill('SIGKILL');
  running.add(kill);
  /** @type {Promise<number | null>} */
  const exited = new Promise((resolve) => child.on('exit', (code) => {
    running.delete(kill);
    resolve(code);
  }));
  return new Promise((resolve, reject) => {
    // A first start on a busy machine loads the native SQLite module cold.
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`engine did not start in time:\n${output}`));
    }, 60_000);
    /** @param {string} chunk */
    const onData = (chunk) => {
      output += chunk;
      log(chunk.replace(/\n$/, ''));
      const match = /^engine: listening on 127\.0\.0\.1:(\d+)$/m.exec(output);
      if (match) {
        clearTimeout(timer);
        resolve({
          port: Number(match[1]),
          output: () => output,
          stop: async () => {
            if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
            return exited;
          },
        });
      }
    };
    child.stdout.setEncoding('utf8').on('data', onData);
    child.stderr.setEncoding('utf8').on('data', onData);
    exited.then((code) => {
      clearTimeout(timer);
      reject(new Error(`engine exited with code ${code} before listening:\n${output}`));
    });
  });
}

/** @type {Record<string, string>} */
const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
  '.wasm': 'application/wasm',
};

/**
 * @typedef {object} StaticServer
 * @property {string} origin  e.g. http://127.0.0.1:41234
 * @property {string[]} requests  "METHOD /path" of every request received
 * @property {(port: number) => void} setEnginePort  where /api and /healthz go from now on
 * @property {() => Promise<void>} close
 */

/**
 * Serves `root` on 127.0.0.1 (free port). Requests for /api/... and /healthz go
 * to the engine at `enginePort` (0: none yet, set it later with setEnginePort).
 * @param {string} root
 * @param {number} [enginePort]
 * @returns {Promise<StaticServer>}
 */
export function startStaticServer(root, enginePort = 0) {
  /** @type {string[]} */
  const requests = [];
  const server = http.createServer((req, res) => {
    const target = req.url ?? '/';
    requests.push(`${req.method} ${target}`);
    const pathname = target.split(/[?#]/, 1)[0] ?? '/';

    if (pathname === '/healthz' || pathname === '/api' || pathname.startsWith('/api/')) {
      const upstream = http.request(
        { host: '127.0.0.1', port: enginePort, method: req.method, path: target, headers: { ...req.headers, host: `127.0.0.1:${enginePort}` } },
        (answer) => {
          res.writeHead(answer.statusCode ?? 502, answer.headers);
          answer.pipe(res);
        },
      );
      upstream.on('error', () => {
        res.writeHead(502, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ error: { code: 'BAD_GATEWAY', message: 'engine unreachable' } }));
      });
      req.pipe(upstream);
      return;
    }

    let file;
    try {
      file = path.join(root, decodeURIComponent(pathname === '/' ? '/index.html' : pathname));
    } catch {
      res.writeHead(400).end();
      return;
    }
    const inside = file.startsWith(root + path.sep);
    const stat = inside ? statSync(file, { throwIfNoEntry: false }) : undefined;
    if (!stat?.isFile() || (req.method !== 'GET' && req.method !== 'HEAD')) {
      res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found');
      return;
    }
    res.writeHead(200, {
      'Content-Type': CONTENT_TYPES[path.extname(file)] ?? 'application/octet-stream',
      'Content-Length': stat.size,
    });
    if (req.method === 'HEAD') res.end();
    else createReadStream(file).pipe(res);
  });

  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const address = server.address();
      const port = typeof address === 'object' && address ? address.port : 0;
      resolve({
        origin: `http://127.0.0.1:${port}`,
        requests,
        setEnginePort: (port) => {
          enginePort = port;
        },
        close: () =>
          new Promise((done) => {
            server.closeAllConnections();
            server.close(() => done());
          }),
      });
    });
  });
}

/**
 * Launches Debian's Chromium with a fresh profile folder.
 * @param {string[]} [extraArgs] more command-line switches
 * @returns {Promise<{ context: import('playwright-core').BrowserContext, close: () => Promise<void> }>}
 */
/**
 * A stand-in service on the loopback: `handle` gets each request with the
 * server's own base address, so answers can link back to it.
 * @param {(req: import('node:http').IncomingMessage, res: import('node:http').ServerResponse, base: string) => void} handle
 * @returns {Promise<{ base: string, close: () => Promise<void> }>}
 */
export async function startLoopbackServer(handle) {
  let base = '';
  const server = http.createServer((req, res) => handle(req, res, base));
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  base = `http://127.0.0.1:${/** @type {import('node:net').AddressInfo} */ (server.address()).port}`;
  return {
    base,
    close: async () => {
      server.closeAllConnections();
      server.close();
      await once(server, 'close');
    },
  };
}

export async function launchBrowser(extraArgs = []) {
  const profile = tempDir('velmorant-chromium-');
  const owner = ownerEnv('chromium');
  const kill = () => reapNow(OWNER_VAR, owner[OWNER_VAR]);
  running.add(kill);
  // Whatever Chromium leaves behind (helpers of a browser that did not close).
  const end = async () => {
    await reap(OWNER_VAR, owner[OWNER_VAR], { grace: 2000 });
    running.delete(kill);
    profile.remove();
  };
  try {
    const context = await chromium.launchPersistentContext(profile.dir, {
      executablePath: CHROMIUM,
      headless: true,
      args: [...CHROMIUM_FLAGS, ...extraArgs],
      viewport: { width: 1280, height: 800 },
      env: { ...process.env, ...owner },
    });
    // Playwright gives an action 30 s by default: a page busy drawing on a
    // small, loaded machine can need longer to become clickable. A real hang
    // is still bounded by the test's and the file's time limits.
    context.setDefaultTimeout(ACTION_TIMEOUT_MS);
    return {
      context,
      close: async () => {
        try {
          await context.close();
        } finally {
          await end();
        }
      },
    };
  } catch (err) {
    await end();
    throw err;
  }
}

/**
 * The built interface served on a local site with the real engine behind it;
 * the engine accepts the site's origin, as it accepts the shell's page.
 * @param {string} dataDir
 * @param {Record<string, string>} [env]
 */
export async function startSiteWithEngine(dataDir, env = {}) {
  const site = await startStaticServer(DIST_DIR, 0);
  const engine = await startEngine(dataDir, { VELMORANT_DEV_ORIGINS: site.origin, ...env });
  site.setEnginePort(engine.port);
  return { site, engine };
}

/**
 * @typedef {object} BrowserSuite
 * @property {StaticServer} site
 * @property {Engine | undefined} engine
 * @property {Awaited<ReturnType<typeof launchBrowser>>} browser
 * @property {(env?: Record<string, string>) => Promise<void>} restartEngine  the engine anew over the same data, with further environment
 */

/**
 * For a test suite: before it, the built interface on a local site with the
 * real engine behind it and Chromium; after it, all stopped (the engine must
 * end with code 0) and the data removed.
 * @returns {BrowserSuite}
 */
export function browserSuite() {
  const data = tempDir();
  /** @type {BrowserSuite} */
  const suite = {
    site: /** @type {any} */ (undefined),
    engine: undefined,
    browser: /** @type {any} */ (undefined),
    async restartEngine(env = {}) {
      if (suite.engine) assert.equal(await suite.engine.stop(), 0, suite.engine.output());
      suite.engine = await startEngine(data.dir, { VELMORANT_DEV_ORIGINS: suite.site.origin, ...env });
      suite.site.setEnginePort(suite.engine.port);
    },
  };
  before(async () => {
    checkPrerequisites();
    suite.site = await startStaticServer(DIST_DIR, 0);
    await suite.restartEngine();
    suite.browser = await launchBrowser();
  });
  after(async () => {
    await suite.browser?.close();
    await suite.site?.close();
    if (suite.engine) assert.equal(await suite.engine.stop(), 0, suite.engine.output());
    data.remove();
  });
  return suite;
}
