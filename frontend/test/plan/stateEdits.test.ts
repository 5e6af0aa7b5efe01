// The map store's edit parts on their own: tree operations, connections, the
// shared edit kit and the session, each over a small in-memory engine.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { useLangStore } from '../../src/core/i18n';
import type { MapDetail, PlanApi } from '../../src/plan/api';
import { PlanApiError } from '../../src/plan/api';
import { arrangeActions } from '../../src/plan/state/arrange';
import { connectionActions } from '../../src/plan/state/connections';
import { createEditKit } from '../../src/plan/state/edits';
import { createHistory } from '../../src/plan/state/history';
import { INITIAL } from '../../src/plan/state/initial';
import { createPositionSaver } from '../../src/plan/state/positions';
import { listMapsSeeding, sessionActions } from '../../src/plan/state/session';
import { treeActions } from '../../src/plan/state/tree';
import type { FlashMessage, MapState, SetState } from '../../src/plan/state/types';
import { fakeEngine, type FakeEngine } from './fakeClient';

beforeEach(() => useLangStore.setState({ lang: 'en' }));

/** One part's world: a plain state holder, the history, the position saves and the kit, over `client`. */
function rig(client: (engine: FakeEngine) => PlanApi = (e) => e.client) {
  const engine = fakeEngine();
  let state = { ...INITIAL } as MapState;
  const notices: FlashMessage[] = [];
  const get = () => state;
  const set: SetState = (p) => {
    const patch = typeof p === 'function' ? p(state) : p;
    state = { ...state, ...patch };
    if (patch.flash) notices.push(patch.flash);
  };
  const history = createHistory({ get, set, notify: (message, kind = 'info') => set({ flash: { message, kind } }) });
  const positions = createPositionSaver({ client: engine.client, onError: (message) => notices.push({ message, kind: 'error' }) });
  const kit = createEditKit(get, set, client(engine), history, positions);
  const errors = () => notices.filter((n) => n.kind === 'error').map((n) => n.message);
  return { engine, kit, get, history, notices, errors };
}

/** A rig with this map open: R (the root) → A → A1, R → B. */
async function opened(extra: Parameters<FakeEngine['addMap']>[1] = [], client?: (engine: FakeEngine) => PlanApi) {
  const r = rig(client);
  const mapId = r.engine.addMap('Trip', [
    { id: 'R', title: 'Trip', type: 'root' },
    { id: 'A', title: 'Alpha', parentId: 'R', positionY: 100 },
    { id: 'A1', title: 'Alpha child', parentId: 'A', positionY: 200 },
    { id: 'B', title: 'Beta', parentId: 'R', positionX: 300 },
    ...extra,
  ]);
  const answer = await r.engine.client.getMap(mapId);
  r.kit.set({ map: answer.map, nodes: new Map(answer.nodes.map((n) => [n.id, n])), connections: new Map() });
  r.engine.calls.length = 0;
  return { ...r, mapId, tree: treeActions(r.kit), links: connectionActions(r.kit) };
}

type Opened = Awaited<ReturnType<typeof opened>>;
const ops = (r: Opened) => r.engine.calls.map((c) => c.op);
const parentOf = (r: Opened, id: string) => r.get().nodes.get(id)?.parentId;
const at = (r: Opened, id: string) => {
  const n = r.get().nodes.get(id)!;
  return [n.positionX, n.positionY];
};

