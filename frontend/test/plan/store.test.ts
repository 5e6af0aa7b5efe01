import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useLangStore } from '../../src/core/i18n';
import type { NodeRecord } from '../../src/core/records';
import { PlanApiError } from '../../src/plan/api';
import { flushPendingPositionsNow, loadMapList, pendingPositionIds, setPlanClient, useMapStore } from '../../src/plan/store';
import { fakeEngine, type FakeEngine } from './fakeClient';

let engine: FakeEngine;
const st = () => useMapStore.getState();
const ops = () => engine.calls.map((c) => c.op);
const titles = () => [...st().nodes.values()].map((n) => n.title);

beforeEach(() => {
  useLangStore.setState({ lang: 'en' });
  engine = fakeEngine();
  setPlanClient(engine.client);
  useMapStore.setState(useMapStore.getInitialState(), true);
});
afterEach(() => {
  flushPendingPositionsNow();
  vi.useRealTimers();
});

/** Opens a map with a root R, children A (y 0) and B (y 100), and A's child A1. */
async function openSample(extra: Array<Partial<NodeRecord> & { id: string }> = []) {
  const id = engine.addMap('Sample', [
    { id: 'R', title: 'Root', type: 'root' },
    { id: 'A', title: 'Alpha', parentId: 'R', positionX: 10, positionY: 0 },
    { id: 'B', title: 'Beta', parentId: 'R', positionX: 10, positionY: 100 },
    { id: 'A1', title: 'alpha one', parentId: 'A', positionX: 20, positionY: 0 },
    ...extra,
  ]);
  await st().openMap(id);
  engine.calls.length = 0;
  return id;
}

describe('map list', () => {
  it('seeds the examples in the interface language on the first start only', async () => {
    useLangStore.setState({ lang: 'it' });
    engine.firstRunSeed = true;
    expect((await loadMapList()).map((m) => m.title)).toEqual(['example it']);
    expect(ops()).toEqual(['listMaps', 'seedExamples', 'listMaps']);
    expect(engine.calls[1]!.args).toEqual(['it']);
    engine.calls.length = 0;
    await loadMapList();
    expect(ops()).toEqual(['listMaps']);
  });

  it('ignores a failed seeding and keeps a failed listing as text', async () => {
    engine.firstRunSeed = true;
    engine.failNext('seedExamples');
    await st().refreshMaps();
    expect(st().mapsError).toBeNull();
    engine.failNext('listMaps', new PlanApiError(0, 'NETWORK', 'backend non raggiungibile'));
    await st().refreshMaps();
    expect(st()).toMatchObject({ mapsLoading: false, mapsError: 'backend unreachable' });
  });

  it('creates, opens, closes and deletes maps', async () => {
    const map = await st().createMap('New');
    expect(map?.title).toBe('New');
    expect(st().maps.map((m) => m.title)).toEqual(['New']);
    await st().openMap(map!.id);
    expect(st().map?.id).toBe(map!.id);
    expect(await st().deleteMap(map!.id)).toBe(true);
    expect(st().map).toBeNull();
    expect(st().maps).toEqual([]);
    engine.failNext('deleteMap');
    expect(await st().deleteMap('x')).toBe(false);
    expect(st().flash).toEqual({ message: 'database unreachable', kind: 'error' });
  });
});

describe('closing a map', () => {
  it('keeps nothing of the closed map, so its records and undo steps can be let go, and it reopens as saved', async () => {
    const id = await openSample();
    await st().renameNode('A', 'Alpha renamed');
    await st().createConnection('A', 'B');
    await st().undo();
    st().select('B');
    st().setEditingNode('B', 'outliner');
    st().setFocusNode('B');
    st().setSearchQuery('beta');
    st().beginDrag(['A1']);
    expect(st()).toMatchObject({ canUndo: true, canRedo: true });

    st().closeMap();
    expect(st()).toMatchObject({
      map: null,
      undoStack: [],
      redoStack: [],
      canUndo: false,
      canRedo: false,
      dragStart: {},
      selectedIds: [],
      editingNodeId: null,
      editingSource: null,
      focusNodeId: null,
      searchMatchIds: [],
    });
    expect(st().nodes.size + st().connections.size).toBe(0);
    engine.calls.length = 0;
    await st().undo();
    await st().redo();
    expect(ops()).toEqual([]);

    await st().openMap(id);
    expect(titles()).toContain('Alpha renamed');
    expect(st().connections.size).toBe(0);
    expect(st()).toMatchObject({ canUndo: false, canRedo: false });
  });

  it('deleting the open map empties its history too', async () => {
    const id = await openSample();
    await st().renameNode('A', 'Alpha renamed');
    expect(await st().deleteMap(id)).toBe(true);
    expect(st()).toMatchObject({ map: null, undoStack: [], canUndo: false });
  });
});

