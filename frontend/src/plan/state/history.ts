// Undo and redo of one opened map: the two stacks, the order in which steps run,
// and the remapping of ids that steps re-created under new ones.
import { errorMessage } from '../../core/errors';
import { translate } from '../../core/i18n';
import type { UndoEntry } from './types';

export const UNDO_LIMIT = 100;
/** How far a chain of re-created ids is followed. */
const REMAP_STEPS = 32;

/**
 * Old id → id of the record that replaced it, for nodes and connections that an
 * undo or redo step created again under a new id.
 */
export class IdRemap {
  private readonly next = new Map<string, string>();

  /** The id a record has now: the chain followed from `id`, or `id` itself. */
  resolve(id: string): string {
    let cur = id;
    for (let i = 0; i < REMAP_STEPS; i++) {
      const n = this.next.get(cur);
      if (n === undefined) break;
      cur = n;
    }
    return cur;
  }

  /** The record first known as `originalId` now lives under `newId`. */
  record(originalId: string, newId: string): void {
    const current = this.resolve(originalId);
    if (current !== newId) this.next.set(current, newId);
  }

  clear(): void {
    this.next.clear();
  }
}

export interface HistoryState {
  undoStack: UndoEntry[];
  redoStack: UndoEntry[];
  canUndo: boolean;
  canRedo: boolean;
}

export interface HistoryDeps {
  get: () => HistoryState;
  set: (partial: Partial<HistoryState>) => void;
  notify: (message: string, kind?: 'info' | 'error') => void;
}

export interface History {
  readonly ids: IdRemap;
  /** Pushes an entry for a change the engine has accepted; empties the redo stack. */
  push: (label: string, undo: () => Promise<void>, redo: () => Promise<void>) => UndoEntry;
  /** Replaces the newest entry when it is still `entry` (one user action that arrived in two calls); false otherwise. */
  replaceLast: (entry: UndoEntry, next: UndoEntry) => boolean;
  undo: () => Promise<void>;
  redo: () => Promise<void>;
  /** Forgets both stacks and the remapped ids (a map was opened). */
  reset: () => Partial<HistoryState>;
}

export const EMPTY_HISTORY: HistoryState = { undoStack: [], redoStack: [], canUndo: false, canRedo: false };

export function createHistory({ get, set, notify }: HistoryDeps): History {
  const ids = new IdRemap();
  /** Steps run one after another, in the order they were asked for. */
  let queue: Promise<void> = Promise.resolve();

  const run = (entry: UndoEntry, which: 'undo' | 'redo') => {
    const step = async () => {
      try {
        await entry[which]();
        notify(translate(which === 'undo' ? 'plan.undone' : 'plan.redone', { label: entry.label }));
      } catch (err) {
        notify(translate(which === 'undo' ? 'plan.undoFailed' : 'plan.redoFailed', { message: errorMessage(err) }), 'error');
      }
    };
    const done = queue.then(step);
    queue = done;
    return done;
  };

  return {
    ids,
    push(label, undo, redo) {
      const entry: UndoEntry = { label, undo, redo };
      set({ undoStack: [...get().undoStack.slice(-(UNDO_LIMIT - 1)), entry], redoStack: [], canUndo: true, canRedo: false });
      return entry;
    },
    replaceLast(entry, next) {
      const stack = get().undoStack;
      if (stack[stack.length - 1] !== entry) return false;
      set({ undoStack: [...stack.slice(0, -1), next] });
      return true;
    },
    undo() {
      const { undoStack, redoStack } = get();
      const entry = undoStack[undoStack.length - 1];
      if (!entry) return Promise.resolve();
      // The entry changes stacks before anything is sent, so quick repeats take successive entries.
      set({ undoStack: undoStack.slice(0, -1), redoStack: [...redoStack, entry], canUndo: undoStack.length > 1, canRedo: true });
      return run(entry, 'undo');
    },
    redo() {
      const { undoStack, redoStack } = get();
      const entry = redoStack[redoStack.length - 1];
      if (!entry) return Promise.resolve();
      set({ redoStack: redoStack.slice(0, -1), undoStack: [...undoStack, entry], canRedo: redoStack.length > 1, canUndo: true });
      return run(entry, 'redo');
    },
    reset() {
      ids.clear();
      return { ...EMPTY_HISTORY };
    },
  };
}
