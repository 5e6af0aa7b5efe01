// Assistant benchmark: what the engine adds to a streamed answer. An AI
// provider stand-in on the loopback streams the answer; the same stream is
// read once straight from it and once relayed by the engine.
// Prints figures; checks nothing.
//
//   node bench/assistant.mjs [--runs R] [--records N]
//
// Defaults: 30 runs for the first record, 20,000 records relayed.
// Aims: engine overhead to the first record < 20 ms; ≥ 5,000 records/s relayed.

import path from 'node:path';
import { startFakeAi } from '../resources/sidecar/test/ai-fakes.mjs';
import { startEngine, stopEngine, tempDir } from '../resources/sidecar/test/helpers.mjs';

const args = process.argv.slice(2);
/** @param {string} name @param {number} fallback */
const arg = (name, fallback) => {
  const i = args.indexOf(`--${name}`);
  return i === -1 ? fallback : Number(args[i + 1]);
};
const RUNS = arg('runs', 30);
const RECORDS = arg('records', 20_000);

/** @param {number[]} values */
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)] ?? NaN;

/**
 * Posts and reads a stream: the time to its first bytes and to its end, and
 * how many blank-line-ended records it held.
 * @param {string} url
 * @param {unknown} body
 */
async function read(url, body) {
  const start = performance.now();
  const res = await fetch(url, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
  if (!res.ok || !res.body) throw new Error(`HTTP ${res.status}: ${await res.text()}`);
  let first = 0;
  let firstAt = NaN;
  let records = 0;
  let tail = '';
  const decoder = new TextDecoder();
  for await (const chunk of res.body) {
    const text = tail + decoder.decode(chunk, { stream: true });
    if (!first) {
      first = 1;
      firstAt = performance.now();
    }
    const pieces = text.split('\n\n');
    tail = pieces.pop() ?? '';
    records += pieces.length;
  }
  return { firstMs: firstAt - start, totalMs: performance.now() - start, afterFirstMs: performance.now() - firstAt, records };
}

const tmp = tempDir();
const fake = await startFakeAi({ models: ['bench'] });
const engine = await startEngine(path.join(tmp.dir, 'velmorant.db'), { VELMORANT_AI_BASE_LMSTUDIO: fake.base });
try {
  const direct = `${fake.base}/v1/chat/completions`;
  const relayed = `http://127.0.0.1:${engine.port}/api/ai/qa`;
  const chat = { model: 'bench', stream: true, messages: [{ role: 'user', content: 'q' }] };
  const question = { provider: 'lmstudio', model: 'bench', question: 'q' };

  // Warm both paths.
  for (let i = 0; i < 3; i++) {
    await read(direct, chat);
    await read(relayed, question);
  }

  /** @type {number[]} */
  const directFirst = [];
  /** @type {number[]} */
  const relayedFirst = [];
  for (let i = 0; i < RUNS; i++) {
    fake.queue({ text: ['first', ' second'] });
    directFirst.push((await read(direct, chat)).firstMs);
    fake.queue({ text: ['first', ' second'] });
    relayedFirst.push((await read(relayed, question)).firstMs);
  }
  const overhead = median(relayedFirst) - median(directFirst);
  console.log(
    `first record: provider ${median(directFirst).toFixed(2)} ms, through the engine ${median(relayedFirst).toFixed(2)} ms, ` +
      `engine overhead ${overhead.toFixed(2)} ms (median of ${RUNS}; aim < 20 ms)`,
  );

  const pieces = Array.from({ length: RECORDS }, (_, i) => `w${i} `);
  fake.queue({ text: pieces });
  const straight = await read(direct, chat);
  fake.queue({ text: pieces });
  const through = await read(relayed, question);
  const rate = (/** @type {{ records: number, afterFirstMs: number }} */ r) => (r.records / r.afterFirstMs) * 1000;
  console.log(
    `relayed: ${through.records} records in ${through.afterFirstMs.toFixed(0)} ms after the first = ${Math.round(rate(through))} records/s ` +
      `(the provider alone: ${Math.round(rate(straight))} records/s; aim ≥ 5,000 records/s)`,
  );
} finally {
  await stopEngine(engine);
  await fake.close();
  tmp.remove();
}
