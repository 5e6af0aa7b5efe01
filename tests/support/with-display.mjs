// Runs a command under a private virtual display, started as the test runner
// starts its own (display.mjs), and ends the display with it: for the
// benchmarks and the package test.
//   node tests/support/with-display.mjs WxHxD command [arguments...]
import { spawn } from 'node:child_process';
import { startDisplay } from './display.mjs';
import { killGroup, waitGone } from './processes.mjs';

const [screen, command, ...args] = process.argv.slice(2);
if (!screen || !command) {
  console.error('usage: with-display.mjs WxHxD command [arguments...]');
  process.exit(2);
}
const env = { ...process.env };
delete env.WAYLAND_DISPLAY;
let display = null;
async function endDisplay() {
  if (!display) return;
  killGroup(display.pid, 'SIGTERM');
  if (!(await waitGone(display.pid, 5000))) killGroup(display.pid, 'SIGKILL');
  display = null;
}

try {
  await startDisplay(screen, env, (child) => {
    display = child;
  });
} catch (err) {
  console.error(`with-display: ${err.message}`);
  await endDisplay();
  process.exit(1);
}
const child = spawn(command, args, { env, stdio: 'inherit' });
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(signal, () => child.kill(signal));
const code = await new Promise((resolve) => {
  child.on('error', (err) => {
    console.error(`with-display: ${command}: ${err.message}`);
    resolve(1);
  });
  child.on('exit', (status, signal) => resolve(status ?? (signal ? 128 : 1)));
});
await endDisplay();
process.exit(code);