describe('undo and redo', () => {
  it('create and rename, undo both, redo both: the rename lands on the re-created node', async () => {
    await openSample();
    const created = await st().createNode({ parentId: 'A', title: 'Gamma', startEditing: true });
    expect(st()).toMatchObject({ editingNodeId: created!.id, editingSource: 'canvas', selectedIds: [created!.id] });
    await st().renameNode(created!.id, 'Gamma 2');
    await st().createConnection(created!.id, 'B');
    expect(st().undoStack.map((e) => e.label)).toEqual(['create node', 'rename node', 'connect nodes']);

    await st().undo();
    await st().undo();
    await st().undo();
    expect(titles()).not.toContain('Gamma');
    expect(st().connections.size).toBe(0);
    expect(st()).toMatchObject({ canUndo: false, canRedo: true, editingNodeId: null, selectedIds: [] });

    await st().redo();
    await st().redo();
    await st().redo();
    const again = [...st().nodes.values()].find((n) => n.title === 'Gamma 2')!;
    expect(again.id).not.toBe(created!.id);
    expect(again.parentId).toBe('A');
    const [conn] = [...st().connections.values()];
    expect(conn).toMatchObject({ sourceId: again.id, targetId: 'B' });
    expect(engine.nodes.get(again.id)?.title).toBe('Gamma 2');
    expect(st().flash?.message).toBe('Redone: connect nodes');
    expect(st().canRedo).toBe(false);
  });

  it('runs quick repeated steps one after another', async () => {
    await openSample();
    const created = await st().createNode({ title: 'Quick' });
    await st().renameNode(created!.id, 'Quick 2');
    // Not awaited: the second step must wait for the first.
    void st().undo();
    await st().undo();
    expect(titles()).not.toContain('Quick');
    void st().redo();
    await st().redo();
    const again = [...st().nodes.values()].find((n) => n.id !== created!.id && n.title.startsWith('Quick'));
    expect(again?.title).toBe('Quick 2');
  });

  it('removes the connections of a node whose creation is undone', async () => {
    await openSample();
    const created = await st().createNode({ title: 'Linked' });
    await st().createConnection('B', created!.id);
    // Undo the creation entry directly, the connection entry staying on the stack.
    const entry = st().undoStack[0]!;
    await entry.undo();
    expect([...st().connections.values()]).toEqual([]);
  });

  it('re-creates a deleted node with its metadata, style, children and links', async () => {
    await openSample([{ id: 'S', title: 'Source', entityType: 'url', metadata: { url: 'https://example.org' }, styleJson: { c: 1 }, collapsed: true }]);
    await st().createConnection('A', 'S', 'who');
    await st().renameNode('A', 'Alpha renamed');
    expect(await st().deleteNode('A')).toBe(true);
    expect(st().nodes.get('A1')?.parentId).toBeNull();
    expect(st().connections.size).toBe(0);
    expect(st().flash?.message).toBe('Node deleted');
    await st().undo();
    const back = [...st().nodes.values()].find((n) => n.title === 'Alpha renamed')!;
    expect(back.id).not.toBe('A');
    expect(st().nodes.get('A1')?.parentId).toBe(back.id);
    expect([...st().connections.values()][0]).toMatchObject({ sourceId: back.id, targetId: 'S', qualifier: 'who' });
    // The older rename entry finds the node under its new id.
    await st().undo();
    expect(st().nodes.get(back.id)?.title).toBe('Alpha');
    // Deleting and restoring the source node keeps its address.
    await st().deleteNode('S');
    await st().undo();
    const source = [...st().nodes.values()].find((n) => n.title === 'Source')!;
    expect(source).toMatchObject({ entityType: 'url', metadata: { url: 'https://example.org' }, styleJson: { c: 1 }, collapsed: true });
    await st().redo();
    expect(titles()).not.toContain('Source');
  });

  it('keeps 100 entries, empties redo on a new change, and keeps a failed undo on the redo stack', async () => {
    await openSample();
    for (let i = 0; i <= 100; i++) await st().renameNode('B', `Beta ${i}`);
    expect(st().undoStack).toHaveLength(100);
    await st().undo();
    expect(st().redoStack).toHaveLength(1);
    await st().renameNode('B', 'other');
    expect(st()).toMatchObject({ canRedo: false, redoStack: [] });
    engine.failNext('patchNode', new PlanApiError(0, 'NETWORK', 'backend non raggiungibile'));
    await st().undo();
    expect(st().flash).toEqual({ message: 'Undo failed: backend non raggiungibile', kind: 'error' });
    expect(st().redoStack).toHaveLength(1);
    expect(st().nodes.get('B')?.title).toBe('other');
  });

  it('undo and redo of an empty stack do nothing', async () => {
    await openSample();
    await st().undo();
    await st().redo();
    expect(ops()).toEqual([]);
    expect(st().flash).toBeNull();
  });
});

