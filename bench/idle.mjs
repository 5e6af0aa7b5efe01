// Idle cost of the whole program: the test build runs under a virtual display
// with private user folders; a script inside the page visits each page, lets
// it settle and then keeps still for a measuring window, noting when each
// window began and ended. Meanwhile this side samples /proc/<pid>/stat of the
// program's own processes (the shell, its web processes, the engine) and
// their memory (/proc/<pid>/smaps_rollup). It prints, per page, the share of
// one core each group used over its window, and the memory at start.
//   bench/idle.sh [full|small]
import { execFileSync } from 'node:child_process';
import { loadavg } from 'node:os';
import { install, Running, cmdlineOf } from '../tests/app/harness.mjs';
import { cpuTicks, memoryKiB, processTree } from './lib/proc-stats.mjs';

const mode = process.argv[2] ?? 'full';
if (!['full', 'small'].includes(mode)) throw new Error(`unknown mode "${mode}" (full or small)`);
// The settling time outlasts the home page's ambient motion, which stops
// after a few seconds without input, and the web process's own clean-up
// after a page switch.
const SETTLE_MS = mode === 'full' ? 30_000 : 8_000;
// A window of a few seconds holds only a handful of clock ticks: long enough
// that one stray tick moves the figure by a tenth of a per cent at most.
const WINDOW_MS = mode === 'full' ? 20_000 : 2_000;
const SAMPLE_MS = 200;
const TICKS = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;

// The pages, in the order visited: what to press to reach each one (nothing
// for the first) and what shows it has come.
const PAGES = [
  ['home', null, '[data-testid="home-cta-maps"]'],
  ['maps', '[data-testid="nav-maps"]', '[data-testid^="map-card-"]'],
  ['map editor', '[data-testid^="map-card-"] [data-testid="open-map-btn"]', '[data-testid="plan-canvas"] canvas'],
  ['cosmo', '[data-testid="cosmo-toggle"]', '[data-testid="cosmo-canvas"] canvas'],
  ['document', '[data-testid="document-toggle"]', '[data-testid="document-toggle"][aria-pressed="true"]'],
  ['settings', '[data-testid="nav-settings"]', '[data-testid="nav-settings"][aria-current="page"]'],
  ['sync', '[data-testid="nav-sync"]', '[data-testid="nav-sync"][aria-current="page"]'],
  ['home again', '[data-testid="nav-home"]', '[data-testid="home-cta-maps"]'],
];

// Runs inside the page (an async function body): visits the pages and
// returns, for each one, its measuring window and what it saw there.
const PAGE_SCRIPT = `
  const SETTLE = ${SETTLE_MS}, WINDOW = ${WINDOW_MS};
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  const q = (sel) => document.querySelector(sel);
  const until = async (sel) => {
    for (let i = 0; i < 300; i++) { const x = q(sel); if (x) return x; await wait(100); }
    throw new Error('not found: ' + sel);
  };
  const running = () => document.getAnimations ? document.getAnimations().filter((a) => a.playState === 'running').length : -1;
  const pages = [];
  await until('[data-testid="home-page"]');
  q('[data-testid="telemetry-consent-no"]')?.click();
  for (const [name, press, shown] of ${JSON.stringify(PAGES)}) {
    if (press) (await until(press)).click();
    await until(shown);
    await wait(SETTLE);
    const start = Date.now();
    const before = running();
    await wait(WINDOW);
    pages.push({ name, start, end: Date.now(), animations: Math.max(before, running()) });
  }
  return pages;`;

function describe(pid, shell) {
  if (pid === shell) return { group: 'shell', name: 'velmorant' };
  let cmd = [];
  try {
    cmd = cmdlineOf(pid);
  } catch {
    /* gone */
  }
  if (cmd.some((a) => a.endsWith('server.mjs'))) return { group: 'engine', name: 'engine (node)' };
  const name = (cmd[0] ?? '?').split('/').pop();
  return { group: 'web', name };
}

