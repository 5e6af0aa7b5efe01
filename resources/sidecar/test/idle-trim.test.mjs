import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';
import { pathToFileURL } from 'node:url';
import { createIdleTrim, loadNativeTrim } from '../src/idle-trim.mjs';
import { SIDECAR_DIR, tempDir } from './helpers.mjs';

const MiB = 1024 * 1024;

/**
 * An idle trim over a resident size the test sets, counting what it runs;
 * `idle()` resolves at the next time the engine is found idle.
 */
function harness({ growthBytes = 10 * MiB } = {}) {
  /** @type {{ collected: number, shrunk: number, released: number, resident: number, held: number, order: string[], last?: import('../src/idle-trim.mjs').IdleReport }} */
  const seen = { collected: 0, shrunk: 0, released: 0, resident: 100 * MiB, held: 10 * MiB, order: /** @type {string[]} */ ([]) };
  /** @type {Array<(trimmed: boolean) => void>} */
  const waiting = [];
  const trim = createIdleTrim({
    delayMs: 5,
    growthBytes,
    usage: () => ({ rss: seen.resident, js: seen.held }),
    collect: () => {
      seen.collected++;
      seen.order.push('collect');
      seen.resident -= 20 * MiB;
      seen.held = 10 * MiB;
    },
    shrink: () => {
      seen.shrunk++;
      seen.order.push('shrink');
    },
    // The allocator gives back what the collection freed.
    release: () => {
      seen.released++;
      seen.order.push('release');
      seen.resident -= 10 * MiB;
      return true;
    },
    onIdle: (report) => {
      seen.last = report;
      waiting.shift()?.(report.trimmed);
    },
  });
  /** @returns {Promise<boolean>} */
  const idle = () => new Promise((resolve) => waiting.push(resolve));
  return { trim, seen, idle };
}

describe('memory given back when idle', () => {
  it('collects and shrinks once after a request that grew the memory, and not again while it stays level', async () => {
    const { trim, seen, idle } = harness();
    trim.begin();
    seen.resident += 40 * MiB;
    let next = idle();
    trim.end();
    assert.equal(await next, true);
    // The allocator's trim last, once the collection and the shrink have freed memory.
    assert.deepEqual(seen.order, ['collect', 'shrink', 'release']);
    assert.deepEqual(seen.last, { trimmed: true, before: 140 * MiB, after: 110 * MiB, released: true });

    // A small request later, from the level the trim left, does nothing.
    trim.begin();
    seen.resident += 2 * MiB;
    next = idle();
    trim.end();
    assert.equal(await next, false);
    assert.deepEqual([seen.collected, seen.shrunk, seen.released], [1, 1, 1]);
    assert.equal(seen.last?.released, false);
  });

  it('tries again after a trim that gave little back only once the memory grows further', async () => {
    const { trim, seen, idle } = harness();
    const request = async (/** @type {number} */ grow) => {
      trim.begin();
      seen.resident += grow;
      const next = idle();
      trim.end();
      return next;
    };
    // Work that leaves 40 MiB that a collection cannot free: the level stays high.
    assert.equal(await request(70 * MiB), true);
    assert.equal(seen.resident, 140 * MiB);
    // Still 40 MiB above the start, but nothing new: no second collection.
    assert.equal(await request(0), false);
    // A later burst from that level is trimmed again, down towards the start.
    assert.equal(await request(12 * MiB), true);
    assert.equal(seen.collected, 2);
    // So is garbage that the script holds while the resident size stays level
    // (freed memory reused for new buffers).
    assert.equal(seen.resident, 122 * MiB);
    seen.held += 30 * MiB;
    assert.equal(await request(0), true);
    assert.equal(seen.collected, 3);
  });

  it('leaves memory that grew less than the threshold alone', async () => {
    const { trim, seen, idle } = harness({ growthBytes: 64 * MiB });
    trim.begin();
    seen.resident += 40 * MiB;
    const next = idle();
    trim.end();
    assert.equal(await next, false);
    assert.equal(seen.collected, 0);
  });

  it('waits for the last open request to end', async () => {
    const { trim, seen, idle } = harness();
    trim.begin();
    trim.begin();
    seen.resident += 40 * MiB;
    let bothEnded = false;
    const next = idle().then((trimmed) => ({ trimmed, bothEnded }));
    trim.end();
    // One request still open: nothing may run in the meantime.
    await new Promise((resolve) => setTimeout(resolve, 30));
    bothEnded = true;
    trim.end();
    assert.deepEqual(await next, { trimmed: true, bothEnded: true });
    assert.equal(seen.collected, 1);
  });

  it('runs without a collector (node started without --expose-gc)', async () => {
    let shrunk = 0;
    let resident = 0;
    /** @type {(trimmed: boolean) => void} */
    let told = () => {};
    const trim = createIdleTrim({ collect: undefined, shrink: () => shrunk++, usage: () => ({ rss: resident, js: 0 }), delayMs: 1, growthBytes: 1, onIdle: (r) => told(r.trimmed) });
    resident = 5;
    const next = new Promise((resolve) => (told = resolve));
    trim.begin();
    trim.end();
    assert.equal(await next, true);
    assert.equal(shrunk, 1);
  });
});

/** The native memory trim laid out by `make build`. */
function builtAddon() {
  const file = process.env.VELMORANT_NATIVE_TRIM || path.resolve(SIDECAR_DIR, '../../build/app/resources/sidecar/native/memtrim.node');
  if (!existsSync(file)) throw new Error(`memtrim.node not found at ${file}: run "make build" first`);
  return file;
}

describe('the native memory trim', () => {
  it('is left out when it is missing and told when it cannot be loaded', () => {
    const tmp = tempDir();
    try {
      assert.deepEqual(loadNativeTrim(path.join(tmp.dir, 'memtrim.node')), {});
      const broken = path.join(tmp.dir, 'broken.node');
      writeFileSync(broken, 'not a shared object');
      const loaded = loadNativeTrim(broken);
      assert.equal(loaded.release, undefined);
      assert.match(loaded.problem ?? '', /broken\.node cannot be loaded: /);
    } finally {
      tmp.remove();
    }
  });

  it('gives the memory that freed buffers leave back to the system', () => {
    // In a node of its own with the laid-out engine's collector, loader and
    // default path: 160 MiB in 64 KiB buffers, one in 16 kept so that the
    // freed ones lie between live ones, where freeing alone gives nothing back.
    const laidOut = path.join(path.dirname(path.dirname(builtAddon())), 'src', 'idle-trim.mjs');
    const script = `
      const { exposedCollector, loadNativeTrim } = await import(${JSON.stringify(pathToFileURL(laidOut).href)});
      const { release, problem } = loadNativeTrim();
      const rss = () => process.memoryUsage().rss;
      let buffers = [];
      const kept = [];
      for (let i = 0; i < 2560; i++) {
        const b = Buffer.allocUnsafe(65536).fill(i & 0xff);
        buffers.push(b);
        if (i % 16 === 15) kept.push(b);
      }
      buffers = null;
      exposedCollector()();
      const before = rss();
      const released = release?.();
      console.log(JSON.stringify({ problem, released, before, after: rss(), kept: kept.length }));`;
    const out = JSON.parse(execFileSync(process.execPath, ['--expose-gc', '--input-type=module', '-e', script], { encoding: 'utf8' }));
    assert.equal(out.problem, undefined);
    assert.equal(out.released, true);
    const givenBack = (out.before - out.after) / MiB;
    assert.ok(givenBack > 100, `only ${givenBack.toFixed(1)} MiB given back (${(out.before / MiB).toFixed(0)} MiB before)`);
  });
});