describe('refusals and no-ops', () => {
  it.each([
    ['self connection', () => st().createConnection('A', 'A'), 'A connection cannot point to the node itself'],
    ['already connected the other way', () => st().createConnection('B', 'A'), 'These two nodes are already connected'],
    ['moving the root', () => st().moveNode('R', 'A'), 'The root node cannot be moved under another node'],
    ['moving under a missing node', () => st().moveNode('A', 'gone'), 'The target node is no longer in the map'],
    ['moving under a descendant', () => st().moveNode('A', 'A1'), 'Move rejected: it would create a cycle in the hierarchy'],
  ])('%s is refused without a request', async (_name, action, message) => {
    await openSample([{ id: 'R2', title: 'Second root', type: 'root' }]);
    await st().createConnection('A', 'B');
    engine.calls.length = 0;
    const before = st().undoStack.length;
    expect(await action()).toBe(false);
    expect(st().flash).toEqual({ message, kind: 'error' });
    expect(ops()).toEqual([]);
    expect(st().undoStack).toHaveLength(before);
  });

  it("protects only the map's own root: a stray node of type root moves and deletes like any other", async () => {
    await openSample([{ id: 'R2', title: 'Second root', type: 'root' }]);
    expect(await st().deleteNode('R')).toBe(false);
    expect(st().flash).toEqual({ message: 'The root node cannot be deleted: use the list to remove the map', kind: 'info' });
    expect(ops()).toEqual([]);
    expect(await st().moveNode('R2', 'A')).toBe(true);
    expect(engine.nodes.get('R2')?.parentId).toBe('A');
    expect(await st().deleteNode('R2')).toBe(true);
    expect(engine.nodes.has('R2')).toBe(false);
    // Undone, it comes back where it was as an ordinary node: the map keeps its one root.
    await st().undo();
    expect(st().flash?.kind).toBe('info');
    const back = [...st().nodes.values()].find((n) => n.title === 'Second root');
    expect(back).toMatchObject({ parentId: 'A', type: 'node' });
    expect(st().map?.rootNodeId).toBe('R');
    await st().redo();
    expect(st().nodes.has(back!.id)).toBe(false);
    engine.calls.length = 0;
    // A root id that names no node any more counts as none: a discovery node goes to the top level.
    useMapStore.setState({ map: { ...st().map!, rootNodeId: 'ghost' } });
    await st().createDiscoveryNode(['B']);
    expect(engine.calls.find((c) => c.op === 'createNode')?.args[0]).toMatchObject({ parentId: null });
    expect(st().flash?.kind).toBe('info');
  });

  it('moving to the current parent, unchanged titles and unchanged content send nothing', async () => {
    await openSample([{ id: 'C', title: 'C', contentJson: { markdown: 'md', notes: ['a'] } }]);
    expect(await st().moveNode('A', 'R')).toBe(true);
    expect(await st().renameNode('A', 'Alpha')).toBe(true);
    expect(await st().saveNodeContent('C', 'md', ['a', '  ', ''])).toBe(true);
    expect(await st().saveNodeContent('missing', 'x', [])).toBe(false);
    expect(ops()).toEqual([]);
    expect(st().undoStack).toEqual([]);
  });

  it('saves content with blank notes dropped, and reports a failed save as false', async () => {
    await openSample();
    expect(await st().saveNodeContent('A', 'text', [' n ', ' '])).toBe(true);
    expect(engine.nodes.get('A')?.contentJson).toEqual({ markdown: 'text', notes: [' n '] });
    engine.failNext('patchNode');
    expect(await st().saveNodeContent('A', 'other', [])).toBe(false);
    expect(st().flash?.kind).toBe('error');
    expect(st().nodes.get('A')?.contentJson).toEqual({ markdown: 'text', notes: [' n '] });
  });

  it('moves and detaches with notices and undo', async () => {
    await openSample();
    expect(await st().moveNode('B', 'A', { positionX: 5, positionY: 6 })).toBe(true);
    expect(st().flash?.message).toBe('"Beta" moved under "Alpha" (Undo available)');
    expect(engine.nodes.get('B')).toMatchObject({ parentId: 'A', positionX: 5, positionY: 6 });
    await st().undo();
    expect(engine.nodes.get('B')).toMatchObject({ parentId: 'R', positionX: 10, positionY: 100 });
    expect(await st().detachNode('A1')).toBe(true);
    expect(st().flash?.message).toBe('"alpha one" detached from its parent (Undo available)');
    expect(st().undoStack.at(-1)?.label).toBe('detach from parent');
  });
});

