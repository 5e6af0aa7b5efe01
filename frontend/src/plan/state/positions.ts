// Position saves: node positions change on screen first and reach the engine in
// one batch once they have stopped changing for a moment.
import { errorMessage } from '../../core/errors';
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
  /** Node ids whose save is waiting. */
  pendingIds: () => string[];
}

export interface PositionSaverDeps {
  client: Pick<PlanApi, 'patchNode'>;
  /** A save the engine refused, with the error's own message. */
  onError: (message: string) => void;
  delayMs?: number;
}

export function createPositionSaver({ client, onError, delayMs = POSITION_SAVE_DELAY_MS }: PositionSaverDeps): PositionSaver {
  const pending = new Map<string, Point>();
  let timer: ReturnType<typeof setTimeout> | null = null;

  const flush = async () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    const entries = [...pending];
    pending.clear();
    // Started together; their answers are not written back.
    await Promise.all(
      entries.map(([id, p]) =>
        client.patchNode(id, { positionX: p.x, positionY: p.y }).then(
          () => undefined,
          (err: unknown) => onError(errorMessage(err)),
        ),
      ),
    );
  };

  return {
    enqueue(moves) {
      let any = false;
      for (const [id, p] of moves) {
        pending.set(id, { x: p.x, y: p.y });
        any = true;
      }
      if (!any) return;
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(() => void flush(), delayMs);
    },
    forget: (nodeId) => void pending.delete(nodeId),
    flush,
    pendingIds: () => [...pending.keys()],
  };
}