describe('tree operations', () => {
  it.each([
    ['delete the map root', (r: Opened) => r.tree.deleteNode('R'), false, 'The root node cannot be deleted: use the list to remove the map'],
    ['move the map root', (r: Opened) => r.tree.moveNode('R', 'B'), false, 'The root node cannot be moved under another node'],
    ['move under a node not in the map', (r: Opened) => r.tree.moveNode('A', 'gone'), false, 'The target node is no longer in the map'],
    ['move under its own child', (r: Opened) => r.tree.moveNode('A', 'A1'), false, 'Move rejected: it would create a cycle in the hierarchy'],
    ['move under itself', (r: Opened) => r.tree.moveNode('A', 'A'), false, 'Move rejected: it would create a cycle in the hierarchy'],
    // Only the map's own root is protected: a stray node of type "root" is an ordinary node.
    ['move a stray "root" node', (r: Opened) => r.tree.moveNode('S', 'B'), true, '"Stray" moved under "Beta" (Undo available)'],
    ['delete a stray "root" node', (r: Opened) => r.tree.deleteNode('S'), true, 'Node deleted'],
  ] as const)('%s', async (_label, act, ok, notice) => {
    const r = await opened([{ id: 'S', title: 'Stray', type: 'root' }]);
    expect(await act(r)).toBe(ok);
    expect(r.notices.at(-1)?.message).toBe(notice);
    expect(r.get().undoStack).toHaveLength(ok ? 1 : 0);
    if (!ok) expect(ops(r)).toEqual([]);
  });

  it.each([
    ['createNode', 'createNode', (r: Opened) => r.tree.createNode({ parentId: 'A' })],
    ['renameNode', 'patchNode', (r: Opened) => r.tree.renameNode('A', 'Renamed')],
    ['deleteNode', 'deleteNode', (r: Opened) => r.tree.deleteNode('A')],
    ['moveNode', 'patchNode', (r: Opened) => r.tree.moveNode('A', 'B')],
  ] as const)('%s refused by the engine changes nothing and leaves no undo step', async (_label, op, act) => {
    const r = await opened();
    const before = r.get().nodes;
    r.engine.failNext(op, new PlanApiError(400, 'VALIDATION', 'refused here'));
    expect(await act(r)).toBeFalsy();
    expect(r.get().nodes).toBe(before);
    expect(r.get().undoStack).toEqual([]);
    expect(r.errors()).toEqual(['refused here']);
  });

  it('a deletion undone brings back the node under its parent, its children under it and its connections; redo removes the copy', async () => {
    const r = await opened();
    r.kit.addConnection((await r.engine.client.createConnection({ mapId: r.mapId, sourceId: 'B', targetId: 'A' })).connection);
    expect(await r.tree.deleteNode('A')).toBe(true);
    expect([r.get().nodes.has('A'), parentOf(r, 'A1'), r.get().connections.size]).toEqual([false, null, 0]);

    await r.history.undo();
    const copy = [...r.get().nodes.values()].find((n) => n.title === 'Alpha')!;
    expect(copy.id).not.toBe('A');
    expect([copy.parentId, copy.positionY, parentOf(r, 'A1')]).toEqual(['R', 100, copy.id]);
    expect([...r.get().connections.values()].map((c) => [c.sourceId, c.targetId])).toEqual([['B', copy.id]]);
    // The store shows what the engine holds.
    expect(r.engine.nodes.get('A1')?.parentId).toBe(copy.id);

    await r.history.redo();
    expect([r.get().nodes.has(copy.id), r.engine.nodes.has(copy.id), parentOf(r, 'A1'), r.get().connections.size]).toEqual([false, false, null, 0]);
    expect(r.errors()).toEqual([]);
  });

  it('a drag that ends in a drop on another parent is one undo step for the whole subtree', async () => {
    const r = await opened();
    const arrange = arrangeActions(r.kit);
    arrange.beginDrag(['A']);
    arrange.dragBy(400, 50);
    arrange.endDrag();
    expect(await r.tree.moveNode('A', 'B', { positionX: 400, positionY: 150 })).toBe(true);
    expect(r.get().undoStack).toHaveLength(1);
    expect([parentOf(r, 'A'), at(r, 'A'), at(r, 'A1')]).toEqual(['B', [400, 150], [400, 250]]);

    await r.history.undo();
    expect([parentOf(r, 'A'), at(r, 'A'), at(r, 'A1')]).toEqual(['R', [0, 100], [0, 200]]);
    expect(r.engine.nodes.get('A')).toMatchObject({ parentId: 'R', positionX: 0, positionY: 100 });
    await r.history.redo();
    expect([parentOf(r, 'A'), at(r, 'A'), at(r, 'A1')]).toEqual(['B', [400, 150], [400, 250]]);
    expect(r.errors()).toEqual([]);
  });
});

