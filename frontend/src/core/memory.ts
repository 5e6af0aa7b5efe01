// Giving memory back after a large view is let go. The page's engine keeps
// what it freed for reuse, and the page has no call to return it; inside the
// desktop shell the page asks the shell (`release_memory`), which has the
// page's process collect and trim between tasks (a pause of some tens of
// milliseconds). The shell runs at most one release per interval and answers
// an earlier ask with the wait; that ask is then made again once the wait is
// over, unless something cancelled it meanwhile. Outside the shell nothing is
// asked.
import { hasShell, invokeShell } from './shell';

/** How long after a view is let go the ask is made: the view's own release (after the next paint) is over by then. */
export const RELEASE_DELAY_MS = 2000;

/** The mark the page leaves when a release ran, with its answer as detail (read by the benchmarks). */
export const RELEASED_MARK = 'shell-memory-released';

type Answer = { released?: boolean; retryAfterMs?: number; collectMs?: number; trimMs?: number } | null;

let timer: ReturnType<typeof setTimeout> | undefined;
// Moves on with every ask and cancel, so that an answer to an ask that was
// since replaced or cancelled schedules nothing.
let generation = 0;

function send(ticket: number): void {
  timer = undefined;
  invokeShell('release_memory').then(
    (value) => {
      const answer = value as Answer;
      if (answer?.released) {
        performance.mark(RELEASED_MARK, { detail: answer });
      } else if (typeof answer?.retryAfterMs === 'number' && ticket === generation) {
        timer = setTimeout(() => send(ticket), answer.retryAfterMs);
      }
    },
    () => {
      // The shell refused or could not run it: the memory stays with the page.
    },
  );
}

/** Asks the shell to give the page's memory back after `delayMs`, replacing an ask still waiting. */
export function askMemoryRelease(delayMs = RELEASE_DELAY_MS): void {
  if (!hasShell()) return;
  cancelMemoryRelease();
  const ticket = generation;
  timer = setTimeout(() => send(ticket), delayMs);
}

/** Drops an ask still waiting (a large view is being opened again). */
export function cancelMemoryRelease(): void {
  generation += 1;
  clearTimeout(timer);
  timer = undefined;
}
