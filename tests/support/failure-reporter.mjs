// A node --test reporter that notes each failing test, one JSON line each, in
// the file named by VELMORANT_TEST_FAILURES: its name with its suites, the
// kind of failure, the error's message and where it was thrown. run-tests.mjs
// reads them back for its closing summary.
//
// The lines are written at once (not through a reporter destination), so a
// run ended by --test-force-exit or killed at its time limit keeps them; the
// test running at the moment is kept in the same name with ".running" added.
import { appendFileSync, writeFileSync } from 'node:fs';
import { inspect, stripVTControlCharacters } from 'node:util';

export const FAILURES_VAR = 'VELMORANT_TEST_FAILURES';

/**
 * Where an error was thrown: the first frame of its stack in a file of the
 * tests' own (not node's internals, not a package).
 * @param {string | undefined} stack
 */
function throwSite(stack) {
  for (const line of (stack ?? '').split('\n')) {
    const m = /^\s+at (?:.*\()?(file:\/\/[^)\s]+|\/[^)\s]+):(\d+):(\d+)\)?$/.exec(line);
    if (m && !m[1].includes('/node_modules/')) return `${m[1].replace(/^file:\/\//, '')}:${m[2]}:${m[3]}`;
  }
  return null;
}

/** @param {AsyncIterable<{ type: string, data: any }>} source */
export default async function* failureReporter(source) {
  const target = process.env[FAILURES_VAR];
  /** @type {string[]} */
  const names = [];
  // The start of what the file wrote on its error output: a file that fails
  // outside any test (at its import, say) is only "test failed" otherwise.
  let stderr = '';
  // The tests started and not yet done, by nesting: node --test applies its
  // --test-timeout to a whole file, and a file ended at its limit reports only
  // itself, not the test that was still running.
  /** @type {string[]} */
  const running = [];
  for await (const { type, data } of source) {
    if (type === 'test:start') names[data.nesting] = data.name;
    if (type === 'test:dequeue') {
      running[data.nesting] = data.name;
      running.length = data.nesting + 1;
    }
    if (type === 'test:complete' && running[data.nesting] === data.name) running.length = data.nesting;
    // Kept up to date beside the failures, for a file the runner ends at its own limit.
    if ((type === 'test:dequeue' || type === 'test:complete') && target) note(`${target}.running`, running.filter((name) => name !== data.file).join(' > '));
    if (type === 'test:stderr' && stderr.length < 8000) stderr += data.message;
    if (type !== 'test:fail' || !target) continue;
    const error = data.details?.error;
    // A suite fails when one of its tests does: that test is reported already.
    if (error?.failureType === 'subtestsFailed') continue;
    // The test's own error comes wrapped: its cause is what the test threw.
    const cause = error?.cause && typeof error.cause === 'object' && error.cause.message !== undefined ? error.cause : error;
    let message = String(cause?.message ?? error ?? '');
    let at = throwSite(cause?.stack);
    const wholeFile = data.nesting === 0 && data.name === data.file;
    const unfinished = running.filter((name) => name !== data.file);
    if (wholeFile && error?.failureType === 'testTimeoutFailure' && unfinished.length) {
      message += `\nstill running: ${unfinished.join(' > ')}`;
    }
    if (wholeFile && message === 'test failed' && stderr) {
      const lines = stderr.split('\n');
      const thrown = lines.findIndex((line) => /^[\w.]*(Error|Exception)\b/.test(line));
      const rest = lines.slice(Math.max(0, thrown));
      const end = rest.findIndex((line, i) => i > 0 && line.trim() === '');
      message = rest.slice(0, end < 0 ? undefined : end).join('\n');
      at = throwSite(message) ?? at;
    }
    /** @type {Record<string, unknown>} */
    const record = {
      name: [...names.slice(0, data.nesting), data.name].join(' > '),
      failureType: error?.failureType ?? null,
      // Stack lines are left out: the place comes apart, in `at`. So are
      // terminal colours (Playwright's call logs have them).
      message: stripVTControlCharacters(message).split('\n').filter((line) => !/^\s+at /.test(line)).join('\n'),
      at: at ?? (data.file ? `${data.file}:${data.line}:${data.column}` : null),
    };
    // A failed assertion's values, on one line each: its own message shows
    // them as a long diff.
    if (cause?.code === 'ERR_ASSERTION' && 'expected' in cause) {
      const show = (/** @type {unknown} */ value) => inspect(value, { depth: 3, breakLength: Infinity, maxStringLength: 300, maxArrayLength: 20 });
      record.generatedMessage = cause.generatedMessage === true;
      record.actual = show(cause.actual);
      record.expected = show(cause.expected);
    }
    note(target, JSON.stringify(record) + '\n', true);
  }
}

/** Writes (or adds to) a file of the summary's; the summary is a help, a run never fails for want of it. */
function note(file, text, add = false) {
  try {
    if (add) appendFileSync(file, text);
    else writeFileSync(file, text);
  } catch {
    // left out of the summary
  }
}