describe('connections', () => {
  it.each([
    ['a node to itself', 'A', 'A', 'A connection cannot point to the node itself'],
    ['a pair already joined the other way', 'A', 'B', 'These two nodes are already connected'],
  ] as const)('refuses %s without asking the engine', async (_label, from, to, notice) => {
    const r = await opened();
    r.kit.addConnection((await r.engine.client.createConnection({ mapId: r.mapId, sourceId: 'B', targetId: 'A' })).connection);
    r.engine.calls.length = 0;
    expect(await r.links.createConnection(from, to)).toBe(false);
    expect(r.errors()).toEqual([notice]);
    expect(ops(r)).toEqual([]);
  });

  it('refuses a pair while its creation is on its way, in either direction, and takes it again after a failure', async () => {
    const r = await opened();
    r.engine.failNext('createConnection', new PlanApiError(400, 'VALIDATION', 'refused here'));
    const first = r.links.createConnection('A', 'B');
    expect(await r.links.createConnection('B', 'A')).toBe(false);
    expect(await first).toBe(false);
    expect(r.errors()).toEqual(['These two nodes are already connected', 'refused here']);
    expect(await r.links.createConnection('B', 'A')).toBe(true);
    expect(ops(r)).toEqual(['createConnection', 'createConnection']);
  });

  it.each([
    // Joined elsewhere meanwhile: said as the local check says it, and the map is read again to show it.
    ['already connected', new PlanApiError(409, 'ALREADY_CONNECTED', 'raw'), 'These two nodes are already connected', ['createConnection', 'getMap'], 1],
    ['another refusal', new PlanApiError(400, 'OTHER_MAP', 'a node of another map'), 'a node of another map', ['createConnection'], 0],
  ] as const)('an engine refusal: %s', async (_label, err, notice, calls, shown) => {
    const r = await opened();
    await r.engine.client.createConnection({ mapId: r.mapId, sourceId: 'B', targetId: 'A' });
    r.engine.calls.length = 0;
    r.engine.failNext('createConnection', err);
    expect(await r.links.createConnection('A', 'B')).toBe(false);
    expect(r.errors()).toEqual([notice]);
    expect(ops(r)).toEqual(calls);
    expect(r.get().connections.size).toBe(shown);
    expect(r.get().undoStack).toEqual([]);
  });

  it('undo and redo of a creation and a deletion follow the connection through its new ids', async () => {
    const r = await opened();
    expect(await r.links.createConnection('A', 'B', 'supports')).toBe(true);
    await r.history.undo();
    expect([r.get().connections.size, r.engine.connections.size]).toEqual([0, 0]);
    await r.history.redo();
    const again = [...r.engine.connections.values()];
    expect(again.map((c) => [c.sourceId, c.targetId, c.qualifier])).toEqual([['A', 'B', 'supports']]);
    expect([...r.get().connections.keys()]).toEqual([again[0]!.id]);
    expect(await r.links.deleteConnection(again[0]!.id)).toBe(true);
    await r.history.undo();
    expect([...r.engine.connections.values()].map((c) => c.qualifier)).toEqual(['supports']);
    // The creation's undo, two entries back, deletes the connection as it lives now.
    await r.history.redo();
    await r.history.undo();
    await r.history.undo();
    expect([r.get().connections.size, r.engine.connections.size]).toEqual([0, 0]);
    expect(r.errors()).toEqual([]);
  });
});

describe('the edit kit', () => {
  it('mirrors a node deletion as the engine does it: children top-level, its connections, selection and title edit gone', async () => {
    const r = await opened();
    r.kit.addConnection((await r.engine.client.createConnection({ mapId: r.mapId, sourceId: 'A', targetId: 'B' })).connection);
    r.kit.set({ selectedIds: ['A', 'B'], editingNodeId: 'A', editingSource: 'canvas' });
    r.kit.removeNode('A');
    expect(r.get()).toMatchObject({ selectedIds: ['B'], editingNodeId: null, editingSource: null });
    expect([r.get().nodes.has('A'), parentOf(r, 'A1'), r.get().connections.size]).toEqual([false, null, 0]);
  });

  it('names the map after its root when the root is renamed, and only then', async () => {
    const r = await opened();
    r.kit.replaceNode({ ...r.get().nodes.get('A')!, title: 'Other' });
    expect(r.get().map?.title).toBe('Trip');
    r.kit.replaceNode({ ...r.get().nodes.get('R')!, title: 'Journey' });
    expect(r.get().map?.title).toBe('Journey');
  });

  it.each([
    ['a second root at the top', null, true, 'node'],
    ['a root under another node', 'A', false, 'node'],
    ['the root when the map has none', null, false, 'root'],
  ] as const)('re-creates %s with the type the engine takes, and remaps its id', async (_label, parentId, rootPresent, type) => {
    const r = await opened();
    if (!rootPresent) {
      r.engine.nodes.delete('R');
      r.kit.removeNode('R');
    }
    const record = { ...r.get().nodes.get('B')!, id: 'old', type: 'root' as const, parentId };
    const made = await r.kit.recreateNode(record, r.mapId);
    expect(made.type).toBe(type);
    expect(r.kit.resolve('old')).toBe(made.id);
    expect(r.get().nodes.get(made.id)?.title).toBe('Beta');
  });

  it('skips a step for a node that left the map, and ignores a reload answered after another map was opened', async () => {
    let gate: Promise<void> | null = null;
    let release = () => {};
    const r = await opened([], (engine) => ({
      ...engine.client,
      getMap: async (id) => {
        const answer = await engine.client.getMap(id);
        if (gate) await gate;
        return answer;
      },
    }));
    await r.kit.patchStep('gone', () => ({ title: 'x' }))();
    expect(ops(r)).toEqual([]);
    gate = new Promise<void>((go) => (release = go));
    r.engine.nodes.delete('B');
    const reload = r.kit.reload();
    await vi.waitFor(() => expect(ops(r)).toEqual(['getMap']));
    r.kit.set({ map: { ...r.get().map!, id: 'another' } });
    release();
    await reload;
    expect(r.get().nodes.has('B')).toBe(true);
  });

  it('lists nodes with their descendants once each, depth first', async () => {
    const r = await opened([{ id: 'A2', title: 'Second', parentId: 'A' }]);
    expect(r.kit.withDescendants(['A1', 'A', 'B'])).toEqual(['A1', 'A', 'A2', 'B']);
  });
});

