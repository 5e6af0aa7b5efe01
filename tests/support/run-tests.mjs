// Runs test files with `node --test`, each in a process group of its own and
// under a time limit, and makes sure nothing they started outlives them.
//
//   node tests/support/run-tests.mjs [options] file.test.mjs...
//     --name NAME          the suite's name in messages
//     --jobs N|auto        test files run at once (default 1; auto: cores - 1)
//     --file-timeout S     time limit of one file, seconds (default 900)
//     --suite-timeout S    time limit of the whole suite, seconds (default 2700)
//     --test-timeout MS    node --test-timeout; Node 20 applies it to each file as a
//                          whole, ending the file at once (the summary names the
//                          test still running)
//     --xvfb WxHxD         run under a private virtual display of that size
//     --dbus               with a private session bus (when dbus-daemon exists)
//     --test-NAME=VALUE    passed on to node (--test-name-pattern=..., --test-only)
//
// A file that hangs is killed at its limit, with the logs of the programs it
// started printed. Whatever a file leaves running (found by the marker
// variables of processes.mjs) is killed and fails the file; whatever is left
// when the suite ends fails the suite, loudly.
//
// The closing lines name every failing test with the first lines of its error
// and where it was thrown, so the tail of a long log tells what went wrong.
// With VELMORANT_TEST_SUMMARY_DIR set, a failing suite also writes them to
// NAME.txt there (make test repeats them at its very end).
import { spawn } from 'node:child_process';
import { appendFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { availableParallelism, tmpdir } from 'node:os';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { FAILURES_VAR } from './failure-reporter.mjs';
import { startBus as startBusOf, startDisplay as startDisplayOf } from './display.mjs';
import { FILE_VAR, LOGS_VAR, RUN_VAR, killGroup, reap, reapNow, waitGone } from './processes.mjs';

const REPORTER = fileURLToPath(new URL('./failure-reporter.mjs', import.meta.url));
const SUMMARY_DIR_VAR = 'VELMORANT_TEST_SUMMARY_DIR';

const options = {
  name: 'tests', jobs: 1, fileTimeout: 900, suiteTimeout: 2700, testTimeout: 0, xvfb: '', dbus: false, nodeArgs: [],
};
const files = [];
{
  const args = process.argv.slice(2);
  const value = (i) => {
    if (i >= args.length) usage(`${args[i - 1]} needs a value`);
    return args[i];
  };
  for (let i = 0; i < args.length; i++) {
    const a = args[i];
    if (a === '--name') options.name = value(++i);
    else if (a === '--jobs') {
      const n = value(++i);
      options.jobs = n === 'auto' ? Math.max(1, availableParallelism() - 1) : Math.max(1, Number(n) || 1);
    }
    else if (a === '--file-timeout') options.fileTimeout = Number(value(++i));
    else if (a === '--suite-timeout') options.suiteTimeout = Number(value(++i));
    else if (a === '--test-timeout') options.testTimeout = Number(value(++i));
    else if (a === '--xvfb') options.xvfb = value(++i);
    else if (a === '--dbus') options.dbus = true;
    else if (/^--test-[a-z-]+=/.test(a) || a === '--test-only') options.nodeArgs.push(a);
    else if (a.startsWith('--')) usage(`unknown option ${a}`);
    else files.push(a);
  }
  if (!files.length) usage('no test files');
}

function usage(message) {
  console.error(`run-tests: ${message}\nusage: run-tests.mjs [--name N] [--jobs N] [--file-timeout S] [--suite-timeout S] [--test-timeout MS] [--xvfb WxHxD] [--dbus] files...`);
  process.exit(2);
}

const say = (text) => process.stdout.write(`[${options.name}] ${text}\n`);
const runId = `${process.pid}-${Date.now().toString(36)}`;
const logRoot = mkdtempSync(join(tmpdir(), 'velmorant-test-logs-'));
const env = { ...process.env, [RUN_VAR]: runId };
delete env.WAYLAND_DISPLAY;
delete env.NODE_TEST_CONTEXT; // set when the runner itself runs inside a test
delete env[SUMMARY_DIR_VAR]; // a runner the tests start writes no summary of the outer run
const services = []; // Xvfb, dbus-daemon: { name, child }
const active = new Map(); // file -> child
const results = []; // { file, ok, why[], failures[], running }
let stopping = false;

async function startDisplay(screen) {
  await startDisplayOf(screen, env, (child) => services.push({ name: 'Xvfb', child }));
  say(`virtual display ${env.DISPLAY}`);
}

async function startBus() {
  await startBusOf(env, (child) => services.push({ name: 'dbus-daemon', child }));
}

async function stopServices() {
  for (const { child } of services.reverse()) {
    killGroup(child.pid, 'SIGTERM');
    if (!(await waitGone(child.pid, 5000))) killGroup(child.pid, 'SIGKILL');
  }
  // Helpers the bus started on demand (outside any test file) go with it.
  await reap(RUN_VAR, runId, { only: (p) => !p.env.some((e) => e.startsWith(`${FILE_VAR}=`)) });
}

function tail(file, lines = 80) {
  try {
    return readFileSync(file, 'utf8').split('\n').slice(-lines - 1).join('\n');
  } catch {
    return '';
  }
}

function printLogs(dir) {
  if (!existsSync(dir)) return;
  for (const name of readdirSync(dir).sort()) {
    process.stdout.write(`----- log ${name} (last lines) -----\n${tail(join(dir, name))}\n`);
  }
}

function describe(procs) {
  return procs.map((p) => `    ${p.pid} ${p.command.slice(0, 200)}`).join('\n');
}

async function runFile(file, index) {
  const tag = `${runId}.${index}`;
  const logs = join(logRoot, String(index));
  const failuresFile = join(logRoot, `${index}.failures.jsonl`);
  const args = ['--test', '--test-force-exit', '--test-reporter=spec', '--test-reporter-destination=stdout',
    `--test-reporter=${REPORTER}`, '--test-reporter-destination=stdout'];
  if (options.testTimeout) args.push(`--test-timeout=${options.testTimeout}`);
  args.push(...options.nodeArgs);
  const started = Date.now();
  const child = spawn(process.execPath, [...args, file], {
    env: { ...env, [FILE_VAR]: tag, [LOGS_VAR]: logs, [FAILURES_VAR]: failuresFile },
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  });
  active.set(file, child);
  const stream = options.jobs === 1;
  let output = '';
  const take = (chunk) => {
    if (stream) process.stdout.write(chunk);
    else output += chunk;
  };
  child.stdout.on('data', take);
  child.stderr.on('data', take);
  if (stream) say(`${file}`);

  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    killGroup(child.pid);
  }, options.fileTimeout * 1000);
  const status = await new Promise((resolve) => {
    child.on('error', (err) => resolve({ code: null, signal: String(err) }));
    child.on('exit', (code, signal) => resolve({ code, signal }));
  });
  clearTimeout(timer);
  // The file's own group first (its test process), then anything else its
  // tests started; a well-behaved file has ended them all already.
  killGroup(child.pid);
  const left = await reap(FILE_VAR, tag, { grace: 5000 });
  child.stdout.destroy();
  child.stderr.destroy();
  active.delete(file);

  const why = [];
  if (timedOut) why.push(stopping ? 'stopped at the suite time limit' : `timed out after ${options.fileTimeout} s`);
  else if (status.code !== 0) why.push(`failed (${status.code ?? status.signal})`);
  if (left.length) why.push(`left ${left.length} process(es) running, now killed:\n${describe(left)}`);
  const seconds = ((Date.now() - started) / 1000).toFixed(1);
  if (!stream) process.stdout.write(`${'='.repeat(8)} ${file} (${seconds} s)\n${output}`);
  else say(`${file}: ${seconds} s`);
  if (why.length) {
    say(`${file}: ${why.join('; ')}`);
    if (timedOut || left.length) printLogs(logs);
  }
  let running = '';
  if (timedOut) {
    try {
      running = readFileSync(`${failuresFile}.running`, 'utf8');
    } catch {
      // no test had started
    }
  }
  results.push({ file, ok: why.length === 0, why, failures: readFailures(failuresFile), running });
}

