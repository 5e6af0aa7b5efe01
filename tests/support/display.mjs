// A private virtual display (Xvfb) and session bus for a run of tests or
// benchmarks. Each is started in a process group of its own; the caller ends
// it with killGroup(child.pid).
import { spawn, spawnSync } from 'node:child_process';

// Reads the first line a service writes on the given stream.
export function firstLine(stream, what, timeout = 30_000) {
  return new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`${what} did not start within ${timeout / 1000} s`)), timeout);
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => {
      text += chunk;
      const nl = text.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(timer);
        resolve(text.slice(0, nl).trim());
      }
    });
    stream.on('end', () => {
      clearTimeout(timer);
      reject(new Error(`${what} ended before it started`));
    });
  });
}

function startService(command, args, env, stdio, started) {
  const child = spawn(command, args, { env, stdio, detached: true });
  child.on('error', () => {});
  started(child);
  return child;
}

// Starts Xvfb with a screen of WxHxD and sets env.DISPLAY. -displayfd: the
// server takes the first free display number itself, so parallel runs on one
// machine cannot pick the same one. `started` gets the child at once, so that
// it is ended even when the start fails.
export async function startDisplay(screen, env, started = () => {}) {
  const child = startService('Xvfb', ['-displayfd', '3', '-screen', '0', screen, '-nolisten', 'tcp', '-noreset'], env,
    ['ignore', 'ignore', 'pipe', 'pipe'], started);
  let errors = '';
  child.stderr.setEncoding('utf8').on('data', (c) => { errors += c; });
  try {
    const number = await firstLine(child.stdio[3], 'Xvfb');
    env.DISPLAY = `:${number}`;
  } catch (err) {
    throw new Error(`${err.message}\n${errors}`);
  }
  return child;
}

// Starts a session bus (when dbus-daemon exists) and sets
// env.DBUS_SESSION_BUS_ADDRESS.
export async function startBus(env, started = () => {}) {
  if (spawnSync('sh', ['-c', 'command -v dbus-daemon']).status !== 0) return null;
  const child = startService('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1'], env,
    ['ignore', 'pipe', 'ignore'], started);
  env.DBUS_SESSION_BUS_ADDRESS = await firstLine(child.stdout, 'dbus-daemon');
  return child;
}
