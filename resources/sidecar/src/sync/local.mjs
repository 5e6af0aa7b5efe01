/**
 * Maps in this device's database as sync snapshots: reading one, applying a
 * merged one in a single transaction, and the merge bases of `sync_bases`.
 */

import { NODE_FIELDS, CONNECTION_FIELDS, SNAPSHOT_FORMAT, inOrder } from './merge.mjs';

/** @typedef {import('better-sqlite3').Database} DB */
/** @typedef {import('./merge.mjs').Snapshot} Snapshot */
/** @typedef {import('./merge.mjs').NodeRecord} NodeRecord */
/** @typedef {import('./merge.mjs').ConnectionRecord} ConnectionRecord */

/**
 * @typedef {object} ApplyCounts
 * @property {number} upsertedNodes
 * @property {number} deletedNodes
 * @property {number} upsertedConnections
 * @property {number} deletedConnections
 */

const NODE_COLUMNS = ['id', ...NODE_FIELDS, 'updated_at'];
const CONNECTION_COLUMNS = ['id', ...CONNECTION_FIELDS, 'updated_at'];

/**
 * @param {string} table
 * @param {string[]} columns
 */
function upsertSql(table, columns) {
  const names = [...columns, 'map_id'];
  const sets = columns.filter((c) => c !== 'id').map((c) => `${c} = excluded.${c}`).join(', ');
  // A record of another map is never taken over.
  return `INSERT INTO ${table} (${names.join(', ')}) VALUES (${names.map((c) => `@${c}`).join(', ')})
          ON CONFLICT (id) DO UPDATE SET ${sets} WHERE ${table}.map_id = excluded.map_id`;
}

/**
 * @param {Record<string, unknown>} a
 * @param {Record<string, unknown>} b
 * @param {string[]} columns
 */
function same(a, b, columns) {
  for (const c of columns) if (a[c] !== b[c]) return false;
  return true;
}

/**
 * @param {DB} db
 * @param {() => string} defaultWorkspace  the workspace a map taken from the storage joins
 */
