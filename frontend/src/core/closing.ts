// What has to be saved before the window closes. The desktop shell calls
// window.__VELMORANT_BEFORE_CLOSE__ when the window is closed or the program
// ends (Ctrl+Q, a signal) and waits, for a bounded time, for its promise
// before it ends the engine; it also calls it before an update's installer
// runs, which it does only once the promise has resolved. Each part of the
// interface registers a flush of its pending work here (debounced saves, an
// edit still being typed).
import { errorMessage } from './errors';

/** A flush that throws, rejects or resolves `false` has not saved its work. */
export type CloseFlush = () => unknown;

const flushes = new Set<CloseFlush>();

/**
 * Input the user gave just before closing (the end of a drag, a last key) may
 * still be on its way to the page when the shell asks it to save: the save
 * waits until no input has come for a moment, a second at most.
 */
export const INPUT_QUIET_MS = 100;
export const INPUT_WAIT_MAX_MS = 1000;
let lastInput = -Infinity;

async function inputSettled(): Promise<void> {
  const end = performance.now() + INPUT_WAIT_MAX_MS;
  for (;;) {
    const now = performance.now();
    const quiet = now - lastInput;
    if (quiet >= INPUT_QUIET_MS || now >= end) return;
    await new Promise((resolve) => setTimeout(resolve, Math.min(INPUT_QUIET_MS - quiet, end - now)));
  }
}

/** Registers a flush run before the window closes; returns its removal. */
export function onBeforeClose(flush: CloseFlush): () => void {
  flushes.add(flush);
  return () => {
    flushes.delete(flush);
  };
}

/**
 * Once input has settled, runs every registered flush at once and waits for
 * all; a failing one does not stop the others. Rejects, once all have
 * settled, when any of them did not save, with their reasons.
 */
export async function flushBeforeClose(): Promise<void> {
  await inputSettled();
  const results = await Promise.allSettled([...flushes].map(async (flush) => flush()));
  const failures = results.flatMap((r) => {
    if (r.status === 'rejected') return [errorMessage(r.reason)];
    return r.value === false ? ['a change could not be saved'] : [];
  });
  if (failures.length > 0) throw new Error(failures.join('; '));
}

if (typeof window !== 'undefined') {
  window.__VELMORANT_BEFORE_CLOSE__ = flushBeforeClose;
  const seen = () => {
    lastInput = performance.now();
  };
  for (const type of ['pointerdown', 'pointermove', 'pointerup', 'keydown', 'keyup', 'input']) {
    window.addEventListener(type, seen, { capture: true, passive: true });
  }
}