describe('positions', () => {
  it('drags a subtree, saves after 500 ms, and pushes no entry for a drag that ends where it began', async () => {
    vi.useFakeTimers();
    await openSample();
    st().beginDrag(['A']);
    expect(Object.keys(st().dragStart).sort()).toEqual(['A', 'A1']);
    st().dragBy(3.333, 4);
    expect(st().nodes.get('A1')).toMatchObject({ positionX: 23.33, positionY: 4 });
    st().dragBy(0, 0);
    st().endDrag();
    expect(st().undoStack).toEqual([]);
    await vi.advanceTimersByTimeAsync(500);
    expect(ops().filter((o) => o === 'patchNode')).toHaveLength(2);

    st().beginDrag(['A']);
    st().dragBy(50, 0);
    st().endDrag();
    expect(st().undoStack.at(-1)?.label).toBe('move 2 nodes');
    await st().undo();
    expect(engine.nodes.get('A1')?.positionX).toBe(20);
    expect(pendingPositionIds()).toEqual([]);
  });

  it('a drop after a drag keeps the placement of the drop', async () => {
    vi.useFakeTimers();
    await openSample();
    st().beginDrag(['B']);
    st().dragBy(40, 40);
    st().endDrag();
    await st().moveNode('B', 'A', { positionX: 300, positionY: 0 });
    await vi.advanceTimersByTimeAsync(600);
    expect(engine.nodes.get('B')).toMatchObject({ parentId: 'A', positionX: 300, positionY: 0 });
  });

  it('a deletion takes the node out of the waiting saves, and a failed save is reported', async () => {
    vi.useFakeTimers();
    await openSample();
    st().beginDrag(['B']);
    st().dragBy(1, 1);
    st().endDrag();
    await st().deleteNode('B');
    expect(pendingPositionIds()).toEqual([]);
    st().beginDrag(['A1']);
    st().dragBy(1, 1);
    engine.failNext('patchNode', new PlanApiError(404, 'NOT_FOUND', 'node not found'));
    await vi.advanceTimersByTimeAsync(500);
    expect(st().flash).toEqual({ message: 'Position not saved: node not found', kind: 'error' });
    expect(st().nodes.get('A1')?.positionX).toBe(21);
  });

  it.each([
    ['before the first', 'S3', 'S1', 'before', -110],
    ['after the first', 'S3', 'S1', 'after', 50],
    ['after the last, clamped', 'S1', 'S4', 'after', 1_000_000],
  ])('reorders %s', async (_name, id, target, where, y) => {
    await openSample([
      { id: 'P', title: 'P' },
      { id: 'S1', title: 'S1', parentId: 'P', positionY: 0 },
      { id: 'S2', title: 'S2', parentId: 'P', positionY: 100 },
      { id: 'S3', title: 'S3', parentId: 'P', positionY: 200 },
      { id: 'S4', title: 'S4', parentId: 'P', positionY: 999_950 },
      { id: 'S3c', title: 'S3 child', parentId: 'S3', positionY: 210 },
    ]);
    st().reorderSection(id, target, where as 'before' | 'after');
    expect(st().nodes.get(id)?.positionY).toBe(y);
    if (id === 'S3') expect(st().nodes.get('S3c')?.positionY).toBe(y + 10);
    expect(st().undoStack.at(-1)?.label).toBe('reorder document sections');
  });

  it('reorder refuses other parents and ignores a move to the same place', async () => {
    await openSample();
    st().reorderSection('A1', 'B', 'before');
    expect(st().flash).toEqual({ message: 'Document reordering only works between sibling sections (same parent)', kind: 'info' });
    st().reorderSection('B', 'A', 'after');
    expect(st().undoStack).toEqual([]);
  });

  it('tidies once, then says the map is already arranged', async () => {
    await openSample();
    await st().applyTidyLayout();
    expect(st().flash?.message).toBe('Map arranged as a tree (4 nodes) — Undo available');
    expect(st().nodes.get('R')).toMatchObject({ positionX: 85 });
    await st().applyTidyLayout();
    expect(st().flash).toEqual({ message: 'The map is already arranged', kind: 'info' });
    expect(st().undoStack).toHaveLength(1);
  });
});

