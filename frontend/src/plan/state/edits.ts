// What the map's edit operations share: the engine client, the history, the
// position saves, and the local mirror of what the engine did.
import { formatApiError } from '../../core/errors';
import type { ConnectionRecord, NodeRecord } from '../../core/records';
import type { CreateConnectionBody, CreateNodeBody, PatchNodeBody, PlanApi } from '../api';
import type { History } from './history';
import type { PositionSaver } from './positions';
import type { GetState, MapState, Move, Point, SetState, UndoEntry } from './types';

/** The last drag that pushed an entry: a drop that follows it joins that entry. */
export interface DragRecord {
  entry: UndoEntry;
  before: Move[];
  after: Move[];
}

export interface EditKit {
  get: GetState;
  set: SetState;
  client: PlanApi;
  history: History;
  positions: PositionSaver;
  notify: (message: string, kind?: 'info' | 'error') => void;
  notifyError: (err: unknown) => void;
  resolve: (id: string) => string;
  /** The map's root id while that node is in the map, else null. */
  rootId: () => string | null;
  replaceNode: (node: NodeRecord) => void;
  addConnection: (conn: ConnectionRecord) => void;
  removeConnection: (id: string) => void;
  /** What the engine does on a node deletion, mirrored locally. */
  removeNode: (id: string) => void;
  /** GET the open map again and take its nodes and connections; failures are ignored. */
  reload: () => Promise<void>;
  /** Writes positions into the store at once and saves them after the pause. */
  applyPositions: (moves: Iterable<Move>) => void;
  /** An undo or redo step that puts nodes at given positions, one request after the other. */
  writePositionsStep: (moves: Move[]) => () => Promise<void>;
  /** An undo or redo step that PATCHes a node, skipped when the node has left the map. */
  patchStep: (id: string, body: () => PatchNodeBody) => () => Promise<void>;
  recreateNode: (record: NodeRecord, mapId: string) => Promise<NodeRecord>;
  recreateConnection: (record: ConnectionRecord, withLabel: boolean) => Promise<ConnectionRecord>;
  /** The given nodes and all their descendants, each once. */
  withDescendants: (ids: Iterable<string>) => string[];
  lastDrag: DragRecord | null;
}

/** The open map's root while that node is in the map, else null. */
export function openRootId({ map, nodes }: Pick<MapState, 'map' | 'nodes'>): string | null {
  const id = map?.rootNodeId ?? null;
  return id !== null && nodes.has(id) ? id : null;
}