describe('the session', () => {
  it.each([
    ['an ordinary start', false, false, ['listMaps'], ['Mine']],
    ['the first start: examples in the interface language', true, false, ['listMaps', 'seedExamples', 'listMaps'], ['Mine', 'example en']],
    ['the first start, seeding failed: the list alone', true, true, ['listMaps', 'seedExamples', 'listMaps'], ['Mine']],
  ] as const)('lists the maps on %s', async (_label, firstRun, seedFails, calls, titles) => {
    const engine = fakeEngine();
    engine.addMap('Mine');
    engine.firstRunSeed = firstRun;
    if (seedFails) engine.failNext('seedExamples');
    expect((await listMapsSeeding(engine.client)).map((m) => m.title)).toEqual(titles);
    expect(engine.calls.map((c) => c.op)).toEqual(calls);
  });

  /** Session actions whose map answers wait until released, by map id. */
  const gatedSession = () => {
    const gates = new Map<string, () => void>();
    const r = rig((engine) => ({
      ...engine.client,
      getMap: async (id) => {
        const answer: MapDetail = await engine.client.getMap(id);
        await new Promise<void>((go) => gates.set(id, go));
        return answer;
      },
    }));
    const release = async (id: string) => {
      await vi.waitFor(() => expect(gates.has(id)).toBe(true));
      const go = gates.get(id)!;
      gates.delete(id);
      go();
    };
    return { ...r, session: sessionActions(r.kit), release };
  };

  it('takes only the answer for the map asked for last', async () => {
    const r = gatedSession();
    const a = r.engine.addMap('A', [{ id: 'ra', title: 'A', type: 'root' }]);
    const b = r.engine.addMap('B', [{ id: 'rb', title: 'B', type: 'root' }]);
    const openA = r.session.openMap(a);
    const openB = r.session.openMap(b);
    await r.release(b);
    await openB;
    r.history.push('a step in B', async () => {}, async () => {});
    await r.release(a);
    await openA;
    expect(r.get().map?.id).toBe(b);
    expect([...r.get().nodes.keys()]).toEqual(['rb']);
    expect(r.get().undoStack.map((e) => e.label)).toEqual(['a step in B']);

    // Closed while loading: nothing comes back.
    const late = r.session.openMap(a);
    r.session.closeMap();
    await r.release(a);
    await late;
    expect([r.get().map, r.get().nodes.size, r.get().undoStack.length]).toEqual([null, 0, 0]);
  });

  it('reports failures of the list, of a new map and of a deletion, and closes the map it deleted', async () => {
    const r = gatedSession();
    r.engine.failNext('listMaps', new PlanApiError(500, 'INTERNAL', 'list failed'));
    await r.session.refreshMaps();
    expect(r.get()).toMatchObject({ mapsLoading: false, mapsError: 'list failed' });
    r.engine.failNext('createMap', new PlanApiError(400, 'TOO_LONG', 'title too long'));
    expect(await r.session.createMap('x')).toBeNull();
    r.engine.failNext('deleteMap', new PlanApiError(404, 'NOT_FOUND', 'map not found'));
    expect(await r.session.deleteMap('nope')).toBe(false);
    expect(r.errors()).toEqual(['title too long', 'map not found']);

    const made = (await r.session.createMap('Kept'))!;
    expect(r.get()).toMatchObject({ mapsError: null, maps: [expect.objectContaining({ title: 'Kept' })] });
    const opening = r.session.openMap(made.id);
    await r.release(made.id);
    await opening;
    expect(r.get().map?.id).toBe(made.id);
    expect(await r.session.deleteMap(made.id)).toBe(true);
    expect([r.get().map, r.get().maps]).toEqual([null, []]);
  });
});
