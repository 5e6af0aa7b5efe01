import assert from 'node:assert/strict';
import { Readable } from 'node:stream';
import { describe, it } from 'node:test';
import { createBudget, parseJsonBody, readBody } from '../src/http/body.mjs';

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

  it('reads a body of a declared length into one buffer, byte for byte, and refuses one longer than it said', async () => {
    const text = Buffer.from(`{"title":"${'é'.repeat(100_000)}"}`);
    const pieces = (/** @type {Buffer} */ bytes) => Readable.from([bytes.subarray(0, 7), bytes.subarray(7, 70_001), bytes.subarray(70_001)]);
    const read = await readBody(pieces(text), 1024 * 1024, text.length);
    assert.ok(read.equals(text));
    assert.deepEqual(parseJsonBody(read), { title: 'é'.repeat(100_000) });
    await assert.rejects(readBody(pieces(text), 1024 * 1024, text.length - 1), { code: 'PAYLOAD_TOO_LARGE' });
  });

  it('reads large bodies within a budget of bytes, in the order they came, one alone when it is larger', async () => {
    const budget = createBudget(10);
    /** @type {string[]} */
    const started = [];
    /** @param {string} name @param {number} bytes */
    const ask = (name, bytes) =>
      budget.acquire(bytes).then((release) => {
        started.push(name);
        return release;
      });
    const a = ask('a', 6);
    const b = ask('b', 4);
    const c = ask('c', 3); // waits: 6 + 4 + 3 > 10
    const d = ask('d', 1); // waits behind c, though it would fit
    await settle();
    assert.deepEqual(started, ['a', 'b']);
    const releaseA = await a;
    releaseA();
    releaseA(); // giving back twice gives back once
    await settle();
    assert.deepEqual(started, ['a', 'b', 'c', 'd']);
    const huge = ask('huge', 50); // larger than the budget: waits until it is alone
    await settle();
    assert.deepEqual(started, ['a', 'b', 'c', 'd']);
    for (const release of await Promise.all([b, c, d])) release();
    (await huge)();
    assert.deepEqual(started, ['a', 'b', 'c', 'd', 'huge']);
  });
});

describe('JSON depth', () => {
  const nested = (/** @type {number} */ depth) => `${'['.repeat(depth)}${']'.repeat(depth)}`;
  // Brackets inside strings never count, whatever escapes come before the closing quote.
  it('counts only the brackets outside strings', () => {
    const cases = [
      ['brackets in a string', `{"a":"${'['.repeat(500)}"}`, 'ok'],
      ['escaped quote, then brackets in the same string', `{"a":"\\"${'{'.repeat(500)}"}`, 'ok'],
      ['escaped backslash ends the string', `{"a":"x\\\\","b":${nested(150)}}`, 'JSON_TOO_DEEP'],
      ['deep after a long text', `{"t":"${'a'.repeat(5000)}","n":${nested(101)}}`, 'JSON_TOO_DEEP'],
      ['100 levels after a string with brackets', `["${']'.repeat(300)}",${nested(99)}]`, 'ok'],
    ];
    for (const [what, text, expected] of cases) {
      /** @type {string} */
      let got = 'ok';
      try {
        parseJsonBody(Buffer.from(text));
      } catch (err) {
        got = /** @type {any} */ (err).code;
      }
      assert.equal(got, expected, what);
    }
  });
});
