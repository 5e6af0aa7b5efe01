/**
 * Memory given back when the engine goes idle after heavy work.
 *
 * Large bodies, uploads and big answers leave garbage that the collector
 * would keep until the next busy moment, pages in SQLite's cache, and freed
 * memory that the C allocator keeps for later; the engine's memory then stays
 * near its peak while nothing happens. Once no request has been open for
 * `delayMs` and the resident memory is more than `growthBytes` above the
 * lowest level seen (at the start or after a trim), the engine runs a full
 * collection, `shrink` (SQLite's cache) and `release` (the allocator's free
 * pages, through the native addon laid out beside the engine), once. A
 * trim that could not give much back is not repeated until the memory, or
 * what the script holds (its heap and its buffers, garbage included), grows
 * again. Nothing runs while requests go on, and an idle engine has no timer
 * at all: the one timer is armed when the last open request ends.
 */

import { existsSync } from 'node:fs';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { describeError } from './log.mjs';

/** Quiet time after the last request before memory is given back. */
export const IDLE_TRIM_DELAY_MS = 1500;
/** Growth of the resident memory that is worth a trim. */
export const IDLE_TRIM_GROWTH_BYTES = 24 * 1024 * 1024;

/**
 * The full collection the engine may run: the runtime's own when node was
 * started with --expose-gc (as the shell starts it), else none. It runs
 * twice: the memory of the buffers that the first finds dead is freed by a
 * sweep in the background, which the second waits for; only then is it with
 * the allocator, to be given back.
 * @returns {(() => void) | undefined}
 */
export function exposedCollector() {
  const gc = /** @type {{ gc?: unknown }} */ (globalThis).gc;
  if (typeof gc !== 'function') return undefined;
  return () => {
    gc();
    gc();
  };
}

/** Where the build lays out the native memory trim, beside the engine's sources. */
export const NATIVE_TRIM_ADDON = fileURLToPath(new URL('../native/memtrim.node', import.meta.url));

/**
 * The allocator's trim from the native addon: a function that gives the
 * allocator's free pages back to the system and answers whether any went.
 * Without the addon (a development run from the source tree) there is none,
 * and the engine runs as before; an addon that is there but cannot be loaded
 * is told in `problem`.
 * @param {string} [file]
 * @returns {{ release?: () => boolean, problem?: string }}
 */
export function loadNativeTrim(file = NATIVE_TRIM_ADDON) {
  if (!existsSync(file)) return {};
  try {
    const addon = /** @type {{ trim?: unknown }} */ (createRequire(import.meta.url)(file));
    const trim = addon.trim;
    if (typeof trim !== 'function') return { problem: `${file} has no trim function` };
    return { release: () => trim() === true };
  } catch (err) {
    return { problem: `${file} cannot be loaded: ${describeError(err)}` };
  }
}

/**
 * @typedef {object} IdleReport
 * @property {boolean} trimmed  whether memory was given back
 * @property {number} before    resident bytes when the engine went idle
 * @property {number} after     resident bytes after the trim (= before when none ran)
 * @property {boolean} released whether the allocator gave pages back to the system
 */

/**
 * @typedef {object} IdleTrimOptions
 * @property {() => void} [collect]   full garbage collection, if the runtime allows one
 * @property {() => void} [shrink]    gives caches back (SQLite's page cache)
 * @property {() => boolean} [release]  gives the allocator's free pages back to the
 *   system, after the collection and the shrink; answers whether any went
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
  release,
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
    let released = false;
    if (trimmed) {
      collect?.();
      shrink?.();
      // Last: the collection and the shrink are what free the allocator's memory.
      released = release?.() ?? false;
      left = usage();
      floor = Math.min(floor, left.rss);
    }
    onIdle?.({ trimmed, before: now.rss, after: trimmed ? left.rss : now.rss, released });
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
