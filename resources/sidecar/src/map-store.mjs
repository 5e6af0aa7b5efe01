/**
 * Maps, nodes and connections in the database. Every operation that writes
 * more than one row runs in one transaction; reads and checks happen inside it
 * too, so a request sees and changes one consistent state.
 */

import { randomUUID } from 'node:crypto';
import { HttpError, badRequest, notFound } from './errors.mjs';

/** @typedef {import('better-sqlite3').Database} DB */
/** @typedef {import('./records.mjs').MapRow} MapRow */
/** @typedef {import('./records.mjs').NodeRow} NodeRow */
/** @typedef {import('./records.mjs').ConnectionRow} ConnectionRow */
/** @typedef {MapRow & { node_count: number }} MapSummaryRow */

/** Name of the workspace made when the first map needs one. */
export const DEFAULT_WORKSPACE_NAME = 'Workspace';

/** Parent chains longer than this are treated as broken. */
const MAX_DEPTH = 10000;

/** Offsets of a node placed next to its parent, and between siblings. */
export const CHILD_OFFSET_X = 260;
export const SIBLING_GAP_Y = 90;
export const TOP_LEVEL_GAP_Y = 140;

/**
 * Fields of a node as the store writes them: texts, numbers and JSON texts.
 * @typedef {object} NodeInput
 * @property {string} mapId
 * @property {string} title
 * @property {string | null} parentId
 * @property {string} [type]
 * @property {string | null} [entityType]
 * @property {string} [contentJson]
 * @property {string} [metadata]
 * @property {string} [styleJson]
 * @property {0 | 1} [collapsed]
 * @property {number} [positionX]
 * @property {number} [positionY]
 */

/**
 * Changes to a node, by column name.
 * @typedef {Partial<{ title: string, entity_type: string | null, content_json: string, metadata: string,
 *   parent_id: string | null, position_x: number, position_y: number, style_json: string, collapsed: 0 | 1 }>} NodeChanges
 */

/**
 * @typedef {object} ConnectionInput
 * @property {string} mapId
 * @property {string} sourceId
 * @property {string} targetId
 * @property {string} [label]
 * @property {number | null} [weight]
 * @property {string | null} [qualifier]
 * @property {number | null} [confidence]
 * @property {string} [contentJson]
 * @property {string} [styleJson]
 * @property {0 | 1} [aiGenerated]
 */

/**
 * @param {DB} db
 */
