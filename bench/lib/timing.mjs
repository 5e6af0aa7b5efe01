// Timing of repeated runs, for the benchmarks' figures.

/** @param {number[]} values */
export const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)] ?? NaN;

/**
 * Runs `run` `runs` times, one after another.
 * @param {() => unknown | Promise<unknown>} run
 * @param {number} runs
 * @returns {Promise<{ median: number, min: number, worst: number }>} milliseconds
 */
export async function timeRuns(run, runs) {
  /** @type {number[]} */
  const took = [];
  for (let i = 0; i < runs; i++) {
    const start = process.hrtime.bigint();
    await run();
    took.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  return { median: median(took), min: Math.min(...took), worst: Math.max(...took) };
}
