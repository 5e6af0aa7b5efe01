// Starts the fixture program (tests/gui/fixture) in isolated HOME/XDG folders
// and talks to it: its stderr lines "[fixture] <event> <JSON>" are events, and
// requests go to its stdin (see the fixture's header comment).
import { spawn, execFile } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, chmodSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { eachLine } from '../support/lines.mjs';
import { logSink, ownProgram, ownerEnv } from '../support/processes.mjs';

export const FIXTURE = process.env.WSH_FIXTURE;
if (!FIXTURE || !existsSync(FIXTURE)) {
  throw new Error('WSH_FIXTURE must name the built wsh_fixture program (see tests/gui/run.sh)');
}
if (!process.env.DISPLAY) throw new Error('no DISPLAY: run these tests through tests/gui/run.sh');

// The first start of the web view on a busy two-core machine can be slow.
const DEFAULT_TIMEOUT = 60_000;

// A private set of user folders, removed by cleanup().
export function makeHome() {
  const root = mkdtempSync(join(tmpdir(), 'wsh-gui-'));
  const dirs = {
    root,
    home: join(root, 'home'),
    config: join(root, 'config'),
    data: join(root, 'data'),
    cache: join(root, 'cache'),
    runtime: join(root, 'runtime'),
    storage: join(root, 'storage'),
  };
  for (const dir of Object.values(dirs)) mkdirSync(dir, { recursive: true });
  chmodSync(dirs.runtime, 0o700);
  dirs.env = {
    HOME: dirs.home,
    XDG_CONFIG_HOME: dirs.config,
    XDG_DATA_HOME: dirs.data,
    XDG_CACHE_HOME: dirs.cache,
    XDG_RUNTIME_DIR: dirs.runtime,
  };
  // WebKit's helper processes may still be writing for a moment after the
  // program ended.
  dirs.cleanup = () => {
    try {
      rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    } catch {
      // a leftover temporary folder is not a test failure
    }
  };
  return dirs;
}

export class Fixture {
  static start(home, { args = [], cwd, env = {} } = {}) {
    return new Fixture(home, ['--storage', home.storage, ...args], cwd, env);
  }

  constructor(home, args, cwd, env = {}) {
    this.events = []; // { event, payload }
    this.raw = []; // every stderr line, for failure reports
    this.waiters = new Set();
    this.nextId = 1;
    // A process group of its own, so stop() ends the web view's processes too.
    const owner = ownerEnv('fixture');
    this.proc = spawn(FIXTURE, args, {
      cwd: cwd ?? home.home,
      env: { ...process.env, NO_AT_BRIDGE: '1', MESA_SHADER_CACHE_DISABLE: 'true', ...home.env, ...env, ...owner },
      stdio: ['pipe', 'ignore', 'pipe'],
      detached: true,
    });
    this.log = logSink('fixture');
    this.proc.stdin.on('error', () => {}); // the program may end first
    this.exited = new Promise((resolve) => {
      this.proc.on('exit', (code, signal) => {
        this.exitStatus = { code, signal };
        resolve(this.exitStatus);
        this.check();
      });
    });
    this.end = ownProgram(this.proc, owner, this.exited);
    eachLine(this.proc.stderr, (line) => this.line(line));
  }

  line(text) {
    this.raw.push(text);
    this.log(text);
    const match = /^\[fixture\] (\S+) (.*)$/.exec(text);
    if (match) this.events.push({ event: match[1], payload: JSON.parse(match[2]) });
    this.check();
  }

  check() {
    for (const waiter of this.waiters) waiter();
  }

  report() {
    return `\n--- fixture stderr (last lines) ---\n${this.raw.slice(-40).join('\n')}`;
  }

  // The first event (from index `from` on) with that name whose payload passes `match`.
  waitFor(event, match = () => true, { timeout = DEFAULT_TIMEOUT, from = 0 } = {}) {
    return new Promise((resolve, reject) => {
      const waiter = () => {
        for (let i = from; i < this.events.length; i += 1) {
          const e = this.events[i];
          if (e.event === event && match(e.payload)) {
            done();
            resolve(e.payload);
            return;
          }
        }
        if (this.exitStatus) {
          done();
          reject(new Error(`fixture ended (${JSON.stringify(this.exitStatus)}) before "${event}"${this.report()}`));
        }
      };
      const timer = setTimeout(() => {
        done();
        reject(new Error(`no "${event}" event within ${timeout} ms${this.report()}`));
      }, timeout);
      const done = () => {
        clearTimeout(timer);
        this.waiters.delete(waiter);
      };
      this.waiters.add(waiter);
      waiter();
    });
  }

  names(event) {
    return this.events.filter((e) => e.event === event).map((e) => e.payload);
  }

  loaded(label = 'main') {
    return this.waitFor('loaded', (p) => p.label === label);
  }

  async request(body, timeout) {
    const id = this.nextId++;
    this.proc.stdin.write(`${JSON.stringify({ id, ...body })}\n`);
    const result = await this.waitFor('result', (p) => p.id === id, { timeout });
    if (!result.ok) throw new Error(`request ${JSON.stringify(body)} failed: ${result.error}${this.report()}`);
    return result.value;
  }

  // Runs an async function body in a window's page and gives its JSON value.
  js(code, { label = 'main', timeout } = {}) {
    return this.request({ js: code, label }, timeout);
  }

  // Calls a command through the page's bridge: { ok, value } or { ok: false, error, type }.
  invoke(command, args, options) {
    return this.js(`return await fixture.call(${JSON.stringify(command)}, ${JSON.stringify(args)});`, options);
  }

  close(label = 'main') {
    return this.request({ op: 'close', label });
  }

  // Ends the program and everything it started; safe to call more than once.
  stop() {
    return this.end();
  }
}

// Runs a test body with a fresh home and makes sure every fixture it started ends.
export async function withHome(body) {
  const home = makeHome();
  const started = [];
  const start = (options) => {
    const fixture = Fixture.start(home, options);
    started.push(fixture);
    return fixture;
  };
  try {
    await body({ home, start });
  } finally {
    await Promise.all(started.map((f) => f.stop()));
    home.cleanup();
  }
}

export function run(program, args, { timeout = 20_000 } = {}) {
  return new Promise((resolve) => {
    execFile(program, args, { timeout }, (error, stdout, stderr) => {
      resolve({ code: error ? (error.code ?? 1) : 0, stdout, stderr });
    });
  });
}

// Presses a key (or keys, in order) in the window with exactly this title once it is shown, and
// repeats while `answered` has not settled (a key can be lost while the
// window is still being mapped). The key goes through XTEST to the focused
// window in a separate xdotool call: chained after a window search, xdotool
// would send the release to that window, which the press may already have
// closed, leaving the key held down (and repeating) in the X server.
export async function pressKeyIn(title, key, answered) {
  let settled = false;
  answered.then(() => { settled = true; }, () => { settled = true; });
  const pattern = `^${title.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`;
  for (let attempt = 0; attempt < 10 && !settled; attempt += 1) {
    const found = await run('xdotool', ['search', '--sync', '--onlyvisible', '--name', pattern,
      'windowfocus', '--sync']);
    if (found.code === 0 && !settled) await run('xdotool', ['key', '--clearmodifiers', ...[key].flat()]);
    await Promise.race([answered.catch(() => {}), new Promise((r) => setTimeout(r, 2000))]);
  }
  return answered;
}
