// Start-up of the whole program: time from launch to the engine's health
// answer ("sidecar sano") and to the loaded page, median of N cold starts
// (fresh data folder each time), and the memory (PSS, USS, RSS and the dirty
// part of USS) of the shell, its web processes and the engine once started,
// median of the runs per figure. PSS and USS depend on what other programs on
// the machine map of the same libraries; the dirty part does not.
//   bench/startup.sh [runs]
import { install, Running, cmdlineOf, sleep } from '../tests/app/harness.mjs';
import { memoryKiB, processTree } from './lib/proc-stats.mjs';

const runs = Number(process.argv[2] ?? 10);

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const healthy = [];
const loaded = [];
const memories = [];
for (let i = 0; i < runs; i++) {
  const inst = install();
  const start = performance.now();
  const run = new Running(inst);
  try {
    await run.waitFor(/^sidecar sano su /);
    healthy.push(performance.now() - start);
    await run.waitFor(/^test: pagina caricata$/);
    loaded.push(performance.now() - start);
    await sleep(1500); // let the page settle
    const zero = () => ({ pss: 0, uss: 0, rss: 0, dirty: 0 });
    const groups = { shell: zero(), web: zero(), engine: zero() };
    for (const pid of processTree(run.pid)) {
      const cmd = cmdlineOf(pid).join(' ');
      const kind = pid === run.pid ? 'shell' : cmd.includes('server.mjs') ? 'engine' : 'web';
      const m = memoryKiB(pid) ?? zero();
      for (const k of Object.keys(m)) groups[kind][k] += m[k];
    }
    memories.push(groups);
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
for (const k of ['pss', 'uss', 'rss', 'dirty']) {
  const each = (kind) => mb(median(memories.map((m) => m[kind][k])));
  const totals = memories.map((m) => total(m, k));
  console.log(
    `memory once started (${k.toUpperCase()}, median): shell ${each('shell')}, web processes ${each('web')}, engine ${each('engine')}, total ${mb(median(totals))} (runs ${totals.map((t) => (t / 1024).toFixed(0)).join(', ')})`,
  );
}