describe('search, selection and discovery', () => {
  it('matches titles in any case and steps around', async () => {
    await openSample([{ id: 'X', title: 'ALPHA-X' }]);
    st().setSearchQuery('  ALPHA ');
    expect(st()).toMatchObject({ searchMatchIds: ['A', 'A1', 'X'], activeSearchIdx: 0 });
    st().stepSearch(1);
    expect(st()).toMatchObject({ activeSearchIdx: 1, selectedIds: ['A1'], focusNodeId: 'A1' });
    st().stepSearch(-1);
    st().stepSearch(-1);
    expect(st().activeSearchIdx).toBe(2);
    st().setSearchQuery('zzz');
    expect(st().activeSearchIdx).toBe(-1);
    st().select('A');
    st().select('B', { additive: true });
    st().select('A', { additive: true });
    expect(st().selectedIds).toEqual(['B']);
  });

  it.each([
    [['A'], 'Discovery: Alpha', 1],
    [['A', 'B', 'A1'], 'Discovery: Alpha +2', 3],
  ])('groups %j under a discovery node', async (ids, title, count) => {
    await openSample();
    await st().createDiscoveryNode(ids, 0.8123);
    const node = [...st().nodes.values()].find((n) => n.title === title)!;
    expect(node.parentId).toBe('R');
    const md = String(node.contentJson.markdown);
    expect(md).toContain('average similarity 0.812');
    for (const id of ids) expect(md).toContain('- ' + engine.nodes.get(id)!.title);
    for (const id of ids) expect(st().nodes.get(id)?.parentId).toBe(node.id);
    expect(st().undoStack.at(-1)?.label).toBe(count === 1 ? 'group discovery (1 node)' : 'group discovery (3 nodes)');
    await st().undo();
    expect(st().nodes.get('A')?.parentId).toBe('R');
    expect(st().nodes.has(node.id)).toBe(false);
  });
});