export function createEditKit(get: GetState, set: SetState, client: PlanApi, history: History, positions: PositionSaver): EditKit {
  const notify = (message: string, kind: 'info' | 'error' = 'info') => set({ flash: { message, kind } });
  const resolve = (id: string) => history.ids.resolve(id);

  const replaceNode = (node: NodeRecord) => {
    const { map, nodes: current } = get();
    const nodes = new Map(current);
    nodes.set(node.id, { ...node });
    // The engine names the map after its root: the toolbar follows at once.
    const renamed = map !== null && node.id === map.rootNodeId && node.title !== map.title;
    set(renamed ? { nodes, map: { ...map, title: node.title } } : { nodes });
  };
  const addConnection = (conn: ConnectionRecord) => {
    const connections = new Map(get().connections);
    connections.set(conn.id, { ...conn });
    set({ connections });
  };

  const kit: EditKit = {
    get,
    set,
    client,
    history,
    positions,
    notify,
    notifyError: (err) => notify(formatApiError(err as Error), 'error'),
    resolve,
    rootId: () => openRootId(get()),
    replaceNode,
    addConnection,
    removeConnection: (id) => {
      if (!get().connections.has(id)) return;
      const connections = new Map(get().connections);
      connections.delete(id);
      set({ connections });
    },
    removeNode: (id) => {
      const st = get();
      const nodes = new Map(st.nodes);
      nodes.delete(id);
      for (const [cid, n] of nodes) if (n.parentId === id) nodes.set(cid, { ...n, parentId: null });
      const connections = new Map(st.connections);
      for (const [cid, c] of connections) if (c.sourceId === id || c.targetId === id) connections.delete(cid);
      set({
        nodes,
        connections,
        selectedIds: st.selectedIds.filter((s) => s !== id),
        ...(st.editingNodeId === id ? { editingNodeId: null, editingSource: null } : {}),
      });
    },
    reload: async () => {
      const map = get().map;
      if (!map) return;
      try {
        const answer = await client.getMap(map.id);
        if (get().map?.id !== map.id) return;
        set({
          nodes: new Map(answer.nodes.map((n) => [n.id, n])),
          connections: new Map(answer.connections.map((c) => [c.id, c])),
        });
      } catch {
        // The state stays as the steps left it.
      }
    },
    applyPositions: (moves) => {
      const nodes = new Map(get().nodes);
      const saved: Move[] = [];
      for (const [id, p] of moves) {
        const node = nodes.get(id);
        if (!node) continue;
        nodes.set(id, { ...node, positionX: p.x, positionY: p.y });
        saved.push([id, p]);
      }
      if (saved.length === 0) return;
      set({ nodes });
      positions.enqueue(saved);
    },
    writePositionsStep: (moves) => async () => {
      const targets = moves.map(([id, p]) => [resolve(id), p] as [string, Point]);
      for (const [id] of targets) positions.forget(id);
      for (const [id, p] of targets) {
        if (!get().nodes.has(id)) continue;
        replaceNode((await client.patchNode(id, { positionX: p.x, positionY: p.y })).node);
      }
    },
    patchStep: (id, body) => async () => {
      const rid = resolve(id);
      if (!get().nodes.has(rid)) return;
      const b = body();
      if ('positionX' in b || 'positionY' in b) positions.forget(rid);
      replaceNode((await client.patchNode(rid, b)).node);
    },
    recreateNode: async (record, mapId) => {
      const parentId = record.parentId === null ? null : resolve(record.parentId);
      // A map has one root, never under another node: a stray node of type
      // "root" (made by an older version) comes back as an ordinary node.
      const type = record.type === 'root' && (parentId !== null || openRootId(get()) !== null) ? 'node' : record.type;
      const body: CreateNodeBody = {
        mapId,
        parentId,
        title: record.title,
        type,
        entityType: record.entityType,
        contentJson: record.contentJson,
        positionX: record.positionX,
        positionY: record.positionY,
        metadata: record.metadata,
        styleJson: record.styleJson,
        collapsed: record.collapsed,
      };
      const { node } = await client.createNode(body);
      history.ids.record(record.id, node.id);
      replaceNode(node);
      return node;
    },
    recreateConnection: async (record, withLabel) => {
      const body: CreateConnectionBody = { mapId: record.mapId, sourceId: resolve(record.sourceId), targetId: resolve(record.targetId) };
      if (withLabel) body.label = record.label;
      if (record.qualifier) body.qualifier = record.qualifier;
      const { connection } = await client.createConnection(body);
      history.ids.record(record.id, connection.id);
      addConnection(connection);
      return connection;
    },
    withDescendants: (ids) => {
      const children = new Map<string, string[]>();
      for (const n of get().nodes.values()) {
        if (n.parentId === null) continue;
        const list = children.get(n.parentId);
        if (list) list.push(n.id);
        else children.set(n.parentId, [n.id]);
      }
      const seen = new Set<string>();
      const out: string[] = [];
      for (const start of ids) {
        const stack = [start];
        while (stack.length > 0) {
          const id = stack.pop()!;
          if (seen.has(id)) continue;
          seen.add(id);
          out.push(id);
          const kids = children.get(id);
          if (kids) for (let i = kids.length - 1; i >= 0; i--) stack.push(kids[i]!);
        }
      }
      return out;
    },
    lastDrag: null,
  };
  return kit;
}
