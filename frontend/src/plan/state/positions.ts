// Position saves: node positions change on screen first and reach the engine in
// one batch once they have stopped changing for a moment.
import { errorMessage, hasErrorCode } from '../../core/errors';
import type { PlanApi } from '../api';
import type { Move, Point } from './types';

export const POSITION_SAVE_DELAY_MS = 500;

export interface PositionSaver {
  /** Notes positions to save and (re)starts the pause before the batch goes. */
  enqueue: (moves: Iterable<Move>) => void;
  /** Takes a node out of the waiting saves (it is deleted, or written otherwise). */
  forget: (nodeId: string) => void;
  /** Sends every waiting save now; resolves when all answers are in. */
  flush: () => Promise<void>;
  /**
   * The last chance before the program ends: sends the waiting saves and once
   * more those the engine refused earlier, waits for every save still on its
   * way, and rejects when a position is still only on screen.
   */
  saveAll: () => Promise<void>;
  /** Node ids whose save is waiting. */
  pendingIds: () => string[];
  /** Positions whose last save failed, so they are only on screen, by node id. */
  unsaved: () => ReadonlyMap<string, Point>;
}

export interface PositionSaverDeps {
  client: Pick<PlanApi, 'patchNode'>;
  /** A save the engine refused, with the error's own message. */
  onError: (message: string) => void;
  delayMs?: number;
}

/** A node the engine no longer has: its position has nothing left to save. */
const isGone = (err: unknown) => hasErrorCode(err, 'NOT_FOUND');

export function createPositionSaver({ client, onError, delayMs = POSITION_SAVE_DELAY_MS }: PositionSaverDeps): PositionSaver {
  const pending = new Map<string, Point>();
  // Saves the engine refused: not retried on their own, but kept so that the
  // program does not end (close, update) as if they were stored.
  const failed = new Map<string, { point: Point; message: string }>();
  const inFlight = new Set<Promise<void>>();
  // The last position sent per node: an older answer arriving late decides nothing.
  const lastSent = new Map<string, Point>();
  let timer: ReturnType<typeof setTimeout> | null = null;

  const save = (id: string, p: Point): Promise<void> => {
    lastSent.set(id, p);
    const latest = () => lastSent.get(id) === p && !pending.has(id);
    const sent = client.patchNode(id, { positionX: p.x, positionY: p.y }).then(
      () => {
        if (latest()) failed.delete(id);
      },
      (err: unknown) => {
        onError(errorMessage(err));
        if (!latest()) return;
        if (isGone(err)) failed.delete(id);
        else failed.set(id, { point: p, message: errorMessage(err) });
      },
    );
    const tracked = sent.finally(() => {
      inFlight.delete(tracked);
      if (lastSent.get(id) === p) lastSent.delete(id);
    });
    inFlight.add(tracked);
    return sent;
  };

  const flush = async () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    const entries = [...pending];
    pending.clear();
    // Started together; their answers are not written back.
    await Promise.all(entries.map(([id, p]) => save(id, p)));
  };

  const saveAll = async () => {
    for (const [id, { point }] of failed) if (!pending.has(id)) pending.set(id, point);
    await flush();
    while (inFlight.size > 0) await Promise.all([...inFlight]);
    if (failed.size === 0) return;
    const reasons = [...new Set([...failed.values()].map((f) => f.message))];
    const count = failed.size;
    throw new Error(`${count} node position${count === 1 ? '' : 's'} could not be saved: ${reasons.join('; ')}`);
  };

  return {
    enqueue(moves) {
      let any = false;
      for (const [id, p] of moves) {
        pending.set(id, { x: p.x, y: p.y });
        failed.delete(id);
        any = true;
      }
      if (!any) return;
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(() => void flush(), delayMs);
    },
    forget: (nodeId) => {
      pending.delete(nodeId);
      failed.delete(nodeId);
      // A save of it still on its way no longer decides anything.
      lastSent.delete(nodeId);
    },
    flush,
    saveAll,
    pendingIds: () => [...pending.keys()],
    unsaved: () => new Map([...failed].map(([id, f]) => [id, f.point])),
  };
}
