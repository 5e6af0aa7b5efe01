// Runs copies of the built program in temporary folders, with isolated HOME
// and XDG folders, and reads its log lines ("[velmorant] ...").
import { spawn, execFileSync } from 'node:child_process';
import {
  cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync,
  chmodSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { eachLine } from '../support/lines.mjs';
import { alive, logSink, ownProgram, ownerEnv, waitGone } from '../support/processes.mjs';

export { alive, waitGone };

export const APP_DIR = resolve(process.env.VELMORANT_APP_DIR ?? 'build/app');
export const TEST_BUILD = resolve(process.env.VELMORANT_TEST_BUILD ?? 'build/cmake/src/velmorant_test_build');
const X11_CLOSE = resolve(TEST_BUILD, '../../tests/x11_close');
for (const [what, path] of [['the laid-out program (make build)', join(APP_DIR, 'velmorant')], ['the test build', TEST_BUILD]]) {
  if (!existsSync(path)) throw new Error(`${what} is missing at ${path}`);
}
if (!process.env.DISPLAY) throw new Error('no DISPLAY: run these tests through tests/app/run.sh');

// A copy of the program (the test build under the name `velmorant`) with
// `node`, the engine and (unless `webExtensions` is false) the web process
// extension beside it, and a private set of user folders.
// cleanup() ends every program started from it, then removes the folders, so
// it may be registered before or after the programs' own stop().
export function install({ engine, webExtensions = true } = {}) {
  const root = mkdtempSync(join(tmpdir(), 'velmorant-app-'));
  const app = join(root, 'app');
  mkdirSync(join(app, 'resources'), { recursive: true });
  cpSync(TEST_BUILD, join(app, 'velmorant'));
  if (webExtensions) cpSync(join(APP_DIR, 'web-extensions'), join(app, 'web-extensions'), { recursive: true });
  symlinkSync(join(APP_DIR, 'node'), join(app, 'node'));
  const sidecar = join(app, 'resources', 'sidecar');
  cpSync(join(APP_DIR, 'resources', 'sidecar'), sidecar, {
    recursive: true,
    filter: (src) => !src.includes('node_modules'),
  });
  symlinkSync(join(APP_DIR, 'resources', 'sidecar', 'node_modules'), join(sidecar, 'node_modules'));
  if (engine) writeFileSync(join(sidecar, 'server.mjs'), engine);

  const user = {};
  for (const name of ['home', 'config', 'data', 'cache', 'runtime']) {
    user[name] = join(root, name);
    mkdirSync(user[name], { recursive: true });
  }
  chmodSync(user.runtime, 0o700);
  const runs = [];
  return {
    root,
    runs,
    app,
    sidecar,
    program: join(app, 'velmorant'),
    dataDir: join(user.data, 'com.velmorant.desktop'),
    env: {
      HOME: user.home,
      XDG_CONFIG_HOME: user.config,
      XDG_DATA_HOME: user.data,
      XDG_CACHE_HOME: user.cache,
      XDG_RUNTIME_DIR: user.runtime,
    },
    cleanup: async () => {
      await Promise.all(runs.map((run) => run.stop()));
      rmSync(root, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
    },
  };
}

// One start of the program, in a process group of its own: stop() ends it with
// everything it started (engine, web view processes), whatever state it is in.
export class Running {
  constructor(inst, { env = {}, args = [], cwd } = {}) {
    this.lines = [];
    this.waiters = new Set();
    const base = { ...process.env };
    for (const k of ['LANGUAGE', 'LC_ALL', 'LC_MESSAGES', 'LANG']) delete base[k];
    const owner = ownerEnv('velmorant');
    this.proc = spawn(inst.program, args, {
      cwd: cwd ?? inst.env.HOME,
      env: { ...base, NO_AT_BRIDGE: '1', MESA_SHADER_CACHE_DISABLE: 'true', LANG: 'C.UTF-8', ...inst.env, ...env, ...owner },
      stdio: ['ignore', 'ignore', 'pipe'],
      detached: true,
    });
    inst.runs?.push(this);
    const log = logSink('velmorant');
    this.exited = new Promise((res) => {
      this.proc.on('exit', (code, signal) => {
        this.status = { code, signal };
        res(this.status);
        this.check();
      });
    });
    this.end = ownProgram(this.proc, owner, this.exited);
    eachLine(this.proc.stderr, (line) => {
      this.lines.push(line);
      log(line);
      this.check();
    });
  }

  get pid() {
    return this.proc.pid;
  }

  // The log lines of the shell, without "[velmorant] ".
  log() {
    return this.lines.filter((l) => l.startsWith('[velmorant] ')).map((l) => l.slice('[velmorant] '.length));
  }

  check() {
    for (const w of this.waiters) w();
  }

  // Waits for a log line matching the pattern; returns the match. The first
  // start of the web view on a busy two-core machine can take tens of seconds.
  waitFor(pattern, timeout = 60_000) {
    return new Promise((res, rej) => {
      const timer = setTimeout(() => {
        this.waiters.delete(test);
        rej(new Error(`no log line ${pattern} within ${timeout} ms; got:\n${this.lines.join('\n')}`));
      }, timeout);
      const test = () => {
        for (const line of this.log()) {
          const m = line.match(pattern);
          if (m) {
            clearTimeout(timer);
            this.waiters.delete(test);
            return res(m);
          }
        }
        if (this.status) {
          clearTimeout(timer);
          this.waiters.delete(test);
          rej(new Error(`the program ended (${JSON.stringify(this.status)}) before ${pattern}; got:\n${this.lines.join('\n')}`));
        }
      };
      this.waiters.add(test);
      test();
    });
  }

  async waitExit(timeout = 30_000) {
    let timer;
    const limit = new Promise((_, rej) => {
      timer = setTimeout(() => rej(new Error(`the program did not end within ${timeout} ms:\n${this.lines.join('\n')}`)), timeout);
    });
    try {
      return await Promise.race([this.exited, limit]);
    } finally {
      clearTimeout(timer);
    }
  }

  // Ends the program and everything it started; safe to call more than once.
  stop() {
    return this.end();
  }
}

// Process ids of the children of a process.
export function childrenOf(pid) {
  const tasks = join('/proc', String(pid), 'task');
  if (!existsSync(tasks)) return [];
  return readdirSync(tasks).flatMap((t) => {
    try {
      return readFileSync(join(tasks, t, 'children'), 'utf8').trim().split(/\s+/).filter(Boolean).map(Number);
    } catch {
      return [];
    }
  });
}

export function environOf(pid) {
  const env = {};
  for (const entry of readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0')) {
    const eq = entry.indexOf('=');
    if (eq > 0) env[entry.slice(0, eq)] = entry.slice(eq + 1);
  }
  return env;
}

export function cmdlineOf(pid) {
  return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean);
}

// X windows whose title is exactly the name (visible ones only).
export function windowsNamed(name) {
  try {
    const out = execFileSync('xdotool', ['search', '--onlyvisible', '--name', `^${escapeRe(name)}$`], { encoding: 'utf8', env: X_ENV });
    return out.trim().split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

export async function waitForWindow(name, timeout = 60_000) {
  const end = Date.now() + timeout;
  for (;;) {
    const found = windowsNamed(name);
    if (found.length) return found;
    if (Date.now() > end) throw new Error(`no window named "${name}" within ${timeout} ms`);
    await sleep(100);
  }
}

export function geometry(id) {
  const out = execFileSync('xwininfo', ['-id', id], { encoding: 'utf8', env: X_ENV });
  return { width: Number(/Width: (\d+)/.exec(out)[1]), height: Number(/Height: (\d+)/.exec(out)[1]) };
}

export function minSize(id) {
  const out = execFileSync('xprop', ['-id', id, 'WM_NORMAL_HINTS'], { encoding: 'utf8', env: X_ENV });
  const m = /minimum size: (\d+) by (\d+)/.exec(out);
  return m ? { width: Number(m[1]), height: Number(m[2]) } : null;
}

export function pressKey(windowId, key) {
  execFileSync('xdotool', ['windowfocus', '--sync', windowId, 'key', '--clearmodifiers', key], { env: X_ENV });
}

// X tools read window titles as UTF-8 only in a UTF-8 locale.
const X_ENV = { ...process.env, LC_ALL: 'C.UTF-8' };

// Asks the window to close, as the close button of a window manager would.
export function closeWindow(windowId) {
  execFileSync(X11_CLOSE, [windowId], { env: X_ENV });
}

// The window that has the keyboard focus, and a way to move it away.
export function focusedWindow() {
  return execFileSync('xdotool', ['getwindowfocus'], { encoding: 'utf8', env: X_ENV }).trim();
}

export function focusRoot() {
  const root = /Window id: (0x[0-9a-f]+)/.exec(execFileSync('xwininfo', ['-root'], { encoding: 'utf8', env: X_ENV }))[1];
  execFileSync('xdotool', ['windowfocus', String(parseInt(root, 16))], { env: X_ENV });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits until check() is true; false if it is still not after the timeout.
export async function waitUntil(check, timeout = 15_000) {
  const end = Date.now() + timeout;
  while (!check()) {
    if (Date.now() > end) return false;
    await sleep(50);
  }
  return true;
}
const escapeRe = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
