import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useLangStore } from '../../src/core/i18n';
import type { NodeRecord } from '../../src/core/records';
import {
  CanvasController,
  connectionAt,
  dropTargetAt,
  fitViewport,
  MAX_SCALE,
  MIN_SCALE,
  reparentPlacement,
  sanitizeViewport,
  type CanvasCallbacks,
} from '../../src/plan/canvasController';
import { flushPendingPositionsNow, setPlanClient, useMapStore } from '../../src/plan/store';
import { fakeEngine, type FakeEngine } from './fakeClient';

// Without a drawing context titles measure 7 per character: "A" .. "E" give 128 × 40 boxes.
let engine: FakeEngine;
let callbacks: Required<CanvasCallbacks>;
let ctl: CanvasController;
let clock = 0;
const st = () => useMapStore.getState();
const RECT = { left: 100, top: 50, width: 800, height: 600 };

function makeController() {
  callbacks = { onNodeContextMenu: vi.fn(), onConnectionClick: vi.fn(), onCreateNodeAt: vi.fn() };
  ctl = new CanvasController({
    surface: () => RECT,
    showViewport: () => {},
    requestRedraw: () => {},
    setCursor: () => {},
    callbacks: () => callbacks,
    now: () => clock,
  });
  ctl.applyViewport({ x: 0, y: 0, scale: 1 });
}

// World (x, y) at scale 1 and origin 0 is client (x + 100, y + 50).
const at = (x: number, y: number, extra: Record<string, unknown> = {}) => ({ button: 0, clientX: x + 100, clientY: y + 50, ...extra });
function click(x: number, y: number, extra: Record<string, unknown> = {}) {
  ctl.pointerDown(at(x, y, extra));
  ctl.pointerUp(at(x, y, extra));
}
function drag(from: [number, number], to: [number, number]) {
  ctl.pointerDown(at(...from));
  ctl.pointerMove(at(from[0] + (to[0] - from[0]) / 2, from[1] + (to[1] - from[1]) / 2));
  ctl.pointerMove(at(...to));
  ctl.pointerUp(at(...to));
}

beforeEach(async () => {
  HTMLCanvasElement.prototype.getContext = (() => null) as never;
  useLangStore.setState({ lang: 'en' });
  engine = fakeEngine();
  setPlanClient(engine.client);
  useMapStore.setState(useMapStore.getInitialState(), true);
  const id = engine.addMap('Canvas', [
    { id: 'R', title: 'R', type: 'root', positionX: 0, positionY: 0 },
    { id: 'A', title: 'A', parentId: 'R', positionX: 300, positionY: 0 },
    { id: 'A1', title: 'A1', parentId: 'A', positionX: 500, positionY: 0 },
    { id: 'B', title: 'B', parentId: 'R', positionX: 300, positionY: 200 },
    { id: 'C', title: 'C', positionX: 0, positionY: 400 },
  ]);
  await st().openMap(id);
  clock = 1000;
  makeController();
});
afterEach(() => flushPendingPositionsNow());

describe('canvas maths', () => {
  it('keeps the zoom in range for fits, wheels and buttons', () => {
    const single = [{ ...st().nodes.get('C')! }];
    expect(fitViewport(single, 4000, 4000)!.scale).toBe(MAX_SCALE);
    expect(fitViewport([], 800, 600)).toBeNull();
    for (let i = 0; i < 40; i++) ctl.zoomBy(1.25);
    expect(ctl.viewport.scale).toBe(MAX_SCALE);
    for (let i = 0; i < 40; i++) ctl.wheel(500, 500, 300);
    expect(ctl.viewport.scale).toBe(MIN_SCALE);
    expect(st().viewport).toEqual(ctl.viewport);
    expect(sanitizeViewport({ x: NaN, y: 1, scale: 2 })).toEqual({ x: 0, y: 0, scale: 1 });
  });

  it('keeps the world point under the pointer while wheel-zooming', () => {
    ctl.applyViewport({ x: 40, y: -20, scale: 1 });
    const before = { x: (300 - 40) / 1, y: (200 + 20) / 1 };
    ctl.wheel(-200, 300 + RECT.left, 200 + RECT.top);
    const s = ctl.viewport.scale;
    expect(s).toBeCloseTo(Math.exp(0.24));
    expect((300 - ctl.viewport.x) / s).toBeCloseTo(before.x);
    expect((200 - ctl.viewport.y) / s).toBeCloseTo(before.y);
  });

  it('finds drop targets in boxes first, then the nearest centre within the radius', () => {
    const nodes = [...st().nodes.values()];
    expect(dropTargetAt(nodes, { x: 310, y: 10 }, 80, new Set())).toBe('A');
    expect(dropTargetAt(nodes, { x: 300, y: 70 }, 80, new Set())).toBe('A');
    expect(dropTargetAt(nodes, { x: 300, y: 70 }, 80, new Set(['A']))).toBeNull();
    expect(dropTargetAt(nodes, { x: 300, y: 150 }, 80, new Set())).toBe('B');
    expect(dropTargetAt(nodes, { x: 700, y: 700 }, 80, new Set())).toBeNull();
  });

  it('finds a connection within 14 of its curve and places a re-parented node', async () => {
    await st().createConnection('A', 'B');
    const { nodes, connections } = st();
    expect(connectionAt(nodes, connections.values(), { x: 310, y: 100 })).not.toBeNull();
    expect(connectionAt(nodes, connections.values(), { x: 330, y: 100 })).toBeNull();
    // 60 right of R's box (170 wide), 110 below its lowest child (B at 200).
    expect(reparentPlacement(nodes.get('R')!, nodes.get('C')!, nodes.values())).toEqual({ x: 85 + 64 + 60, y: 310 });
    expect(reparentPlacement(nodes.get('C')!, nodes.get('B')!, nodes.values())).toEqual({ x: 64 + 64 + 60, y: 400 });
  });
});