describe('faults found in use', () => {
  it('opening A and then B while A loads shows B only; closing while loading leaves no map', async () => {
    const a = engine.addMap('A', [{ id: 'RA', title: 'A root', type: 'root' }]);
    const b = engine.addMap('B', [{ id: 'RB', title: 'B root', type: 'root' }]);
    const realGet = engine.client.getMap;
    let releaseA: () => void = () => {};
    engine.client.getMap = async (id) => {
      if (id === a) await new Promise<void>((r) => (releaseA = r));
      return realGet(id);
    };
    const first = st().openMap(a);
    await st().openMap(b);
    await st().renameNode('RB', 'B renamed');
    releaseA();
    await first;
    expect(st().map?.id).toBe(b);
    expect([...st().nodes.keys()]).toEqual(['RB']);
    expect(st().undoStack.map((e) => e.label)).toEqual(['rename node']);

    const again = st().openMap(a);
    st().closeMap();
    releaseA();
    await again;
    expect(st().map).toBeNull();
  });

  it('a second request for a pair on its way is refused, and the engine\'s "already connected" reads the same', async () => {
    await openSample();
    const [one, two] = await Promise.all([st().createConnection('A', 'B'), st().createConnection('B', 'A')]);
    expect([one, two]).toEqual([true, false]);
    expect(ops().filter((o) => o === 'createConnection')).toHaveLength(1);
    expect(st().undoStack).toHaveLength(1);
    // Joined behind the store's back: the engine refuses and the store shows that connection.
    await engine.client.createConnection({ mapId: st().map!.id, sourceId: 'A1', targetId: 'B' });
    const realCreate = engine.client.createConnection;
    engine.client.createConnection = async () => {
      throw new PlanApiError(409, 'ALREADY_CONNECTED', 'already connected');
    };
    expect(await st().createConnection('B', 'A1')).toBe(false);
    engine.client.createConnection = realCreate;
    expect(st().flash).toEqual({ message: 'These two nodes are already connected', kind: 'error' });
    await vi.waitFor(() => expect(st().connections.size).toBe(2));
    expect(st().undoStack).toHaveLength(1);
  });

  it('a drag ending in a drop is one undo step that puts the subtree back where the drag began', async () => {
    await openSample();
    st().beginDrag(['A']);
    st().dragBy(300, 80);
    st().endDrag();
    // Dropped on B: placed beside it, and A's child follows by the same amount.
    expect(await st().moveNode('A', 'B', { positionX: 500, positionY: 100 })).toBe(true);
    expect(st().undoStack.map((e) => e.label)).toEqual(['move under another node']);
    expect(st().nodes.get('A')).toMatchObject({ parentId: 'B', positionX: 500, positionY: 100 });
    expect(st().nodes.get('A1')).toMatchObject({ positionX: 510, positionY: 100 });
    await st().undo();
    expect(engine.nodes.get('A')).toMatchObject({ parentId: 'R', positionX: 10, positionY: 0 });
    expect(engine.nodes.get('A1')).toMatchObject({ positionX: 20, positionY: 0 });
    await st().redo();
    expect(engine.nodes.get('A')).toMatchObject({ parentId: 'B', positionX: 500, positionY: 100 });
    expect(engine.nodes.get('A1')).toMatchObject({ positionX: 510, positionY: 100 });
  });

  it('a drop on its own parent moves it beside the parent, as part of the drag', async () => {
    await openSample();
    st().beginDrag(['A1']);
    st().dragBy(-10, 0);
    st().endDrag();
    expect(await st().moveNode('A1', 'A', { positionX: 208, positionY: 0 })).toBe(true);
    expect(st().nodes.get('A1')).toMatchObject({ positionX: 208, positionY: 0 });
    expect(st().undoStack.map((e) => e.label)).toEqual(['move node']);
    await st().undo();
    expect(st().nodes.get('A1')).toMatchObject({ parentId: 'A', positionX: 20, positionY: 0 });
    await st().redo();
    expect(st().nodes.get('A1')).toMatchObject({ positionX: 208, positionY: 0 });
  });
});

describe("the map's title", () => {
  it("follows its root's title, through undo too", async () => {
    await openSample();
    await st().renameNode('R', 'Renamed');
    expect(st().map?.title).toBe('Renamed');
    await st().renameNode('A', 'Not the map');
    await st().undo();
    await st().undo();
    expect(st().map?.title).toBe('Root');
  });
});
