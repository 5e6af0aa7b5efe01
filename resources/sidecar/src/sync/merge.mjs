/**
 * Three-way merge of map snapshots, and the repair that keeps the result a
 * valid map. Pure functions: no database, no storage.
 *
 * Per node and per connection, field by field against the base (the state
 * both sides last agreed on): a field changed on one side only takes that
 * side's value; changed on both sides to different values, the later writer
 * (`updated_at`) wins and the record is reported as a conflict. A record
 * deleted on one side and edited on the other is kept with the edit, also
 * reported. Nothing is dropped without a line in the report.
 *
 * Media records (the files themselves travel apart) merge whole: a record
 * changed on one side only takes that side; changed on both, the further
 * transcription wins (done before failed before pending; between two done,
 * the later one). Devices send only finished transcripts: a failure stays
 * with the device it happened on. A media file follows its node: when the node is gone from the
 * merged map, so is the media record, except a file never synced yet, which
 * stays on its device without a node.
 */

export const SNAPSHOT_FORMAT = 1;

export const NODE_FIELDS = /** @type {const} */ ([
  'type', 'entity_type', 'title', 'content_json', 'metadata', 'position_x', 'position_y',
  'parent_id', 'style_json', 'collapsed', 'created_at',
]);
export const MEDIA_FIELDS = /** @type {const} */ ([
  'node_id', 'kind', 'title', 'original_filename', 'mime_type', 'size_bytes', 'duration_sec', 'checksum',
  'status', 'transcript_text', 'segments', 'transcript_engine', 'transcript_lang', 'transcribed_at', 'error', 'created_at',
]);
export const CONNECTION_FIELDS = /** @type {const} */ ([
  'source_id', 'target_id', 'label', 'weight', 'qualifier', 'confidence', 'content_json',
  'style_json', 'ai_generated', 'created_at',
]);

/**
 * @typedef {{ id: string, type: string, entity_type: string | null, title: string, content_json: string,
 *   metadata: string, position_x: number, position_y: number, parent_id: string | null, style_json: string,
 *   collapsed: number, created_at: number, updated_at: number }} NodeRecord
 * @typedef {{ id: string, source_id: string, target_id: string, label: string, weight: number | null,
 *   qualifier: string | null, confidence: number | null, content_json: string, style_json: string,
 *   ai_generated: number, created_at: number, updated_at: number }} ConnectionRecord
 * @typedef {{ id: string, node_id: string, kind: string, title: string | null, original_filename: string,
 *   mime_type: string | null, size_bytes: number, duration_sec: number | null, checksum: string,
 *   status: 'pending' | 'failed' | 'done', transcript_text: string | null, segments: string | null,
 *   transcript_engine: string | null, transcript_lang: string | null, transcribed_at: number | null,
 *   error: string | null, created_at: number }} MediaRecord
 * @typedef {{ format: number, mapId: string, title: string, createdAt: number, updatedAt: number,
 *   nodes: NodeRecord[], connections: ConnectionRecord[], media?: MediaRecord[] }} Snapshot
 *   `media` is left out while the map has none
 * @typedef {{ kind: 'node' | 'connection' | 'media', id: string, title: string, reason: 'both-edited' | 'deleted-here' | 'deleted-there',
 *   fields: string[], kept: 'local' | 'remote' }} Conflict
 */

/**
 * Records in a fixed order (creation time, then id), so that the same content
 * gives the same snapshot on every device.
 * @template {{ id: string, created_at: number }} T
 * @param {T[]} records
 * @returns {T[]}
 */