describe('canvas pointer rules', () => {
  it('a click selects, Ctrl toggles, a second click within 300 ms edits, and the double click after it creates nothing', () => {
    click(300, 0);
    expect(st().selectedIds).toEqual(['A']);
    clock += 400;
    click(300, 200, { ctrlKey: true });
    expect(st().selectedIds).toEqual(['A', 'B']);
    clock += 400;
    click(0, 400);
    clock += 250;
    click(0, 400);
    expect(st().editingNodeId).toBe('C');
    clock += 100;
    ctl.doubleClick(at(0, 400));
    clock += 50;
    ctl.doubleClick(at(700, 700));
    expect(callbacks.onCreateNodeAt).not.toHaveBeenCalled();
    clock += 500;
    ctl.doubleClick(at(0, 450));
    expect(callbacks.onCreateNodeAt).not.toHaveBeenCalled();
    ctl.doubleClick(at(0, 470));
    expect(callbacks.onCreateNodeAt).toHaveBeenCalledWith(0, 470);
  });

  it('a move of 5 pixels or less is a click; a longer drag moves the node with its subtree', () => {
    ctl.pointerDown(at(300, 0));
    ctl.pointerMove(at(303, 4));
    ctl.pointerUp(at(303, 4));
    expect(st().selectedIds).toEqual(['A']);
    expect(st().undoStack).toEqual([]);
    clock += 1000;
    drag([300, 0], [300, 100 + 0]);
    // Released 100 from B's centre: no drop target, only the move.
    expect(st().undoStack.map((e) => e.label)).toEqual(['move 2 nodes']);
    expect(st().nodes.get('A1')!.positionY).toBe(100);
  });

  it('dragging one of several selected nodes moves all of them', () => {
    click(300, 0);
    clock += 400;
    click(0, 400, { shiftKey: true });
    clock += 400;
    ctl.pointerDown(at(0, 400));
    ctl.pointerMove(at(0, 440));
    ctl.pointerMove(at(0, 450));
    expect(Object.keys(st().dragStart).sort()).toEqual(['A', 'A1', 'C']);
    expect(st().nodes.get('A1')!.positionY).toBe(50);
    ctl.pointerUp(at(0, 450));
  });

  it('drops a node on another, placing it 60 right and 110 below the lowest child', async () => {
    drag([0, 400], [300, 210]);
    await vi.waitFor(() => expect(st().nodes.get('C')!.parentId).toBe('B'));
    expect(st().nodes.get('C')).toMatchObject({ positionX: 300 + 64 + 64 + 60, positionY: 200 });
    // The drag and the drop are one action.
    expect(st().undoStack.map((e) => e.label)).toEqual(['move under another node']);
  });

  it('never finds a drop target for a root node', () => {
    ctl.pointerDown(at(0, 0));
    ctl.pointerMove(at(150, 0));
    ctl.pointerMove(at(290, 0));
    expect(ctl.dropTarget).toBeNull();
    ctl.pointerUp(at(290, 0));
  });

  it('connects from the handle of a selected node; the source never counts as a target', async () => {
    click(300, 0);
    clock += 1000;
    // The connect zone begins right of A's box (128 wide): 300 + 64 + 14.
    ctl.pointerDown(at(378, 0));
    expect(ctl.connectDrag?.sourceId).toBe('A');
    ctl.pointerMove(at(310, 190));
    ctl.pointerUp(at(310, 190));
    await vi.waitFor(() => expect(st().connections.size).toBe(1));
    expect([...st().connections.values()][0]).toMatchObject({ sourceId: 'A', targetId: 'B', qualifier: 'relates' });
    // The release over B's box selected it too.
    expect(st().selectedIds).toEqual(['B']);
    clock += 1000;
    ctl.pointerDown(at(378, 200));
    ctl.pointerUp(at(380, 205));
    expect(engine.calls.filter((c) => c.op === 'createConnection')).toHaveLength(1);
  });

  it('a click near a connection opens its menu, elsewhere clears the selection; a pan is no click', async () => {
    await st().createConnection('A', 'B');
    click(300, 0);
    clock += 1000;
    click(310, 100);
    expect(callbacks.onConnectionClick).toHaveBeenCalledWith(expect.any(String), 410, 150);
    click(700, 600);
    expect(st().selectedIds).toEqual([]);
    st().select('A');
    ctl.pointerDown(at(700, 600));
    ctl.pointerMove(at(720, 600));
    ctl.pointerUp(at(720, 600));
    expect(st().selectedIds).toEqual(['A']);
    expect(ctl.viewport.x).toBe(20);
  });

  it('a right click selects the node alone and opens its menu at the pointer', () => {
    st().select('A');
    st().select('B', { additive: true });
    ctl.contextMenu({ button: 2, clientX: 100, clientY: 450 });
    expect(st().selectedIds).toEqual(['C']);
    expect(callbacks.onNodeContextMenu).toHaveBeenCalledWith('C', 100, 450);
    // The right button starts nothing.
    ctl.pointerDown({ button: 2, clientX: 100, clientY: 450 });
    expect(ctl.nodeDrag).toBeNull();
  });

  it('centres on a requested node and always clears the request', () => {
    st().setFocusNode('B');
    ctl.focus('B');
    expect(ctl.viewport).toMatchObject({ x: 400 - 300, y: 300 - 200 });
    expect(st().focusNodeId).toBeNull();
    const before = { ...ctl.viewport };
    st().setFocusNode('missing');
    ctl.focus('missing');
    expect(ctl.viewport).toEqual(before);
    expect(st().focusNodeId).toBeNull();
  });
});