/** @returns {{ name: string, failureType: string | null, message: string, at: string | null, generatedMessage?: boolean, actual?: string, expected?: string }[]} */
function readFailures(file) {
  let text = '';
  try {
    text = readFileSync(file, 'utf8');
  } catch {
    return [];
  }
  return text.split('\n').flatMap((line) => {
    try {
      return line ? [JSON.parse(line)] : [];
    } catch {
      return []; // the last line of a file killed while writing it
    }
  });
}

const MAX_TESTS_SHOWN = 5;
const MAX_MESSAGE_LINES = 4;
const clip = (text, width = 160) => (text.length > width ? `${text.slice(0, width - 1)}…` : text);

/** The closing lines of a failed file: its failing tests, each with the first lines of its error. */
function failureLines(result) {
  const lines = [`FAILED ${result.file}: ${result.why.join('; ')}`];
  if (result.running) lines.push(`  still running: ${clip(result.running)}`);
  const here = (at) => (at ? relative(process.cwd(), at) || at : null);
  for (const f of result.failures.slice(0, MAX_TESTS_SHOWN)) {
    // A file that fails outside its tests is named by its path.
    const name = f.name.startsWith('/') ? here(f.name) : f.name;
    lines.push(`  ✖ ${clip(name)}${f.failureType && f.failureType !== 'testCodeFailure' ? ` (${f.failureType})` : ''}`);
    let message = f.message.split('\n').map((l) => l.trimEnd()).filter((l) => l.trim() !== '');
    // An assertion's own message goes on with a diff of the values shown below.
    if (f.generatedMessage) message = message.slice(0, 1);
    for (const line of message.slice(0, MAX_MESSAGE_LINES)) lines.push(`      ${clip(line)}`);
    if (message.length > MAX_MESSAGE_LINES) lines.push('      …');
    if (f.actual !== undefined) lines.push(`      actual:   ${clip(f.actual)}`, `      expected: ${clip(f.expected)}`);
    if (f.at) lines.push(`      at ${here(f.at)}`);
  }
  if (result.failures.length > MAX_TESTS_SHOWN) lines.push(`  … and ${result.failures.length - MAX_TESTS_SHOWN} more failing test(s)`);
  return lines;
}

