/**
 * Memory given back when the engine goes idle after heavy work.
 *
 * Large bodies, uploads and big answers leave garbage that the collector
 * would keep until the next busy moment, and pages in SQLite's cache; the
 * engine's memory then stays near its peak while nothing happens. Once no
 * request has been open for `delayMs` and the resident memory is more than
 * `growthBytes` above the lowest level seen (at the start or after a trim),
 * the engine runs a full collection and `shrink` (SQLite's cache), once. A
 * trim that could not give much back is not repeated until the memory, or
 * what the script holds (its heap and its buffers, garbage included), grows
 * again. Nothing runs while requests go on, and an idle engine has no timer
 * at all: the one timer is armed when the last open request ends.
 */

/** Quiet time after the last request before memory is given back. */
export const IDLE_TRIM_DELAY_MS = 1500;
/** Growth of the resident memory that is worth a trim. */
export const IDLE_TRIM_GROWTH_BYTES = 24 * 1024 * 1024;

/**
 * The full collection the engine may run: the runtime's own when node was
 * started with --expose-gc (as the shell starts it), else none.
 * @returns {(() => void) | undefined}
 */
export function exposedCollector() {
  const gc = /** @type {{ gc?: unknown }} */ (globalThis).gc;
  return typeof gc === 'function' ? () => gc() : undefined;
}

/**
 * @typedef {object} IdleReport
 * @property {boolean} trimmed  whether memory was given back
 * @property {number} before    resident bytes when the engine went idle
 * @property {number} after     resident bytes after the trim (= before when none ran)
 */

/**
 * @typedef {object} IdleTrimOptions
 * @property {() => void} [collect]   full garbage collection, if the runtime allows one
 * @property {() => void} [shrink]    gives caches back (SQLite's page cache)
 * @property {() => { rss: number, js: number }} [usage]  resident memory, and what
 *   the script holds (heap and buffers), in bytes
 * @property {number} [delayMs]
 * @property {number} [growthBytes]
 * @property {(report: IdleReport) => void} [onIdle]  told each time the engine has
 *   gone idle
 */

/**
 * @param {IdleTrimOptions} [options]
 * @returns {{ begin: () => void, end: () => void, stop: () => void }}
 *   begin when a request arrives, end once it is answered or dropped
 */
export function createIdleTrim({
  collect = exposedCollector(),
  shrink,
  usage = () => {
    const m = process.memoryUsage();
    return { rss: m.rss, js: m.heapUsed + m.external };
  },
  delayMs = IDLE_TRIM_DELAY_MS,
  growthBytes = IDLE_TRIM_GROWTH_BYTES,
  onIdle,
} = {}) {
  let open = 0;
  // The lowest resident level seen, and the levels the last trim left.
  let left = usage();
  let floor = left.rss;
  /** @type {NodeJS.Timeout | undefined} */
  let timer;

  const trim = () => {
    if (open > 0) return;
    const now = usage();
    const grownSinceTrim = now.rss - left.rss >= growthBytes / 4 || now.js - left.js >= growthBytes / 4;
    const trimmed = now.rss - floor >= growthBytes && grownSinceTrim;
    if (trimmed) {
      collect?.();
      shrink?.();
      left = usage();
      floor = Math.min(floor, left.rss);
    }
    onIdle?.({ trimmed, before: now.rss, after: trimmed ? left.rss : now.rss });
  };

  return {
    begin() {
      open++;
    },
    end() {
      open = Math.max(0, open - 1);
      if (open > 0) return;
      // One timer, pushed back by each request that ends (cheaper than a
      // new one per request).
      if (timer) timer.refresh();
      else timer = setTimeout(trim, delayMs);
    },
    stop() {
      clearTimeout(timer);
      timer = undefined;
    },
  };
}