export function createMapStore(db) {
  const q = {
    firstWorkspace: db.prepare('SELECT id FROM workspaces ORDER BY created_at, rowid LIMIT 1').pluck(),
    insertWorkspace: db.prepare('INSERT INTO workspaces (id, name, created_at) VALUES (?, ?, ?)'),
    listMaps: db.prepare(
      `SELECT m.*, (SELECT count(*) FROM nodes n WHERE n.map_id = m.id) AS node_count
       FROM maps m ORDER BY m.created_at DESC, m.rowid DESC`,
    ),
    map: db.prepare('SELECT * FROM maps WHERE id = ?'),
    insertMap: db.prepare(
      'INSERT INTO maps (id, workspace_id, title, root_node_id, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)',
    ),
    touchMap: db.prepare('UPDATE maps SET updated_at = ? WHERE id = ?'),
    setRoot: db.prepare('UPDATE maps SET root_node_id = ? WHERE id = ?'),
    titleFromRoot: db.prepare('UPDATE maps SET title = ? WHERE root_node_id = ?'),
    deleteMap: db.prepare('DELETE FROM maps WHERE id = ?'),
    // One map's records as JSON lists, joined from the records each row keeps
    // (see the migration 0003_stored_records.sql), as UTF-8 bytes that go to
    // the answer as they are. Creation order: the interface keeps it as the
    // order of its outline (the map_id index yields one map's rows in rowid
    // order, so no sort runs).
    mapNodesJson: db
      .prepare(`SELECT CAST('[' || coalesce(group_concat(record_json, ','), '') || ']' AS BLOB)
                FROM (SELECT record_json FROM nodes WHERE map_id = ? ORDER BY rowid)`)
      .pluck(),
    mapConnectionsJson: db
      .prepare(`SELECT CAST('[' || coalesce(group_concat(record_json, ','), '') || ']' AS BLOB)
                FROM (SELECT record_json FROM connections WHERE map_id = ? ORDER BY rowid)`)
      .pluck(),
    node: db.prepare('SELECT * FROM nodes WHERE id = ?'),
    recordJson: db.prepare('SELECT record_json FROM nodes WHERE id = ?').pluck(),
    nodeRef: db.prepare('SELECT id, map_id, parent_id, type FROM nodes WHERE id = ?'),
    parentOf: db.prepare('SELECT parent_id FROM nodes WHERE id = ?').pluck(),
    lastChild: db.prepare(
      'SELECT max(position_y) AS y, count(*) AS n FROM nodes WHERE map_id = ? AND parent_id = ?',
    ),
    lowestTopLevel: db.prepare(
      'SELECT max(position_y) AS y, min(position_x) AS x, count(*) AS n FROM nodes WHERE map_id = ? AND parent_id IS NULL',
    ),
    insertNode: db.prepare(
      `INSERT INTO nodes (id, map_id, type, entity_type, title, content_json, metadata, position_x, position_y,
         parent_id, style_json, collapsed, created_at, updated_at)
       VALUES (@id, @map_id, @type, @entity_type, @title, @content_json, @metadata, @position_x, @position_y,
         @parent_id, @style_json, @collapsed, @created_at, @updated_at)`,
    ),
    deleteNode: db.prepare('DELETE FROM nodes WHERE id = ?'),
    connection: db.prepare('SELECT * FROM connections WHERE id = ?'),
    insertConnection: db.prepare(
      `INSERT INTO connections (id, map_id, source_id, target_id, label, weight, qualifier, confidence,
         content_json, style_json, ai_generated, created_at, updated_at)
       VALUES (@id, @map_id, @source_id, @target_id, @label, @weight, @qualifier, @confidence,
         @content_json, @style_json, @ai_generated, @created_at, @updated_at)`,
    ),
    deleteConnection: db.prepare('DELETE FROM connections WHERE id = ?'),
    connectionBetween: db
      .prepare(
        `SELECT id FROM connections WHERE source_id = @a AND target_id = @b
         UNION ALL SELECT id FROM connections WHERE source_id = @b AND target_id = @a LIMIT 1`,
      )
      .pluck(),
  };

  /**
   * Prepares statements once per set of columns they change.
   * @param {(columns: string[], sets: string) => import('better-sqlite3').Statement} make
   *   given the columns and their "column = @column" list
   */
  function statementsByColumns(make) {
    /** @type {Map<string, import('better-sqlite3').Statement>} */
    const made = new Map();
    return (/** @type {string[]} */ columns) => {
      const key = columns.join(',');
      let statement = made.get(key);
      if (!statement) {
        statement = make(columns, columns.map((c) => `${c} = @${c}`).join(', '));
        made.set(key, statement);
      }
      return statement;
    };
  }

  /**
   * Moves of a node (position_x, position_y or both): the row and its stored
   * record in one statement (the record's trigger leaves a row alone whose
   * record the statement wrote; see 0004_node_moves.sql). The record's
   * numbers and time are made as its view makes them.
   */
  const moveStatement = statementsByColumns((columns, sets) => {
    const fields = columns.map((c) => `'$.${c === 'position_x' ? 'positionX' : 'positionY'}', CAST(@${c} AS REAL)`).join(', ');
    return db
      .prepare(
        `UPDATE nodes SET ${sets}, updated_at = @updated_at, record_json = json_set(record_json, ${fields}, '$.updatedAt',
           strftime('%Y-%m-%dT%H:%M:%S', @updated_at / 1000, 'unixepoch') || printf('.%03dZ', @updated_at % 1000))
         WHERE id = @id RETURNING record_json`,
      )
      .pluck();
  });

  /**
   * One move written now.
   * @param {string} id
   * @param {{ position_x?: number, position_y?: number }} changes
   * @param {number} now
   * @returns {string} the node's record, as JSON
   */
  function writeMove(id, changes, now) {
    const record = /** @type {string | null | undefined} */ (moveStatement(Object.keys(changes)).get({ ...changes, id, updated_at: now }));
    if (record === undefined) throw notFound('node');
    // A row without a stored record (never so when the engine wrote it)
    // had it rebuilt by its trigger.
    return record ?? /** @type {string} */ (q.recordJson.get(id));
  }

  /**
   * Moves are the most frequent write by far (every drag ends in one per
   * moved node, sent together), and a commit costs more than the statement
   * itself. So the moves that arrive in one turn of the event loop are
   * written at its end in one transaction, each answered once it is
   * committed. A move of a node that is not there fails alone; a failure of
   * the database itself has every move of the batch tried again on its own,
   * so that each answer tells how its own write went.
   * @typedef {{ id: string, changes: { position_x?: number, position_y?: number },
   *   resolve: (record: string) => void, reject: (err: unknown) => void }} PendingMove
   */
  /** @type {PendingMove[]} */
  let pendingMoves = [];
  const writeMovesTogether = db.transaction((/** @type {PendingMove[]} */ moves, /** @type {number} */ now) =>
    moves.map((m) => {
      try {
        return { record: writeMove(m.id, m.changes, now) };
      } catch (err) {
        // Nothing was written for it: the others go on.
        if (err instanceof HttpError) return { error: err };
        throw err;
      }
    }),
  );

  /** Writes the moves waiting, if any. */
  function flushMoves() {
    if (pendingMoves.length === 0) return;
    const moves = pendingMoves;
    pendingMoves = [];
    const now = Date.now();
    /** @type {Array<{ record?: string, error?: unknown }>} */
    let results;
    try {
      results = writeMovesTogether(moves, now);
    } catch {
      results = moves.map((m) => {
        try {
          return { record: writeMove(m.id, m.changes, now) };
        } catch (error) {
          return { error };
        }
      });
    }
    moves.forEach((m, i) => {
      const result = /** @type {{ record?: string, error?: unknown }} */ (results[i]);
      if (result.record !== undefined) m.resolve(result.record);
      else m.reject(result.error);
    });
  }

  /** UPDATE statements of node patches. */
  const patchStatement = statementsByColumns((_columns, sets) =>
    db.prepare(`UPDATE nodes SET ${sets}, updated_at = @updated_at WHERE id = @id RETURNING *`),
  );

  /** @returns {string} the id of the workspace that new maps belong to */
  function defaultWorkspace() {
    const existing = /** @type {string | undefined} */ (q.firstWorkspace.get());
    if (existing) return existing;
    const id = randomUUID();
    q.insertWorkspace.run(id, DEFAULT_WORKSPACE_NAME, Date.now());
    return id;
  }

  /**
   * @param {string} id
   * @returns {MapRow}
   */
  function requireMap(id) {
    const row = /** @type {MapRow | undefined} */ (q.map.get(id));
    if (!row) throw notFound('map');
    return row;
  }

  /**
   * @param {string} id
   * @param {string} what
   * @returns {{ id: string, map_id: string, parent_id: string | null, type: string }}
   */
  function requireNodeRef(id, what) {
    const row = /** @type {{ id: string, map_id: string, parent_id: string | null, type: string } | undefined} */ (
      q.nodeRef.get(id)
    );
    if (!row) throw notFound(what);
    return row;
  }

  /**
   * Refuses `parentId` as the parent of node `nodeId` (null for a new node) in `mapId`.
   * @param {string} parentId
   * @param {string} mapId
   * @param {string | null} nodeId
   */
  function checkParent(parentId, mapId, nodeId) {
    const parent = requireNodeRef(parentId, 'parent node');
    if (parent.map_id !== mapId) throw badRequest('the parent node belongs to another map', 'OTHER_MAP');
    if (nodeId === null) return;
    let current = /** @type {string | null} */ (parentId);
    for (let steps = 0; current !== null; steps++) {
      if (current === nodeId) throw badRequest('this parent would make a cycle in the hierarchy', 'CYCLE');
      if (steps >= MAX_DEPTH) throw badRequest('the parent chain is too deep', 'CYCLE');
      current = /** @type {string | null} */ (q.parentOf.get(current) ?? null);
    }
  }

  /**
   * A free place for a new node: right of its parent below its last sibling,
   * or below the lowest top-level node.
   * @param {string} mapId
   * @param {string | null} parentId
   * @returns {{ x: number, y: number }}
   */
  function choosePosition(mapId, parentId) {
    if (parentId !== null) {
      const parent = /** @type {NodeRow} */ (q.node.get(parentId));
      const siblings = /** @type {{ y: number | null, n: number }} */ (q.lastChild.get(mapId, parentId));
      const y = siblings.n > 0 && siblings.y !== null ? siblings.y + SIBLING_GAP_Y : parent.position_y;
      return { x: parent.position_x + CHILD_OFFSET_X, y };
    }
    const top = /** @type {{ y: number | null, x: number | null, n: number }} */ (q.lowestTopLevel.get(mapId));
    if (top.n === 0 || top.y === null) return { x: 0, y: 0 };
    return { x: top.x ?? 0, y: top.y + TOP_LEVEL_GAP_Y };
  }

  /**
   * @param {NodeInput} input
   * @param {number} now
   * @returns {string} the new node's id
   */
  function insertNode(input, now) {
    const map = requireMap(input.mapId);
    const type = input.type ?? 'node';
    if (type === 'root') {
      if (input.parentId !== null) throw badRequest('a root node cannot have a parent', 'ROOT_PARENT');
      if (map.root_node_id !== null && q.nodeRef.get(map.root_node_id)) {
        throw badRequest('this map already has a root node', 'ROOT_EXISTS');
      }
    }
    if (input.parentId !== null) checkParent(input.parentId, map.id, null);
    let x = input.positionX;
    let y = input.positionY;
    if (x === undefined || y === undefined) {
      const chosen = choosePosition(map.id, input.parentId);
      x ??= chosen.x;
      y ??= chosen.y;
    }
    const id = randomUUID();
    q.insertNode.run({
      id,
      map_id: map.id,
      type,
      entity_type: input.entityType ?? null,
      title: input.title,
      content_json: input.contentJson ?? '{}',
      metadata: input.metadata ?? '{}',
      position_x: x,
      position_y: y,
      parent_id: input.parentId,
      style_json: input.styleJson ?? '{}',
      collapsed: input.collapsed ?? 0,
      created_at: now,
      updated_at: now,
    });
    if (type === 'root') q.setRoot.run(id, map.id);
    q.touchMap.run(now, map.id);
    return id;
  }

  /**
   * @param {ConnectionInput} input
   * @param {number} now
   * @returns {string}
   */
  function insertConnection(input, now) {
    const map = requireMap(input.mapId);
    const source = requireNodeRef(input.sourceId, 'source node');
    const target = requireNodeRef(input.targetId, 'target node');
    if (source.map_id !== map.id) throw badRequest('the source node belongs to another map', 'OTHER_MAP');
    if (target.map_id !== map.id) throw badRequest('the target node belongs to another map', 'OTHER_MAP');
    if (source.id === target.id) throw badRequest('a connection cannot join a node to itself', 'SELF_CONNECTION');
    if (q.connectionBetween.get({ a: source.id, b: target.id }) !== undefined) {
      throw new HttpError('ALREADY_CONNECTED', 'these two nodes are already connected');
    }
    const id = randomUUID();
    q.insertConnection.run({
      id,
      map_id: map.id,
      source_id: source.id,
      target_id: target.id,
      label: input.label ?? '',
      weight: input.weight ?? null,
      qualifier: input.qualifier ?? null,
      confidence: input.confidence ?? null,
      content_json: input.contentJson ?? '{}',
      style_json: input.styleJson ?? '{}',
      ai_generated: input.aiGenerated ?? 0,
      created_at: now,
      updated_at: now,
    });
    q.touchMap.run(now, map.id);
    return id;
  }

  /**
   * A map with its root node, in the default workspace.
   * @param {string} title
   * @param {number} now
   * @returns {string} the map's id
   */
  function insertMap(title, now) {
    const workspaceId = defaultWorkspace();
    const mapId = randomUUID();
    q.insertMap.run(mapId, workspaceId, title, null, now, now);
    insertNode({ mapId, title, parentId: null, type: 'root', positionX: 0, positionY: 0 }, now);
    return mapId;
  }

  /** The changes of a node that need more than one statement, in one transaction. */
  const patchNodeInTransaction = db.transaction((/** @type {string} */ id, /** @type {NodeChanges} */ changes) => {
    const columns = Object.keys(changes);
    if (columns.length === 0) {
      const row = /** @type {NodeRow | undefined} */ (q.node.get(id));
      if (!row) throw notFound('node');
      return row;
    }
    if (changes.parent_id !== undefined && changes.parent_id !== null) {
      const node = requireNodeRef(id, 'node');
      const map = /** @type {MapRow} */ (q.map.get(node.map_id));
      if (map.root_node_id === id) throw badRequest("the map's root node cannot have a parent", 'ROOT_PARENT');
      checkParent(changes.parent_id, node.map_id, id);
    }
    const now = Date.now();
    const row = /** @type {NodeRow | undefined} */ (patchStatement(columns).get({ ...changes, id, updated_at: now }));
    if (!row) throw notFound('node');
    // A map is named by its root: the two titles stay the same.
    if (changes.title !== undefined) q.titleFromRoot.run(row.title, id);
    // Moving nodes is layout, not a change of the map's content.
    if (!columns.every((c) => c === 'position_x' || c === 'position_y')) q.touchMap.run(now, row.map_id);
    return row;
  });

  const store = {
    defaultWorkspace,

    /** @returns {MapSummaryRow[]} */
    listMaps() {
      return /** @type {MapSummaryRow[]} */ (q.listMaps.all());
    },

    /**
     * @param {string} title
     * @returns {MapRow}
     */
    createMap: db.transaction((/** @type {string} */ title) => {
      const id = insertMap(title, Date.now());
      return /** @type {MapRow} */ (q.map.get(id));
    }),

    /**
     * The map, with its nodes and its connections in creation order as JSON
     * lists of records (UTF-8).
     * @param {string} id
     * @returns {{ map: MapRow, nodesJson: Buffer, connectionsJson: Buffer }}
     */
    getMap: db.transaction((/** @type {string} */ id) => {
      const map = requireMap(id);
      return {
        map,
        nodesJson: /** @type {Buffer} */ (q.mapNodesJson.get(id)),
        connectionsJson: /** @type {Buffer} */ (q.mapConnectionsJson.get(id)),
      };
    }),

    /** @param {string} id */
    deleteMap(id) {
      if (q.deleteMap.run(id).changes === 0) throw notFound('map');
    },

    /**
     * @param {NodeInput} input
     * @returns {NodeRow}
     */
    createNode: db.transaction((/** @type {NodeInput} */ input) => {
      const id = insertNode(input, Date.now());
      return /** @type {NodeRow} */ (q.node.get(id));
    }),

    /**
     * @param {string} id
     * @param {NodeChanges} changes
     * @returns {NodeRow}
     */
    patchNode(id, changes) {
      return patchNodeInTransaction(id, changes);
    },

    /**
     * Moves a node: written with the other moves of this turn of the event
     * loop (see flushMoves), one statement each.
     * @param {string} id
     * @param {{ position_x?: number, position_y?: number }} changes  at least one of the two
     * @returns {Promise<string>} the node's record, as JSON, once committed
     */
    moveNode(id, changes) {
      return new Promise((resolve, reject) => {
        pendingMoves.push({ id, changes, resolve, reject });
        if (pendingMoves.length === 1) setImmediate(flushMoves);
      });
    },

    /** Writes the moves still waiting (before the database is closed). */
    flushMoves,

    /**
     * Deletes the node with its connections, citations, media records and
     * embedding; its children become top-level.
     * @param {string} id
     */
    deleteNode: db.transaction((/** @type {string} */ id) => {
      const node = requireNodeRef(id, 'node');
      q.deleteNode.run(id);
      const map = /** @type {MapRow} */ (q.map.get(node.map_id));
      if (map.root_node_id === id) q.setRoot.run(null, map.id);
      q.touchMap.run(Date.now(), node.map_id);
    }),

    /**
     * @param {ConnectionInput} input
     * @returns {ConnectionRow}
     */
    createConnection: db.transaction((/** @type {ConnectionInput} */ input) => {
      const id = insertConnection(input, Date.now());
      return /** @type {ConnectionRow} */ (q.connection.get(id));
    }),

    /** @param {string} id */
    deleteConnection: db.transaction((/** @type {string} */ id) => {
      const row = /** @type {ConnectionRow | undefined} */ (q.connection.get(id));
      if (!row) throw notFound('connection');
      q.deleteConnection.run(id);
      q.touchMap.run(Date.now(), row.map_id);
    }),

    /**
     * Writes whole maps (the examples) in the caller's transaction.
     * @param {import('./examples.mjs').ExampleMap} example
     * @param {number} now
     * @returns {string} the map's id
     */
    insertExample(example, now) {
      const mapId = insertMap(example.title, now);
      const map = /** @type {MapRow} */ (q.map.get(mapId));
      const rootId = /** @type {string} */ (map.root_node_id);
      patchStatement(['content_json']).get({ id: rootId, content_json: JSON.stringify(example.root.content), updated_at: now });
      /** @type {Map<string, string>} */
      const ids = new Map([['root', rootId]]);
      for (const node of example.nodes) {
        const parentId = node.parent === null ? null : ids.get(node.parent);
        if (parentId === undefined) throw new HttpError('INTERNAL', `example node ${node.key} names an unknown parent`);
        const id = insertNode(
          {
            mapId,
            title: node.title,
            parentId,
            type: node.type,
            entityType: node.entityType ?? null,
            contentJson: JSON.stringify(node.content ?? {}),
            metadata: JSON.stringify(node.metadata ?? {}),
            positionX: node.x,
            positionY: node.y,
          },
          now,
        );
        ids.set(node.key, id);
      }
      for (const link of example.connections) {
        const sourceId = ids.get(link.from);
        const targetId = ids.get(link.to);
        if (!sourceId || !targetId) throw new HttpError('INTERNAL', 'an example connection names an unknown node');
        insertConnection({ mapId, sourceId, targetId, qualifier: link.qualifier ?? null, label: link.label ?? '' }, now);
      }
      return mapId;
    },
  };
  return store;
}

/** @typedef {ReturnType<typeof createMapStore>} MapStore */
