// The large bench map for the benchmarks that run the program's own window:
// made once with the engine alone, then laid into each run's data folder.
import { copyFileSync, mkdirSync, readdirSync, rmSync } from 'node:fs';
import path from 'node:path';
import { startEngine, tempDir } from '../../tests/e2e/lib/harness.mjs';
import { createBenchMap } from '../plan-map.mjs';

/** @param {number} count */
export async function windowBenchMap(count) {
  const data = tempDir('velmorant-bench-');
  const engine = await startEngine(data.dir);
  let made;
  try {
    made = await createBenchMap(`http://127.0.0.1:${engine.port}/api`, count);
  } finally {
    await engine.stop();
  }
  const dbDir = path.join(data.dir, 'db');
  return {
    made,
    /** A fresh copy of the map's database in the program's data folder (a run may change the map). */
    layInto(dataDir) {
      const target = path.join(dataDir, 'db');
      rmSync(target, { recursive: true, force: true });
      mkdirSync(target, { recursive: true });
      for (const f of readdirSync(dbDir)) if (f.startsWith('velmorant.db')) copyFileSync(path.join(dbDir, f), path.join(target, f));
    },
    remove: () => data.remove(),
  };
}