async function stopAll(reason) {
  if (stopping) return;
  stopping = true;
  say(reason);
  for (const child of active.values()) killGroup(child.pid);
}

async function main() {
  const suiteTimer = setTimeout(() => stopAll(`the suite time limit (${options.suiteTimeout} s) is reached: stopping`),
    options.suiteTimeout * 1000);
  let setupError = null;
  try {
    if (options.xvfb) await startDisplay(options.xvfb);
    if (options.dbus) await startBus();
    const queue = files.map((file, index) => ({ file, index }));
    const worker = async () => {
      for (let next = queue.shift(); next && !stopping; next = queue.shift()) {
        await runFile(relative(process.cwd(), next.file) || next.file, next.index);
      }
    };
    await Promise.all(Array.from({ length: Math.min(options.jobs, files.length) }, worker));
  } catch (err) {
    setupError = err;
    say(`could not run the tests: ${err.message}`);
  }
  clearTimeout(suiteTimer);
  await stopServices();

  // Nothing started by this run may still be running.
  const left = await reap(RUN_VAR, runId, { grace: 3000 });
  const failed = results.filter((r) => !r.ok);
  const notRun = files.length - results.length;
  if (left.length) {
    process.stdout.write(`\n!!!!! [${options.name}] processes started by the tests were still running (now killed):\n${describe(left)}\n\n`);
  }
  rmSync(logRoot, { recursive: true, force: true });
  const summary = failed.flatMap(failureLines);
  if (setupError) summary.push(`could not run the tests: ${setupError.message}`);
  if (left.length) summary.push(`processes started by the tests were still running: ${left.length}`);
  if (notRun && !setupError) summary.push(`${notRun} file(s) not run`);
  const ok = !setupError && !failed.length && !left.length && !notRun;
  for (const line of summary) say(line);
  say(ok ? `all ${files.length} file(s) passed` : 'FAILED');
  const summaryDir = process.env[SUMMARY_DIR_VAR];
  if (!ok && summaryDir) {
    try {
      mkdirSync(summaryDir, { recursive: true });
      appendFileSync(join(summaryDir, `${options.name}.txt`), summary.map((line) => `[${options.name}] ${line}\n`).join(''));
    } catch (err) {
      say(`could not write the summary to ${summaryDir}: ${err.message}`);
    }
  }
  process.exitCode = ok ? 0 : 1;
}

const interrupt = (signal) => {
  stopAll(`${signal}: stopping`);
  for (const { child } of services) killGroup(child.pid);
  reapNow(RUN_VAR, runId);
  rmSync(logRoot, { recursive: true, force: true });
  process.exit(1);
};
process.on('SIGTERM', () => interrupt('SIGTERM'));
process.on('SIGINT', () => interrupt('SIGINT'));
process.on('SIGHUP', () => interrupt('SIGHUP'));

await main();
