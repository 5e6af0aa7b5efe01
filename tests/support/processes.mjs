// Keeps track of what the tests start. Every process a test starts carries a
// few marker variables in its environment, which its own children (the
// engine, the web view's helpers, the browser's renderers) inherit:
//   VELMORANT_TEST_SESSION  one `make test` (set by the Makefile)
//   VELMORANT_TEST_RUN      one run of a suite (set by run-tests.mjs)
//   VELMORANT_TEST_FILE     one test file of that run (set by run-tests.mjs)
//   VELMORANT_TEST_OWNER    one program started by a test (set by the harnesses)
// so whatever is left once its owner is done can be found and ended, however
// it was started and whichever process group it moved to.
import { appendFileSync, mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

export const SESSION_VAR = 'VELMORANT_TEST_SESSION';
export const RUN_VAR = 'VELMORANT_TEST_RUN';
export const FILE_VAR = 'VELMORANT_TEST_FILE';
export const OWNER_VAR = 'VELMORANT_TEST_OWNER';
export const LOGS_VAR = 'VELMORANT_TEST_LOGS';

let owners = 0;

// A fresh owner marker for one started program, as environment entries.
export function ownerEnv(label = 'proc') {
  owners += 1;
  const scope = process.env[FILE_VAR] ?? `${process.pid}`;
  return { [OWNER_VAR]: `${scope}:${label}-${owners}-${process.pid}` };
}

// The session, run and file markers of this test process, for children
// started with a minimal environment of their own.
export function markerEnv() {
  const env = {};
  for (const name of [SESSION_VAR, RUN_VAR, FILE_VAR]) if (process.env[name]) env[name] = process.env[name];
  return env;
}

function environOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0');
  } catch {
    return null; // gone, or not ours to read
  }
}

function statOf(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const close = text.lastIndexOf(')');
    const fields = text.slice(close + 2).split(' ');
    return { state: fields[0], ppid: Number(fields[1]) };
  } catch {
    return null;
  }
}

export function commandOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean).join(' ');
  } catch {
    return '';
  }
}

// Living processes (not zombies, not this one) whose environment holds
// name=value exactly.
export function marked(name, value) {
  const entry = `${name}=${value}`;
  const found = [];
  for (const dir of readdirSync('/proc')) {
    if (!/^\d+$/.test(dir)) continue;
    const pid = Number(dir);
    if (pid === process.pid) continue;
    const env = environOf(pid);
    if (!env || !env.includes(entry)) continue;
    const stat = statOf(pid);
    if (!stat || stat.state === 'Z' || stat.state === 'X') continue;
    found.push({ pid, command: commandOf(pid), env });
  }
  return found;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function alive(pid) {
  const stat = statOf(pid);
  return stat !== null && stat.state !== 'Z' && stat.state !== 'X';
}

// Waits until the process is gone (or a zombie); false if it still runs after
// the timeout.
export async function waitGone(pid, timeout = 10_000) {
  const end = Date.now() + timeout;
  while (alive(pid)) {
    if (Date.now() > end) return false;
    await sleep(50);
  }
  return true;
}

function kill(pid, signal) {
  try {
    process.kill(pid, signal);
  } catch {
    // already gone
  }
}

// Kills a process group at once (the leader's id names the group).
export function killGroup(pgid, signal = 'SIGKILL') {
  kill(-pgid, signal);
}

// Ends every process marked name=value (and passing `only`): they get
// `grace` ms to end by themselves, then SIGKILL. Returns those that had to be
// killed.
export async function reap(name, value, { grace = 0, timeout = 10_000, only = () => true } = {}) {
  const end = Date.now() + grace;
  const find = () => marked(name, value).filter(only);
  let left = find();
  while (left.length && Date.now() < end) {
    await sleep(100);
    left = find();
  }
  for (const p of left) kill(p.pid, 'SIGKILL');
  const stop = Date.now() + timeout;
  while (find().length && Date.now() < stop) await sleep(50);
  return left;
}

// The same, synchronously and without waiting: for process exit handlers.
export function reapNow(name, value) {
  for (const p of marked(name, value)) kill(p.pid, 'SIGKILL');
}

// Programs started in a process group of their own (spawn's `detached`) with
// an ownerEnv() marker; whatever of them still runs when this process ends is
// killed then.
const programs = new Set();
let exitHook = false;

// Returns stop(): it ends the program's group, waits for the program's
// `exited` promise, ends anything marked as its own that left the group and
// closes the pipes to it. Safe to call more than once.
export function ownProgram(child, owner, exited) {
  const value = owner[OWNER_VAR];
  const killNow = () => {
    killGroup(child.pid);
    reapNow(OWNER_VAR, value);
  };
  programs.add(killNow);
  if (!exitHook) {
    exitHook = true;
    process.on('exit', () => {
      for (const kill of programs) kill();
    });
  }
  let stopped;
  return () => {
    stopped ??= (async () => {
      killGroup(child.pid);
      await exited;
      killGroup(child.pid);
      await reap(OWNER_VAR, value);
      for (const stream of [child.stdin, child.stdout, child.stderr]) stream?.destroy();
      programs.delete(killNow);
    })();
    return stopped;
  };
}

// A log file for one started program, in the folder the runner prints from
// when a test file hangs; a no-op outside the runner.
export function logSink(label) {
  const dir = process.env[LOGS_VAR];
  if (!dir) return () => {};
  mkdirSync(dir, { recursive: true });
  owners += 1;
  const file = join(dir, `${label}-${process.pid}-${owners}.log`);
  return (line) => {
    try {
      appendFileSync(file, `${line}\n`);
    } catch {
      // the log is a help for failure reports only
    }
  };
}
