import assert from 'node:assert/strict';
import { Readable } from 'node:stream';
import { describe, it } from 'node:test';
import { createGate, readBody } from '../src/http/body.mjs';

/**
 * A body of `total` bytes made on demand, counting what was pulled from it.
 * @param {number} total
 * @param {number} chunk
 */
function countingBody(total, chunk) {
  let produced = 0;
  const stream = new Readable({
    read() {
      if (produced >= total) {
        this.push(null);
        return;
      }
      const size = Math.min(chunk, total - produced);
      produced += size;
      this.push(Buffer.alloc(size, 0x20));
    },
  });
  return { stream, produced: () => produced };
}

/** Lets every pending stream event run. */
const settle = async () => {
  for (let i = 0; i < 50; i++) await new Promise((resolve) => setImmediate(resolve));
};

describe('request bodies', () => {
  it('stops reading a body as soon as it passes the cap, and reads a body within it whole', async () => {
    const cap = 1024 * 1024;
    const chunk = 64 * 1024;
    const big = countingBody(256 * 1024 * 1024, chunk);
    await assert.rejects(readBody(big.stream, cap), { code: 'PAYLOAD_TOO_LARGE', status: 413 });
    await settle();
    // Only what the stream had buffered beyond the cap was pulled, not the 256 MiB.
    assert.ok(big.produced() <= cap + 4 * chunk, `pulled ${big.produced()} bytes`);

    const fits = countingBody(cap, chunk);
    const whole = await readBody(fits.stream, cap);
    assert.equal(whole.length, cap);

    // A declared length over the cap is refused before anything is read.
    const declared = countingBody(cap + 1, chunk);
    await assert.rejects(readBody(declared.stream, cap, cap + 1), { code: 'PAYLOAD_TOO_LARGE' });
    await settle();
    assert.equal(declared.produced(), 0);
  });

  it('lets only a few bodies be read at once; the others wait their turn', async () => {
    const gate = createGate(2);
    const first = await gate.acquire();
    const second = await gate.acquire();
    let thirdIn = false;
    const third = gate.acquire().then((release) => {
      thirdIn = true;
      return release;
    });
    await settle();
    assert.equal(thirdIn, false);
    first();
    first(); // releasing twice frees one place only
    const releaseThird = await third;
    assert.equal(thirdIn, true);
    let fourthIn = false;
    const fourth = gate.acquire().then(() => (fourthIn = true));
    await settle();
    assert.equal(fourthIn, false);
    second();
    await fourth;
    releaseThird();
  });
});
