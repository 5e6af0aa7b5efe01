// Start-up of the whole program: time from launch to the engine's health
// answer ("sidecar sano") and to the loaded page, median of N cold starts
// (fresh data folder each time), and the memory (PSS, USS, RSS and the dirty
// part of USS) of the shell, its web processes and the engine once started,
// median of the runs per figure. PSS and USS depend on what other programs on
// the machine map of the same libraries; the dirty part does not, nor does
// ALONE, the PSS as if the program ran alone (read as a privileged user only).
// Memory is read twice: shortly after the page loaded, while the Home sky's
// entrance still plays, and once the sky has come to rest (skipped in the
// quick mode the test run uses to check that the benchmark still works).
//   bench/startup.sh [runs] [quick]
import { install, Running, cmdlineOf, sleep } from '../tests/app/harness.mjs';
import { aloneKiB, memoryKiB, processTree } from './lib/proc-stats.mjs';

const runs = Number(process.argv[2] ?? 10);
const quick = process.argv[3] === 'quick';

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// Answers once the Home sky holds still and the page has drawn that.
const SKY_AT_REST = `
  const sky = () => document.querySelector('[data-testid="home-sky"]');
  while (sky()?.dataset.motion !== 'still') await new Promise((r) => setTimeout(r, 100));
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  return 'still';`;

/** Memory of the shell, its web processes and the engine, in KiB. */
function memoryOf(run) {
  const zero = () => ({ pss: 0, uss: 0, rss: 0, dirty: 0, alone: 0 });
  const groups = { shell: zero(), web: zero(), engine: zero() };
  const pids = processTree(run.pid);
  const alone = aloneKiB(pids);
  for (const pid of pids) {
    const cmd = cmdlineOf(pid).join(' ');
    const kind = pid === run.pid ? 'shell' : cmd.includes('server.mjs') ? 'engine' : 'web';
    const m = memoryKiB(pid);
    if (!m) continue;
    for (const k of Object.keys(m)) groups[kind][k] += m[k];
    groups[kind].alone += alone?.[pid] ?? 0;
  }
  groups.hasAlone = alone !== null;
  return groups;
}

/**
 * Memory once the web processes' dirty part has held within 1 MB for 3 s
 * (bounded at 20 s): the web process lets go of the layers it drew the motion
 * in some seconds after the motion stopped.
 */
async function memoryOnceSteady(run) {
  let last = memoryOf(run);
  let since = performance.now();
  for (const end = performance.now() + 20_000; performance.now() < end && performance.now() - since < 3000; ) {
    await sleep(500);
    const now = memoryOf(run);
    if (Math.abs(now.web.dirty - last.web.dirty) > 1024) since = performance.now();
    last = now;
  }
  return last;
}

const healthy = [];
const loaded = [];
const memories = [];
const atRest = [];
for (let i = 0; i < runs; i++) {
  const inst = install();
  const start = performance.now();
  const run = new Running(inst, quick ? {} : { env: { VELMORANT_TEST_PAGE_SCRIPT: SKY_AT_REST } });
  try {
    await run.waitFor(/^sidecar sano su /);
    healthy.push(performance.now() - start);
    await run.waitFor(/^test: pagina caricata$/);
    loaded.push(performance.now() - start);
    await sleep(1500); // let the page settle
    memories.push(memoryOf(run));
    if (quick) continue;
    await run.waitFor(/^test: risultato "still"$/);
    atRest.push(await memoryOnceSteady(run));
  } finally {
    run.proc.kill('SIGTERM');
    await run.waitExit().catch(() => {});
    await run.stop();
    await inst.cleanup();
  }
}

const ms = (x) => `${x.toFixed(0)} ms`;
const mb = (kib) => `${(kib / 1024).toFixed(1)} MB`;
console.log(`start-up over ${runs} cold starts`);
console.log(`  to "sidecar sano":  median ${ms(median(healthy))} (min ${ms(Math.min(...healthy))}, max ${ms(Math.max(...healthy))})`);
console.log(`  to the page loaded: median ${ms(median(loaded))} (min ${ms(Math.min(...loaded))}, max ${ms(Math.max(...loaded))})`);
const total = (m, k) => m.shell[k] + m.web[k] + m.engine[k];
for (const [when, readings] of [['once started', memories], ...(quick ? [] : [['once the Home sky is still', atRest]])]) {
  const kinds = readings.every((m) => m.hasAlone) ? ['alone', 'pss', 'uss', 'rss', 'dirty'] : ['pss', 'uss', 'rss', 'dirty'];
  for (const k of kinds) {
    const each = (kind) => mb(median(readings.map((m) => m[kind][k])));
    const totals = readings.map((m) => total(m, k));
    console.log(
      `memory ${when} (${k.toUpperCase()}, median): shell ${each('shell')}, web processes ${each('web')}, engine ${each('engine')}, total ${mb(median(totals))} (runs ${totals.map((t) => (t / 1024).toFixed(0)).join(', ')})`,
    );
  }
}
