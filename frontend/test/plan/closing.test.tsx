// Closing the window saves what is pending: the registry the shell calls, the
// map store's debounced position saves and a title still being typed.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushBeforeClose, INPUT_QUIET_MS, INPUT_WAIT_MAX_MS, onBeforeClose } from '../../src/core/closing';
import { useLangStore } from '../../src/core/i18n';
import { InlineTitleEditor } from '../../src/plan/MapEditor';
import { Outliner } from '../../src/plan/Outliner';
import { pendingPositionIds, setPlanClient, useMapStore } from '../../src/plan/store';
import { fakeEngine, type FakeEngine } from './fakeClient';

let engine: FakeEngine;
const st = () => useMapStore.getState();
const patches = () => engine.calls.filter((c) => c.op === 'patchNode').map((c) => c.args);

beforeEach(async () => {
  useLangStore.setState({ lang: 'en' });
  // The one store outlives each test: what an earlier test left unsaved goes to that test's engine.
  if (engine) await useMapStore.saveAllPositions().catch(() => {});
  engine = fakeEngine();
  setPlanClient(engine.client);
  useMapStore.setState(useMapStore.getInitialState(), true);
  const id = engine.addMap('Close map', [
    { id: 'R', title: 'Root', type: 'root' },
    { id: 'A', title: 'Alpha', parentId: 'R', positionX: 10, positionY: 0 },
    { id: 'B', title: 'Beta', parentId: 'R', positionX: 10, positionY: 100 },
  ]);
  await st().openMap(id);
  engine.calls.length = 0;
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('the close registry', () => {
  it('runs every flush at once, waits for all, survives a failing one and then reports it', async () => {
    const order: string[] = [];
    let release!: () => void;
    const slow = onBeforeClose(() => new Promise<void>((r) => (release = () => { order.push('slow'); r(); })));
    const failing = onBeforeClose(() => { order.push('failing'); throw new Error('boom'); });
    const refusing = onBeforeClose(() => Promise.resolve(false));
    const removed = onBeforeClose(() => order.push('removed'));
    removed();
    let settled = false;
    const closing = window.__VELMORANT_BEFORE_CLOSE__!().finally(() => (settled = true));
    await vi.waitFor(() => expect(order).toEqual(['failing']));
    expect(settled).toBe(false);
    release();
    await expect(closing).rejects.toThrow('boom; a change could not be saved');
    expect(order).toEqual(['failing', 'slow']);
    slow();
    failing();
    refusing();
  });

  it('resolves when every flush saved', async () => {
    const saved = onBeforeClose(() => true);
    const nothing = onBeforeClose(() => undefined);
    await expect(flushBeforeClose()).resolves.toBeUndefined();
    saved();
    nothing();
  });
});

describe('the map store on close', () => {
  it('sends the waiting position saves at once and answers only when they are stored', async () => {
    vi.useFakeTimers();
    st().beginDrag(['A']);
    st().dragBy(40, 5);
    st().endDrag();
    expect(pendingPositionIds()).toEqual(['A']);
    await flushBeforeClose();
    // No timer has run: the close itself sent them, and they are stored.
    expect(engine.nodes.get('A')).toMatchObject({ positionX: 50, positionY: 5 });
    expect(pendingPositionIds()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(patches()).toHaveLength(1);
  });

  it('keeps a refused position save: the close tries it once more and fails while the engine still refuses it', async () => {
    const drag = (id: string) => {
      st().beginDrag([id]);
      st().dragBy(40, 5);
      st().endDrag();
    };
    drag('A');
    engine.failNext('patchNode');
    await useMapStore.flushPositions();
    expect(st().flash).toMatchObject({ kind: 'error' });
    expect(engine.nodes.get('A')).toMatchObject({ positionX: 10, positionY: 0 });
    // Refused again at close: the program must not end as if it were stored.
    engine.failNext('patchNode');
    await expect(flushBeforeClose()).rejects.toThrow(/^1 node position could not be saved: /);
    expect(engine.nodes.get('A')).toMatchObject({ positionX: 10, positionY: 0 });
    // Opened again, the map shows the node where the user put it, not where the engine has it.
    await st().openMap(st().map!.id);
    expect(st().nodes.get('A')).toMatchObject({ positionX: 50, positionY: 5 });
    // The engine takes it at the next close.
    await flushBeforeClose();
    expect(engine.nodes.get('A')).toMatchObject({ positionX: 50, positionY: 5 });
    expect(patches()).toHaveLength(3);
    await flushBeforeClose();
    expect(patches()).toHaveLength(3);

    // A node deleted since (here, or elsewhere so that the engine answers 404) has nothing left to save.
    drag('B');
    engine.failNext('patchNode');
    await useMapStore.flushPositions();
    engine.nodes.delete('B');
    await expect(flushBeforeClose()).resolves.toBeUndefined();
    await expect(flushBeforeClose()).resolves.toBeUndefined();
  });

  it('a newer position replaces a refused one, a save already on its way is waited for, and one undone since decides nothing', async () => {
    st().beginDrag(['A']);
    st().dragBy(40, 5);
    engine.failNext('patchNode');
    await useMapStore.flushPositions();
    st().dragBy(60, 5);
    st().endDrag();
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const direct = engine.client;
    setPlanClient({ ...direct, patchNode: async (...a) => { await gate; return direct.patchNode(...a); } });
    const sending = useMapStore.flushPositions();
    let closed = false;
    const closing = flushBeforeClose().then(() => (closed = true));
    await new Promise((r) => setTimeout(r, INPUT_QUIET_MS + 20));
    expect(closed).toBe(false);
    release();
    await Promise.all([sending, closing]);
    expect(engine.nodes.get('A')).toMatchObject({ positionX: 70, positionY: 5 });

    // A save refused after its node was written otherwise (an undo) is not kept.
    const undo = new Promise<void>((r) => (release = r));
    setPlanClient({ ...direct, patchNode: async (...a) => { await undo; throw new Error('refused'); } });
    st().beginDrag(['B']);
    st().dragBy(5, 5);
    st().endDrag();
    const late = useMapStore.flushPositions();
    setPlanClient(direct);
    st().undo();
    release();
    await late;
    await vi.waitFor(() => expect(engine.nodes.get('B')).toMatchObject({ positionX: 10, positionY: 100 }));
    await flushBeforeClose();
    expect(engine.nodes.get('B')).toMatchObject({ positionX: 10, positionY: 100 });
  });

  it.each([
    ['the canvas field', 'inline-title-input', () => {
      act(() => st().setEditingNode('A'));
      render(<InlineTitleEditor nodeId="A" />);
    }],
    ['the outline field', 'outliner-rename-input', () => {
      render(<Outliner onContextMenu={() => {}} />);
      fireEvent.doubleClick(screen.getByTestId('outliner-node-A'));
    }],
  ])('commits a title typed in %s without Enter, once', async (_name, testId, open) => {
    open();
    fireEvent.change(screen.getByTestId(testId), { target: { value: ' Typed ' } });
    await flushBeforeClose();
    expect(engine.nodes.get('A')?.title).toBe('Typed');
    // The blur as the window goes, or a second close, saves nothing more.
    fireEvent.blur(screen.queryByTestId(testId) ?? document.body);
    await flushBeforeClose();
    expect(patches(), JSON.stringify(engine.calls)).toEqual([['A', { title: 'Typed' }]]);
  });

  it('saves nothing for an edit ended with Escape, or a field left untouched', async () => {
    act(() => st().setEditingNode('A'));
    render(<InlineTitleEditor nodeId="A" />);
    const input = screen.getByTestId('inline-title-input');
    fireEvent.change(input, { target: { value: 'Dropped' } });
    fireEvent.keyDown(input, { key: 'Escape' });
    cleanup();
    act(() => st().setEditingNode('B'));
    render(<InlineTitleEditor nodeId="B" />);
    await flushBeforeClose();
    expect(patches()).toEqual([]);
    expect(engine.nodes.get('A')?.title).toBe('Alpha');
  });
});

// Last: it leaves input behind in the clock of its fake timers.
describe('input in flight', () => {
  it('waits for input still arriving (the end of a drag) before it saves', async () => {
    vi.useFakeTimers();
    const saved: number[] = [];
    const off = onBeforeClose(() => saved.push(performance.now()));
    window.dispatchEvent(new Event('pointermove'));
    const closing = flushBeforeClose();
    await vi.advanceTimersByTimeAsync(60);
    window.dispatchEvent(new Event('pointerup'));
    const lastInput = performance.now();
    await vi.advanceTimersByTimeAsync(60);
    expect(saved).toEqual([]);
    await vi.advanceTimersByTimeAsync(100);
    await closing;
    expect(saved[0]! - lastInput).toBeGreaterThanOrEqual(INPUT_QUIET_MS);
    // Input that never stops delays the save a second at most.
    const busy = setInterval(() => window.dispatchEvent(new Event('pointermove')), 20);
    const again = flushBeforeClose();
    await vi.advanceTimersByTimeAsync(INPUT_WAIT_MAX_MS + 50);
    await again;
    expect(saved).toHaveLength(2);
    clearInterval(busy);
    off();
  });
});