export function inOrder(records) {
  return [...records].sort((a, b) => a.created_at - b.created_at || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

/**
 * @template {{ id: string }} T
 * @param {T[] | undefined} list
 * @returns {Map<string, T>}
 */
const byId = (list) => new Map((list ?? []).map((r) => [r.id, r]));

/**
 * @param {Record<string, unknown>} a
 * @param {Record<string, unknown>} b
 * @param {readonly string[]} fields
 */
function sameFields(a, b, fields) {
  for (const f of fields) if (a[f] !== b[f]) return false;
  return true;
}

/**
 * Merges one kind of record.
 * @template {NodeRecord | ConnectionRecord} T
 * @param {Map<string, T>} base
 * @param {Map<string, T>} local
 * @param {Map<string, T>} remote
 * @param {readonly string[]} fields
 * @param {'node' | 'connection'} kind
 * @param {(r: T) => string} describe
 * @returns {{ records: T[], conflicts: Conflict[] }}
 */
function mergeRecords(base, local, remote, fields, kind, describe) {
  /** @type {T[]} */
  const records = [];
  /** @type {Conflict[]} */
  const conflicts = [];
  const all = [...fields, 'updated_at'];
  const ids = new Set([...local.keys(), ...remote.keys()]);
  for (const id of ids) {
    const b = base.get(id);
    const l = local.get(id);
    const r = remote.get(id);
    if (l && r) {
      if (sameFields(/** @type {any} */ (l), /** @type {any} */ (r), all)) {
        records.push(l);
        continue;
      }
      /** @type {Record<string, unknown>} */
      const merged = { id };
      /** @type {string[]} */
      const clashing = [];
      const remoteLater = r.updated_at > l.updated_at;
      for (const f of fields) {
        const lv = /** @type {any} */ (l)[f];
        const rv = /** @type {any} */ (r)[f];
        const bv = b ? /** @type {any} */ (b)[f] : undefined;
        if (lv === rv) merged[f] = lv;
        else if (b && lv === bv) merged[f] = rv;
        else if (b && rv === bv) merged[f] = lv;
        else {
          clashing.push(f);
          merged[f] = remoteLater ? rv : lv;
        }
      }
      merged.updated_at = Math.max(l.updated_at, r.updated_at);
      records.push(/** @type {T} */ (merged));
      if (clashing.length > 0) {
        conflicts.push({ kind, id, title: describe(/** @type {T} */ (merged)), reason: 'both-edited', fields: clashing, kept: remoteLater ? 'remote' : 'local' });
      }
    } else if (l) {
      if (!b) records.push(l); // new here
      else if (!sameFields(/** @type {any} */ (l), /** @type {any} */ (b), all)) {
        // Deleted there, edited here: the edit stays.
        records.push(l);
        conflicts.push({ kind, id, title: describe(l), reason: 'deleted-there', fields: [], kept: 'local' });
      }
    } else if (r) {
      if (!b) records.push(r); // new there
      else if (!sameFields(/** @type {any} */ (r), /** @type {any} */ (b), all)) {
        records.push(r);
        conflicts.push({ kind, id, title: describe(r), reason: 'deleted-here', fields: [], kept: 'remote' });
      }
    }
  }
  return { records: inOrder(records), conflicts };
}

const MEDIA_PROGRESS = { pending: 0, failed: 1, done: 2 };
const ALL_MEDIA_FIELDS = ['id', ...MEDIA_FIELDS];

/**
 * @param {MediaRecord} a
 * @param {MediaRecord} b
 */
export const sameMedia = (a, b) => sameFields(/** @type {any} */ (a), /** @type {any} */ (b), ALL_MEDIA_FIELDS);

/** @param {MediaRecord} m */
const mediaLabel = (m) => m.title ?? m.original_filename;

/**
 * Merges the media records of a map whose nodes are merged already.
 * @param {Map<string, MediaRecord>} base
 * @param {Map<string, MediaRecord>} local
 * @param {Map<string, MediaRecord>} remote
 * @param {Set<string>} nodeIds  the merged map's nodes
 * @returns {{ records: MediaRecord[], conflicts: Conflict[], detached: string[], notes: string[] }}
 */
export function mergeMedia(base, local, remote, nodeIds) {
  /** @type {MediaRecord[]} */
  const records = [];
  /** @type {Conflict[]} */
  const conflicts = [];
  /** @type {string[]} */
  const detached = [];
  let dropped = 0;
  const same = sameMedia;
  for (const id of new Set([...local.keys(), ...remote.keys()])) {
    const b = base.get(id);
    const l = local.get(id);
    const r = remote.get(id);
    /** @type {MediaRecord | undefined} */
    let kept;
    if (l && r) {
      if (same(l, r) || (b && same(r, b))) kept = l;
      else if (b && same(l, b)) kept = r;
      else {
        const further = MEDIA_PROGRESS[r.status] - MEDIA_PROGRESS[l.status] || (r.transcribed_at ?? 0) - (l.transcribed_at ?? 0);
        kept = further > 0 ? r : l;
        // A transcription that is still to come is no clash.
        if (l.status !== 'pending' && r.status !== 'pending') {
          conflicts.push({ kind: 'media', id, title: mediaLabel(kept), reason: 'both-edited', fields: ['status'], kept: kept === r ? 'remote' : 'local' });
        }
      }
    } else if (l) {
      if (!b) kept = l;
      else if (!same(l, b)) {
        kept = l;
        conflicts.push({ kind: 'media', id, title: mediaLabel(l), reason: 'deleted-there', fields: [], kept: 'local' });
      }
    } else if (r) {
      if (!b) kept = r;
      else if (!same(r, b)) {
        kept = r;
        conflicts.push({ kind: 'media', id, title: mediaLabel(r), reason: 'deleted-here', fields: [], kept: 'remote' });
      }
    }
    if (!kept) continue;
    if (nodeIds.has(kept.node_id)) records.push(kept);
    else if (l && !b) detached.push(id);
    else dropped += 1;
  }
  /** @type {string[]} */
  const notes = [];
  if (detached.length > 0) notes.push(`${detached.length} media file(s) kept on this device without a node: their node was deleted on another device`);
  if (dropped > 0) notes.push(`${dropped} media file(s) removed with their deleted node`);
  return { records: inOrder(records), conflicts, detached, notes };
}

/**
 * Makes the nodes and connections a valid map: at most one root, which has no
 * parent; every parent exists; no parent cycle; every connection joins two
 * existing, different nodes, at most one per pair. Returns the notes on what
 * was changed.
 * @param {NodeRecord[]} nodes
 * @param {ConnectionRecord[]} connections
 * @param {string | null} preferredRoot  the root kept when there are several
 * @returns {{ nodes: NodeRecord[], connections: ConnectionRecord[], notes: string[] }}
 */
export function repairMap(nodes, connections, preferredRoot) {
  /** @type {string[]} */
  const notes = [];
  const out = nodes.map((n) => ({ ...n }));
  const index = new Map(out.map((n) => [n.id, n]));

  const roots = out.filter((n) => n.type === 'root');
  if (roots.length > 1) {
    const keep = roots.find((n) => n.id === preferredRoot) ?? roots[0];
    for (const n of roots) if (n !== keep) n.type = 'topic';
    notes.push(`${roots.length} root nodes met: "${keep?.title}" stays the root, the others became topics`);
  }
  let orphans = 0;
  for (const n of out) {
    if (n.type === 'root' && n.parent_id !== null) n.parent_id = null;
    if (n.parent_id !== null && !index.has(n.parent_id)) {
      n.parent_id = null;
      orphans += 1;
    }
  }
  if (orphans > 0) notes.push(`${orphans} node(s) moved to the top level: their parent was deleted`);

  // Parent cycles: walk up from each node; a walk that meets itself is cut
  // where it closes.
  /** @type {Set<string>} */
  const settled = new Set();
  let cycles = 0;
  for (const start of out) {
    /** @type {Set<string>} */
    const path = new Set();
    let current = start;
    while (current && !settled.has(current.id)) {
      path.add(current.id);
      const parent = current.parent_id === null ? undefined : index.get(current.parent_id);
      if (!parent) break;
      if (path.has(parent.id)) {
        current.parent_id = null;
        cycles += 1;
        break;
      }
      current = parent;
    }
    for (const id of path) settled.add(id);
  }
  if (cycles > 0) notes.push(`${cycles} cycle(s) in the hierarchy broken: a node moved to the top level`);

  /** @type {Set<string>} */
  const pairs = new Set();
  let dangling = 0;
  let doubled = 0;
  const kept = connections.filter((c) => {
    if (!index.has(c.source_id) || !index.has(c.target_id) || c.source_id === c.target_id) {
      dangling += 1;
      return false;
    }
    const pair = c.source_id < c.target_id ? `${c.source_id}|${c.target_id}` : `${c.target_id}|${c.source_id}`;
    if (pairs.has(pair)) {
      doubled += 1;
      return false;
    }
    pairs.add(pair);
    return true;
  });
  if (dangling > 0) notes.push(`${dangling} connection(s) dropped: a node they joined was deleted`);
  if (doubled > 0) notes.push(`${doubled} connection(s) dropped: the two nodes were already connected`);
  return { nodes: out, connections: kept, notes };
}

/**
 * Merges the local and the remote snapshot of a map against their base
 * (null: no common base, as for a map taken over from the storage).
 * @param {Snapshot | null} base
 * @param {Snapshot} local
 * @param {Snapshot} remote
 * @returns {{ merged: Snapshot, conflicts: Conflict[], notes: string[], detached: string[] }}
 *   `detached`: local media files whose node is gone, kept here without it
 */
export function mergeSnapshots(base, local, remote) {
  const nodes = mergeRecords(byId(base?.nodes), byId(local.nodes), byId(remote.nodes), NODE_FIELDS, 'node', (n) => n.title);
  const mergedNodes = byId(nodes.records);
  /** @param {ConnectionRecord} c */
  const describeConnection = (c) =>
    `${mergedNodes.get(c.source_id)?.title ?? '?'} → ${mergedNodes.get(c.target_id)?.title ?? '?'}${c.label ? ` (${c.label})` : ''}`;
  const connections = mergeRecords(
    byId(base?.connections),
    byId(local.connections),
    byId(remote.connections),
    CONNECTION_FIELDS,
    'connection',
    describeConnection,
  );
  const localRoot = local.nodes.find((n) => n.type === 'root')?.id ?? null;
  const repaired = repairMap(nodes.records, connections.records, localRoot);
  const root = repaired.nodes.find((n) => n.type === 'root');
  const remoteLater = remote.updatedAt > local.updatedAt;
  const media = mergeMedia(byId(base?.media), byId(local.media), byId(remote.media), new Set(repaired.nodes.map((n) => n.id)));
  /** @type {Snapshot} */
  const merged = {
    format: SNAPSHOT_FORMAT,
    mapId: local.mapId,
    title: root ? root.title : remoteLater ? remote.title : local.title,
    createdAt: Math.min(local.createdAt, remote.createdAt),
    updatedAt: Math.max(local.updatedAt, remote.updatedAt),
    nodes: repaired.nodes,
    connections: repaired.connections,
  };
  if (media.records.length > 0) merged.media = media.records;
  return {
    merged,
    conflicts: [...nodes.conflicts, ...connections.conflicts, ...media.conflicts],
    notes: [...repaired.notes, ...media.notes],
    detached: media.detached,
  };
}