const GROUPS = ['shell', 'web', 'engine'];
const load = () => loadavg().map((x) => x.toFixed(2)).join(', ');
const loadBefore = load();
const inst = install();
const run = new Running(inst, { env: { VELMORANT_TEST_PAGE_SCRIPT: PAGE_SCRIPT } });
const samples = []; // { t, ticks: Map<pid, ticks> }
const snapshots = []; // { t, procs: [{ pid, name, group, rss, pss, uss }] }
const kinds = new Map(); // pid -> { group, name }
let sampler;
let result;
try {
  await run.waitFor(/^test: pagina caricata$/, 90_000);
  let n = 0;
  const sample = () => {
    const t = Date.now();
    const ticks = new Map();
    const procs = [];
    for (const pid of processTree(run.pid)) {
      if (!kinds.has(pid)) kinds.set(pid, describe(pid, run.pid));
      const c = cpuTicks(pid);
      if (c !== null) ticks.set(pid, c);
      if (n % 10 === 0) {
        const m = memoryKiB(pid);
        if (m) procs.push({ pid, ...kinds.get(pid), ...m });
      }
    }
    samples.push({ t, ticks });
    if (n % 10 === 0) snapshots.push({ t, procs });
    n++;
  };
  sample();
  sampler = setInterval(sample, SAMPLE_MS);
  const [, json] = await run.waitFor(/^test: (?:risultato|errore) (.*)$/, PAGES.length * (SETTLE_MS + WINDOW_MS) + 120_000);
  result = JSON.parse(json);
  if (!Array.isArray(result)) throw new Error(`the page script failed: ${json}`);
  sample();
} finally {
  clearInterval(sampler);
  // A normal close first, then whatever is left of the program's process group.
  run.proc.kill('SIGTERM');
  await run.waitExit().catch(() => {});
  await run.stop();
  await inst.cleanup();
}

// The last sample at or before a moment, and the first at or after it.
const before = (t) => samples.filter((s) => s.t <= t).at(-1) ?? samples[0];
const after = (t) => samples.find((s) => s.t >= t) ?? samples.at(-1);
const nearest = (t) => snapshots.reduce((a, b) => (Math.abs(b.t - t) < Math.abs(a.t - t) ? b : a));

const pct = (x) => `${x.toFixed(1).padStart(5)} %`;
const mb = (kib) => `${(kib / 1024).toFixed(1).padStart(6)} MB`;

console.log(`idle cost per page (${mode}: settled ${SETTLE_MS / 1000} s, measured over ${WINDOW_MS / 1000} s)`);
console.log('this program\'s processes only; other programs on the machine may still slow it down');
console.log(`machine load (1, 5, 15 min): ${loadBefore} before, ${load()} after`);
if (mode === 'small') console.log('a small run only shows that the benchmark works: its pages have not fully settled');
console.log(`  ${'page'.padEnd(12)} ${GROUPS.map((g) => g.padStart(7)).join(' ')}   total  running animations  memory (PSS total)`);
for (const page of result) {
  // The window grows to the nearest samples on both sides: a slight overestimate.
  const a = before(page.start);
  const b = after(page.end);
  const seconds = (b.t - a.t) / 1000;
  const share = Object.fromEntries(GROUPS.map((g) => [g, 0]));
  for (const [pid, end] of b.ticks) share[kinds.get(pid).group] += end - (a.ticks.get(pid) ?? 0);
  for (const g of GROUPS) share[g] = (100 * share[g]) / TICKS / seconds;
  const total = GROUPS.reduce((s, g) => s + share[g], 0);
  const pss = nearest(page.end).procs.reduce((s, p) => s + p.pss, 0);
  console.log(
    `  ${page.name.padEnd(12)} ${GROUPS.map((g) => pct(share[g]).padStart(7)).join(' ')} ${pct(total)}  ${String(page.animations).padStart(18)}  ${mb(pss)}`,
  );
}

const home = result[0];
const start = nearest(home.end);
console.log(`memory at start (home page settled, ${((start.t - samples[0].t) / 1000).toFixed(0)} s after the page loaded)`);
const COLUMNS = ['pss', 'uss', 'rss', 'dirty'];
console.log(`  ${'process'.padEnd(26)} ${['PSS', 'USS', 'RSS', 'written'].map((c) => c.padStart(9)).join(' ')}`);
const sum = Object.fromEntries(COLUMNS.map((k) => [k, 0]));
for (const p of [...start.procs].sort((x, y) => GROUPS.indexOf(x.group) - GROUPS.indexOf(y.group))) {
  console.log(`  ${`${p.name} (${p.group})`.padEnd(26)} ${COLUMNS.map((k) => mb(p[k])).join(' ')}`);
  for (const k of COLUMNS) sum[k] += p[k];
}
console.log(`  ${'total'.padEnd(26)} ${COLUMNS.map((k) => mb(sum[k])).join(' ')}`);
