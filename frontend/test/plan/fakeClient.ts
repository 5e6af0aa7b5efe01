// An in-memory engine behind the maps client's interface, recording every call.
import type { ConnectionRecord, MapRecord, NodeRecord } from '../../src/core/records';
import { PlanApiError, type PlanApi } from '../../src/plan/api';

export interface FakeEngine {
  client: PlanApi;
  calls: Array<{ op: string; args: unknown[] }>;
  maps: Map<string, MapRecord>;
  nodes: Map<string, NodeRecord>;
  connections: Map<string, ConnectionRecord>;
  /** The next call of this operation fails with the given error. */
  failNext: (op: keyof PlanApi, err?: Error) => void;
  firstRunSeed: boolean;
  addMap: (title: string, nodes?: Array<Partial<NodeRecord> & { id: string }>) => string;
}

const STAMP = '2026-01-01T00:00:00.000Z';

export function fakeEngine(): FakeEngine {
  let seq = 0;
  const nextId = (p: string) => `${p}${++seq}`;
  const maps = new Map<string, MapRecord>();
  const nodes = new Map<string, NodeRecord>();
  const connections = new Map<string, ConnectionRecord>();
  const calls: FakeEngine['calls'] = [];
  const failures = new Map<string, Error>();
  const engine = { firstRunSeed: false } as FakeEngine;

  const makeNode = (mapId: string, b: Partial<NodeRecord>): NodeRecord => ({
    id: b.id ?? nextId('n'),
    mapId,
    type: b.type ?? 'node',
    entityType: b.entityType ?? null,
    title: b.title ?? '',
    contentJson: b.contentJson ?? {},
    metadata: b.metadata ?? {},
    positionX: b.positionX ?? 0,
    positionY: b.positionY ?? 0,
    parentId: b.parentId ?? null,
    styleJson: b.styleJson ?? {},
    collapsed: b.collapsed ?? false,
    createdAt: STAMP,
    updatedAt: STAMP,
  });
  const notFound = (what: string) => new PlanApiError(404, 'NOT_FOUND', `${what} not found`);

  const wrap = <A extends unknown[], R>(op: string, fn: (...args: A) => R) =>
    async (...args: A): Promise<Awaited<R>> => {
      calls.push({ op, args: JSON.parse(JSON.stringify(args)) as unknown[] });
      await Promise.resolve();
      const fail = failures.get(op);
      if (fail) {
        failures.delete(op);
        throw fail;
      }
      return fn(...args) as Awaited<R>;
    };

  const client: PlanApi = {
    listMaps: wrap('listMaps', () => ({
      maps: [...maps.values()].map((m) => ({ ...m, nodeCount: [...nodes.values()].filter((n) => n.mapId === m.id).length })),
      firstRunSeed: engine.firstRunSeed,
    })),
    createMap: wrap('createMap', (title: string) => {
      const id = engine.addMap(title);
      return { map: { ...maps.get(id)! } };
    }),
    getMap: wrap('getMap', (id: string) => {
      const map = maps.get(id);
      if (!map) throw notFound('map');
      return {
        map: { ...map },
        nodes: [...nodes.values()].filter((n) => n.mapId === id).map((n) => ({ ...n })),
        connections: [...connections.values()].filter((c) => c.mapId === id).map((c) => ({ ...c })),
      };
    }),
    deleteMap: wrap('deleteMap', (id: string) => {
      if (!maps.delete(id)) throw notFound('map');
      return { deleted: true, id };
    }),
    seedExamples: wrap('seedExamples', (lang: string) => {
      engine.firstRunSeed = false;
      engine.addMap(`example ${lang}`);
      return { seeded: true };
    }),
    createNode: wrap('createNode', (b) => {
      const map = maps.get(b.mapId);
      if (!map) throw notFound('map');
      // As the engine: one root per map, never under another node.
      if (b.type === 'root') {
        if (b.parentId !== null) throw new PlanApiError(400, 'ROOT_PARENT', 'a root node cannot have a parent');
        if (map.rootNodeId !== null && nodes.has(map.rootNodeId)) throw new PlanApiError(400, 'ROOT_EXISTS', 'this map already has a root node');
      }
      const n = makeNode(b.mapId, { ...b, id: undefined } as Partial<NodeRecord>);
      nodes.set(n.id, n);
      if (n.type === 'root') maps.set(map.id, { ...map, rootNodeId: n.id });
      return { node: { ...n } };
    }),
    patchNode: wrap('patchNode', (id: string, b) => {
      const n = nodes.get(id);
      if (!n) throw notFound('node');
      const next = { ...n, ...b } as NodeRecord;
      nodes.set(id, next);
      return { node: { ...next } };
    }),
    deleteNode: wrap('deleteNode', (id: string) => {
      if (!nodes.delete(id)) throw notFound('node');
      for (const [k, n] of nodes) if (n.parentId === id) nodes.set(k, { ...n, parentId: null });
      for (const [k, c] of connections) if (c.sourceId === id || c.targetId === id) connections.delete(k);
      return { deleted: true, id };
    }),
    createConnection: wrap('createConnection', (b) => {
      if (!nodes.has(b.sourceId) || !nodes.has(b.targetId)) throw notFound('node');
      const c: ConnectionRecord = {
        id: nextId('c'),
        mapId: b.mapId,
        sourceId: b.sourceId,
        targetId: b.targetId,
        label: b.label ?? '',
        weight: null,
        qualifier: b.qualifier ?? null,
        confidence: null,
        contentJson: {},
        styleJson: {},
        aiGenerated: false,
        createdAt: STAMP,
        updatedAt: STAMP,
      };
      connections.set(c.id, c);
      return { connection: { ...c } };
    }),
    deleteConnection: wrap('deleteConnection', (id: string) => {
      if (!connections.delete(id)) throw notFound('connection');
      return { deleted: true, id };
    }),
  };

  engine.addMap = (title, list = []) => {
    const id = nextId('m');
    let rootNodeId: string | null = null;
    for (const spec of list) {
      const n = makeNode(id, spec);
      nodes.set(n.id, n);
      if (n.type === 'root' && rootNodeId === null) rootNodeId = n.id;
    }
    maps.set(id, { id, workspaceId: 'w', title, rootNodeId, createdAt: STAMP, updatedAt: STAMP });
    return id;
  };
  Object.assign(engine, {
    client,
    calls,
    maps,
    nodes,
    connections,
    failNext: (op: string, err = new PlanApiError(500, 'DATABASE_ERROR', 'boom')) => failures.set(op, err),
  });
  return engine;
}