export function createLocalMaps(db, defaultWorkspace) {
  const q = {
    map: db.prepare('SELECT id, title, created_at, updated_at FROM maps WHERE id = ?'),
    maps: db.prepare('SELECT id, title FROM maps ORDER BY created_at DESC, rowid DESC'),
    nodes: db.prepare(`SELECT ${NODE_COLUMNS.join(', ')} FROM nodes WHERE map_id = ?`),
    connections: db.prepare(`SELECT ${CONNECTION_COLUMNS.join(', ')} FROM connections WHERE map_id = ?`),
    insertMap: db.prepare('INSERT INTO maps (id, workspace_id, title, root_node_id, created_at, updated_at) VALUES (?, ?, ?, NULL, ?, ?)'),
    updateMap: db.prepare('UPDATE maps SET title = ?, root_node_id = ?, updated_at = ? WHERE id = ?'),
    upsertNode: db.prepare(upsertSql('nodes', NODE_COLUMNS)),
    upsertConnection: db.prepare(upsertSql('connections', CONNECTION_COLUMNS)),
    deleteNode: db.prepare('DELETE FROM nodes WHERE id = ? AND map_id = ?'),
    deleteConnection: db.prepare('DELETE FROM connections WHERE id = ? AND map_id = ?'),
    base: db.prepare('SELECT snapshot_json, synced_at FROM sync_bases WHERE map_id = ? AND storage = ?'),
    bases: db.prepare('SELECT map_id, synced_at FROM sync_bases WHERE storage = ?'),
    touchBase: db.prepare('UPDATE sync_bases SET synced_at = ? WHERE map_id = ? AND storage = ?'),
    writeBase: db.prepare(
      `INSERT INTO sync_bases (map_id, storage, snapshot_json, synced_at) VALUES (?, ?, ?, ?)
       ON CONFLICT (map_id, storage) DO UPDATE SET snapshot_json = excluded.snapshot_json, synced_at = excluded.synced_at`,
    ),
  };

  /**
   * @param {string} mapId
   * @returns {Snapshot | null} null when the map does not exist here
   */
  function read(mapId) {
    const map = /** @type {{ id: string, title: string, created_at: number | null, updated_at: number | null } | undefined} */ (
      q.map.get(mapId)
    );
    if (!map) return null;
    return {
      format: SNAPSHOT_FORMAT,
      mapId: map.id,
      title: map.title,
      createdAt: map.created_at ?? 0,
      updatedAt: map.updated_at ?? 0,
      nodes: inOrder(/** @type {NodeRecord[]} */ (q.nodes.all(mapId))),
      connections: inOrder(/** @type {ConnectionRecord[]} */ (q.connections.all(mapId))),
    };
  }

  /**
   * Makes this device's map equal to `merged`, in one transaction. The map
   * is created when it does not exist here.
   * @param {Snapshot | null} local  what `read` gave (null: the map is new here)
   * @param {Snapshot} merged
   * @returns {ApplyCounts}
   */
  const apply = db.transaction((/** @type {Snapshot | null} */ local, /** @type {Snapshot} */ merged) => {
    // Children may arrive before their parents: the checks wait for the commit.
    db.pragma('defer_foreign_keys = ON');
    const mapId = merged.mapId;
    if (!local) q.insertMap.run(mapId, defaultWorkspace(), merged.title, merged.createdAt, merged.updatedAt);
    const had = {
      nodes: new Map((local?.nodes ?? []).map((n) => [n.id, n])),
      connections: new Map((local?.connections ?? []).map((c) => [c.id, c])),
    };
    const keepNodes = new Set(merged.nodes.map((n) => n.id));
    const keepConnections = new Set(merged.connections.map((c) => c.id));
    const counts = { upsertedNodes: 0, deletedNodes: 0, upsertedConnections: 0, deletedConnections: 0 };
    for (const id of had.connections.keys()) {
      if (!keepConnections.has(id)) counts.deletedConnections += q.deleteConnection.run(id, mapId).changes;
    }
    for (const id of had.nodes.keys()) {
      if (!keepNodes.has(id)) counts.deletedNodes += q.deleteNode.run(id, mapId).changes;
    }
    for (const n of merged.nodes) {
      const before = had.nodes.get(n.id);
      if (before && same(/** @type {any} */ (before), /** @type {any} */ (n), NODE_COLUMNS)) continue;
      q.upsertNode.run({ ...n, map_id: mapId });
      counts.upsertedNodes += 1;
    }
    for (const c of merged.connections) {
      const before = had.connections.get(c.id);
      if (before && same(/** @type {any} */ (before), /** @type {any} */ (c), CONNECTION_COLUMNS)) continue;
      q.upsertConnection.run({ ...c, map_id: mapId });
      counts.upsertedConnections += 1;
    }
    const root = merged.nodes.find((n) => n.type === 'root');
    q.updateMap.run(root ? root.title : merged.title, root ? root.id : null, merged.updatedAt, mapId);
    return counts;
  });

  return {
    read,
    apply,

    /** @returns {{ id: string, title: string }[]} */
    list: () => /** @type {{ id: string, title: string }[]} */ (q.maps.all()),

    /** @param {string} mapId */
    exists: (mapId) => q.map.get(mapId) !== undefined,

    /**
     * @param {string} mapId
     * @param {string} storage
     * @returns {{ snapshot: Snapshot, text: string } | null}
     */
    base(mapId, storage) {
      const row = /** @type {{ snapshot_json: string } | undefined} */ (q.base.get(mapId, storage));
      if (!row) return null;
      try {
        return { snapshot: JSON.parse(row.snapshot_json), text: row.snapshot_json };
      } catch {
        return null;
      }
    },

    /**
     * @param {string} storage
     * @returns {Map<string, number>} synced_at by map id
     */
    syncTimes(storage) {
      const rows = /** @type {{ map_id: string, synced_at: number }[]} */ (q.bases.all(storage));
      return new Map(rows.map((r) => [r.map_id, r.synced_at]));
    },

    /**
     * A sync that found nothing to change: only its time is kept.
     * @param {string} mapId
     * @param {string} storage
     * @param {number} at
     */
    touchBase(mapId, storage, at) {
      q.touchBase.run(at, mapId, storage);
    },

    /**
     * @param {string} mapId
     * @param {string} storage
     * @param {string} text  the snapshot as JSON
     * @param {number} at
     */
    writeBase(mapId, storage, text, at) {
      q.writeBase.run(mapId, storage, text, at);
    },
  };
}

/** @typedef {ReturnType<typeof createLocalMaps>} LocalMaps */
