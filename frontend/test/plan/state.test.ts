// The parts of the map store, each on its own.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useLangStore } from '../../src/core/i18n';
import type { NodeRecord } from '../../src/core/records';
import { PlanApiError } from '../../src/plan/api';
import { reorderedY } from '../../src/plan/state/arrange';
import { createHistory, EMPTY_HISTORY, IdRemap, type HistoryState } from '../../src/plan/state/history';
import { createPositionSaver } from '../../src/plan/state/positions';
import { nextSelection, searchFor, steppedIndex } from '../../src/plan/state/selection';

beforeEach(() => useLangStore.setState({ lang: 'en' }));
afterEach(() => vi.useRealTimers());

describe('history', () => {
  const setup = () => {
    let state: HistoryState = { ...EMPTY_HISTORY };
    const notices: string[] = [];
    const history = createHistory({
      get: () => state,
      set: (p) => (state = { ...state, ...p }),
      notify: (m) => notices.push(m),
    });
    return { history, notices, state: () => state };
  };

  it('follows chains of re-created ids, and stops on a loop', () => {
    const ids = new IdRemap();
    ids.record('a', 'b');
    ids.record('a', 'c'); // "a" lives as "b" now, so "b" → "c"
    expect([ids.resolve('a'), ids.resolve('b'), ids.resolve('x')]).toEqual(['c', 'c', 'x']);
    ids.record('c', 'a');
    expect(typeof ids.resolve('a')).toBe('string');
    ids.clear();
    expect(ids.resolve('a')).toBe('a');
  });

  it('runs quick steps in order, keeps a failed step on the other stack, and holds 100 entries', async () => {
    const { history, notices, state } = setup();
    const log: string[] = [];
    let release: () => void = () => {};
    const gate = new Promise<void>((r) => (release = r));
    history.push('quick', async () => void log.push('quick'), async () => {
      throw new Error('gone');
    });
    history.push('slow', async () => {
      await gate;
      log.push('slow');
    }, async () => {});
    // The newest ("slow") goes first; "quick" waits for it although it could finish at once.
    const first = history.undo();
    const second = history.undo();
    expect(state()).toMatchObject({ canUndo: false, canRedo: true });
    release();
    await Promise.all([first, second]);
    expect(log).toEqual(['slow', 'quick']);
    await history.redo();
    expect(notices.at(-1)).toBe('Redo failed: gone');
    expect(state().undoStack.map((e) => e.label)).toEqual(['quick']);
    for (let i = 0; i < 120; i++) history.push(`e${i}`, async () => {}, async () => {});
    expect(state().undoStack).toHaveLength(100);
    expect(state().undoStack[0]!.label).toBe('e20');
  });

  it('replaces the newest entry only while it is still the newest', () => {
    const { history, state } = setup();
    const a = history.push('a', async () => {}, async () => {});
    const next = { label: 'a+', undo: async () => {}, redo: async () => {} };
    expect(history.replaceLast(a, next)).toBe(true);
    history.push('b', async () => {}, async () => {});
    expect(history.replaceLast(next, { ...next, label: 'late' })).toBe(false);
    expect(state().undoStack.map((e) => e.label)).toEqual(['a+', 'b']);
    expect(history.reset()).toEqual(EMPTY_HISTORY);
  });
});

describe('position saves', () => {
  it('sends one batch after the pause, the latest position per node, and reports failures by message', async () => {
    vi.useFakeTimers();
    const sent: Array<[string, unknown]> = [];
    const errors: string[] = [];
    const saver = createPositionSaver({
      client: {
        patchNode: async (id, body) => {
          sent.push([id, body]);
          if (id === 'bad') throw new PlanApiError(404, 'NOT_FOUND', 'node not found');
          return { node: {} as NodeRecord };
        },
      },
      onError: (m) => errors.push(m),
    });
    saver.enqueue([['a', { x: 1, y: 1 }], ['gone', { x: 0, y: 0 }]]);
    await vi.advanceTimersByTimeAsync(400);
    saver.enqueue([['a', { x: 2, y: 3 }], ['bad', { x: 0, y: 0 }]]);
    saver.forget('gone');
    await vi.advanceTimersByTimeAsync(400);
    expect(sent).toEqual([]);
    expect(saver.pendingIds()).toEqual(['a', 'bad']);
    await vi.advanceTimersByTimeAsync(100);
    expect(sent).toEqual([['a', { positionX: 2, positionY: 3 }], ['bad', { positionX: 0, positionY: 0 }]]);
    expect(errors).toEqual(['node not found']);
    expect(saver.pendingIds()).toEqual([]);
  });
});

describe('selection and search', () => {
  const node = (id: string, title: string) => ({ id, title }) as NodeRecord;

  it.each([
    [[], 'a', false, ['a']],
    [['a', 'b'], 'c', false, ['c']],
    [['a', 'b'], 'a', true, ['b']],
    [['a'], 'b', true, ['a', 'b']],
    [['a'], null, false, []],
  ] as const)('selection %j after %s (additive %s) is %j', (cur, id, additive, expected) => {
    expect(nextSelection(cur, id, additive)).toEqual(expected);
  });

  it('matches trimmed, case-blind queries in store order, and steps round', () => {
    const nodes = new Map([['1', node('1', 'Alpha')], ['2', node('2', 'beta')], ['3', node('3', 'ALPHABET')]]);
    expect(searchFor(nodes, '  alpha ')).toEqual({ searchQuery: '  alpha ', searchMatchIds: ['1', '3'], activeSearchIdx: 0 });
    expect(searchFor(nodes, 'zzz').activeSearchIdx).toBe(-1);
    expect(searchFor(nodes, '  ').searchMatchIds).toEqual([]);
    expect([steppedIndex(0, -1, 3), steppedIndex(2, 1, 3), steppedIndex(0, 1, 0)]).toEqual([2, 0, null]);
  });
});

describe('section reordering', () => {
  const sib = (id: string, y: number, x = 0, title = id) => ({ id, positionX: x, positionY: y, title, parentId: 'P' }) as NodeRecord;

  it.each([
    ['before the first', 'c', 'a', 'before', -110],
    ['after the first', 'c', 'a', 'after', 50],
    ['where it already is', 'b', 'a', 'after', null],
  ] as const)('%s', (_name, id, target, where, y) => {
    expect(reorderedY([sib('a', 0), sib('b', 100), sib('c', 200)], id, target, where)).toBe(y);
  });

  it('orders equal heights by x, then title', () => {
    // b lies left of a at the same height, so "after b" is between b and a.
    expect(reorderedY([sib('a', 0, 10), sib('b', 0, 0), sib('c', 100)], 'c', 'b', 'after')).toBe(0);
  });
});
