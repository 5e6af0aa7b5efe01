// The closing lines of `make test`: why each failed suite failed, kept short
// so that the tail of a long log still shows it.
//
//   node tests/support/failure-summary.mjs DIR suite...
//
// DIR/SUITE/ holds the summaries run-tests.mjs wrote for a suite (its failing
// tests with the first lines of their errors); a suite without one (ctest,
// vitest, shell scripts) is shown by the failed checks and the last lines of
// DIR/SUITE.log.
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

const MAX_LINES = 40;
const TAIL_LINES = 8;
const FAILING_LINES = 6;
// A failed check as TAP, ctest and vitest print it.
const FAILING_LINE = /^\s*not ok\b|\(Failed\)|\*\*\*Failed|^\s*(FAIL|×)\s/;

/** @param {string} line */
const clip = (line) => `  ${line.length > 200 ? `${line.slice(0, 199)}…` : line}`;

/**
 * @param {string} dir
 * @param {string[]} suites
 * @param {number} [max]
 * @returns {string[]}
 */
function failureSummary(dir, suites, max = MAX_LINES) {
  /** @type {string[][]} */
  const blocks = [];
  for (const suite of suites) {
    const own = join(dir, suite);
    const written = existsSync(own) ? readdirSync(own).filter((f) => f.endsWith('.txt')).sort() : [];
    if (written.length) {
      blocks.push(written.flatMap((f) => readFileSync(join(own, f), 'utf8').split('\n').filter((l) => l.trim() !== '')));
      continue;
    }
    const log = join(dir, `${suite}.log`);
    if (!existsSync(log)) continue;
    const all = readFileSync(log, 'utf8').split('\n').filter((l) => l.trim() !== '');
    const tail = all.slice(-TAIL_LINES);
    // A failing check early in a long log would not reach its last lines.
    const failing = all.slice(0, -TAIL_LINES).filter((l) => FAILING_LINE.test(l)).slice(0, FAILING_LINES);
    blocks.push([
      ...(failing.length ? [`[${suite}] its failing lines:`, ...failing.map(clip)] : []),
      `[${suite}] its last lines:`,
      ...tail.map(clip),
    ]);
  }
  // Each failed suite gets its share, so that one long list leaves room for the others.
  const share = Math.max(4, Math.floor(max / Math.max(1, blocks.length)));
  return blocks.flatMap((block) =>
    block.length <= share ? block : [...block.slice(0, share - 1), `  … ${block.length - share + 1} more line(s) in the suite's closing lines above`],
  );
}

const [dir, ...suites] = process.argv.slice(2);
if (!dir) {
  console.error('usage: failure-summary.mjs DIR suite...');
  process.exit(2);
}
const lines = failureSummary(dir, suites);
if (lines.length) process.stdout.write(`=== why the suites failed\n${lines.join('\n')}\n`);
