/**
 * Maps in this device's database as sync snapshots: reading one, applying a
 * merged one in a single transaction, and the merge bases of `sync_bases`.
 */

import { NODE_FIELDS, CONNECTION_FIELDS, MEDIA_FIELDS, SNAPSHOT_FORMAT, inOrder } from './merge.mjs';

/** @typedef {import('better-sqlite3').Database} DB */
/** @typedef {import('./merge.mjs').Snapshot} Snapshot */
/** @typedef {import('./merge.mjs').NodeRecord} NodeRecord */
/** @typedef {import('./merge.mjs').ConnectionRecord} ConnectionRecord */
/** @typedef {import('./merge.mjs').MediaRecord} MediaRecord */

/**
 * Media files placed by a sync and what else it changes of them.
 * @typedef {object} MediaChanges
 * @property {Map<string, string>} placed  media id → storage key of a file just downloaded
 * @property {string[]} detached            local media whose node is gone: kept without it
 */

/** The transcription fields a sync may change on a media row that exists here. */
const MEDIA_PROGRESS_FIELDS = ['status', 'transcript_text', 'segments', 'transcript_engine', 'transcript_lang', 'transcribed_at', 'error', 'duration_sec'];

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
 * The `media` member of a snapshot: left out while there is none, so maps
 * without media keep the snapshot they always had.
 * @param {MediaRecord[]} records
 * @returns {{ media?: MediaRecord[] }}
 */
export const withMedia = (records) => (records.length > 0 ? { media: records } : {});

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
    // Only files with a size and a checksum can be checked on arrival, so only those travel.
    media: db.prepare(
      `SELECT ${['id', ...MEDIA_FIELDS].map((c) => `a.${c}`).join(', ')}, a.storage_key FROM media_assets a
       JOIN nodes n ON n.id = a.node_id WHERE n.map_id = ? AND a.size_bytes IS NOT NULL AND a.checksum IS NOT NULL`,
    ),
    workspace: db.prepare('SELECT workspace_id FROM maps WHERE id = ?').pluck(),
    insertMedia: db.prepare(
      `INSERT INTO media_assets (${['id', ...MEDIA_FIELDS, 'workspace_id', 'storage_key'].join(', ')})
       VALUES (${['id', ...MEDIA_FIELDS, 'workspace_id', 'storage_key'].map((c) => `@${c}`).join(', ')})`,
    ),
    updateMedia: db.prepare(
      `UPDATE media_assets SET ${MEDIA_PROGRESS_FIELDS.map((c) => `${c} = @${c}`).join(', ')} WHERE id = @id`,
    ),
    detachMedia: db.prepare('UPDATE media_assets SET node_id = NULL WHERE id = ?'),
    deleteMedia: db.prepare('DELETE FROM media_assets WHERE id = ?'),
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
   * The map's media rows as snapshot records, with their local file names.
   * @param {string} mapId
   * @returns {{ records: MediaRecord[], keys: Map<string, string> }}
   */
  function readMedia(mapId) {
    const rows = /** @type {(MediaRecord & { status: string, storage_key: string })[]} */ (q.media.all(mapId));
    const keys = new Map();
    const records = rows.map(({ storage_key, ...row }) => {
      keys.set(row.id, storage_key);
      // Only a finished transcript travels. A transcription under way, or one
      // that failed here (often for a reason of this device's own, such as a
      // speech model still downloading), is for the other devices one still
      // to come: each tries it itself.
      const done = row.status === 'done';
      return /** @type {MediaRecord} */ ({ ...row, status: done ? 'done' : 'pending', error: done ? row.error : null, created_at: row.created_at ?? 0 });
    });
    return { records: inOrder(records), keys };
  }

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
      ...withMedia(readMedia(mapId).records),
    };
  }

  /**
   * Makes this device's map equal to `merged`, in one transaction. The map
   * is created when it does not exist here.
   * @param {Snapshot | null} local  what `read` gave (null: the map is new here)
   * @param {Snapshot} merged
   * @param {MediaChanges} [media]  files downloaded for the merged media; media without one are left out here
   * @returns {ApplyCounts}
   */
  const apply = db.transaction((/** @type {Snapshot | null} */ local, /** @type {Snapshot} */ merged, /** @type {MediaChanges | undefined} */ media) => {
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
    // Media first: a node deleted below would take its media rows with it.
    const hadMedia = new Map((local?.media ?? []).map((m) => [m.id, m]));
    const keepMedia = new Set((merged.media ?? []).map((m) => m.id));
    for (const id of media?.detached ?? []) q.detachMedia.run(id);
    for (const id of hadMedia.keys()) {
      if (!keepMedia.has(id) && !media?.detached.includes(id)) q.deleteMedia.run(id);
    }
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
    const workspace = /** @type {string} */ (q.workspace.get(mapId));
    for (const m of merged.media ?? []) {
      const before = hadMedia.get(m.id);
      if (before) {
        if (!same(/** @type {any} */ (before), /** @type {any} */ (m), MEDIA_PROGRESS_FIELDS)) q.updateMedia.run(m);
        continue;
      }
      const key = media?.placed.get(m.id);
      if (key) q.insertMedia.run({ ...m, workspace_id: workspace, storage_key: key });
    }
    const root = merged.nodes.find((n) => n.type === 'root');
    q.updateMap.run(root ? root.title : merged.title, root ? root.id : null, merged.updatedAt, mapId);
    return counts;
  });

  return {
    read,
    apply,

    /** The map's media records and their local file names (by media id). */
    media: readMedia,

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
