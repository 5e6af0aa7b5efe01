import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { createIdleTrim } from '../src/idle-trim.mjs';

const MiB = 1024 * 1024;

/**
 * An idle trim over a resident size the test sets, counting what it runs;
 * `idle()` resolves at the next time the engine is found idle.
 */
function harness({ growthBytes = 10 * MiB } = {}) {
  const seen = { collected: 0, shrunk: 0, resident: 100 * MiB, held: 10 * MiB };
  /** @type {Array<(trimmed: boolean) => void>} */
  const waiting = [];
  const trim = createIdleTrim({
    delayMs: 5,
    growthBytes,
    usage: () => ({ rss: seen.resident, js: seen.held }),
    collect: () => {
      seen.collected++;
      seen.resident -= 30 * MiB;
      seen.held = 10 * MiB;
    },
    shrink: () => seen.shrunk++,
    onIdle: ({ trimmed }) => waiting.shift()?.(trimmed),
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
    assert.deepEqual([seen.collected, seen.shrunk], [1, 1]);

    // A small request later, from the level the trim left, does nothing.
    trim.begin();
    seen.resident += 2 * MiB;
    next = idle();
    trim.end();
    assert.equal(await next, false);
    assert.deepEqual([seen.collected, seen.shrunk], [1, 1]);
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
