/**
 * The embedding index of a workspace: one vector per node (title, markdown
 * and notes), per source (title and page text) and per media transcript, in
 * node_embeddings, source_embeddings and media_embeddings.
 *
 * Each row keeps the hash of the model and the text it was made from, so a
 * text that has not changed is never embedded again. A re-index brings the
 * whole workspace up to date and drops rows that no longer stand for anything
 * (another model, a node without text). Once a workspace has been indexed,
 * its index follows edits by itself: before a similar-node query or a search
 * answers, the rows of the maps changed since the last look (their
 * `updated_at`), and of the sources and transcripts, are brought up to date.
 * A workspace never indexed stays so until a re-index or a search.
 *
 * Vectors are kept in memory per map (and per workspace for sources and
 * transcripts) once read, and dropped when their rows change.
 */

import { createHash, randomUUID } from 'node:crypto';
import { describeError, logError } from '../log.mjs';
import { MAX_EMBED_CHARS } from './index.mjs';
import { nodeText } from './text.mjs';
import { VectorSet, cosine, fromBlob, toBlob, topIndices } from './vectors.mjs';

/** @typedef {import('better-sqlite3').Database} DB */
/** @typedef {import('./index.mjs').Embedder} Embedder */
/** @typedef {{ embedded: number, unchanged: number, removed: number }} TableCounts */
/** @typedef {{ nodes: TableCounts, sources: TableCounts, media: TableCounts }} IndexCounts */
/** @typedef {{ ids: string[], set: VectorSet }} Vectors */

/**
 * @typedef {object} SearchHit
 * @property {'node' | 'source' | 'transcription'} kind
 * @property {string | null} mapId      the node's map; for a source, the first map citing it; for a transcript, its node's map
 * @property {string | null} mapTitle
 * @property {string} [nodeId]
 * @property {string} [nodeTitle]
 * @property {string} title
 * @property {number} score
 * @property {string} [url]
 * @property {string} [sourceId]
 * @property {string} [mediaId]
 */

/** @typedef {{ done: number, total: number }} Progress */

const zero = () => ({ embedded: 0, unchanged: 0, removed: 0 });
/** Sources embedded per step of a refresh: the built-in embedder holds the engine a few tens of milliseconds per step. */
const SOURCE_BATCH = 32;
/** Sources still to embed that a suggestion waits for; with more, it is answered at once and they are embedded meanwhile. */
export const SUGGEST_WAIT_SOURCES = 64;
/** Texts embedded and written together. */
const EMBED_PART = 256;
/** @param {number} x */
const round = (x) => Math.round(x * 1e6) / 1e6;

/**
 * @param {string} model
 * @param {string[]} parts
 */
function contentHash(model, parts) {
  const h = createHash('sha256').update(model);
  for (const part of parts) h.update('\u0000').update(part);
  return h.digest('hex');
}

/** @param {string} text */
const clip = (text) => (text.length > MAX_EMBED_CHARS ? text.slice(0, MAX_EMBED_CHARS) : text);

/**
 * @param {DB} db
 * @param {Embedder} embedder
 */
export function createEmbeddingIndex(db, embedder) {
  const model = embedder.model;

  /**
   * The statements of a table of vectors kept per workspace (sources, media):
   * its name, its key column and the table of the things it stands for are
   * this module's own constants.
   * @param {string} table
   * @param {string} key
   * @param {string} things
   */
  const workspaceRows = (table, key, things) => ({
    upsert: db.prepare(
      `INSERT INTO ${table} (id, ${key}, workspace_id, embedding, model, content_hash, indexed_at)
       SELECT @id, t.id, t.workspace_id, @embedding, @model, @hash, @now FROM ${things} t WHERE t.id = @key
       ON CONFLICT (${key}) DO UPDATE SET workspace_id = excluded.workspace_id, embedding = excluded.embedding,
         model = excluded.model, content_hash = excluded.content_hash, indexed_at = excluded.indexed_at`,
    ),
    remove: db.prepare(`DELETE FROM ${table} WHERE ${key} = ?`),
    stale: db.prepare(
      `DELETE FROM ${table} WHERE workspace_id = @ws AND (model != @model
         OR ${key} NOT IN (SELECT id FROM ${things} WHERE workspace_id = @ws))`,
    ),
    vectors: db.prepare(`SELECT ${key} AS id, embedding FROM ${table} WHERE workspace_id = ? AND model = ?`),
  });

  const q = {
    workspaceOfMap: db.prepare('SELECT workspace_id FROM maps WHERE id = ?').pluck(),
    workspaceExists: db.prepare('SELECT 1 FROM workspaces WHERE id = ?').pluck(),
    node: db.prepare(
      `SELECT n.id, n.map_id, n.title, n.content_json, m.workspace_id
       FROM nodes n JOIN maps m ON m.id = n.map_id WHERE n.id = ?`,
    ),
    indexed: db.prepare('SELECT 1 FROM node_embeddings WHERE workspace_id = ? AND model = ? LIMIT 1').pluck(),
    maps: db.prepare('SELECT id, updated_at FROM maps WHERE workspace_id = ?'),
    mapNodes: db.prepare(
      `SELECT n.id, n.title, n.content_json, e.content_hash AS hash
       FROM nodes n LEFT JOIN node_embeddings e ON e.node_id = n.id AND e.model = ?
       WHERE n.map_id = ?`,
    ),
    nodeRow: db.prepare('SELECT embedding, content_hash FROM node_embeddings WHERE node_id = ? AND model = ?'),
    upsertNode: db.prepare(
      `INSERT INTO node_embeddings (id, node_id, map_id, workspace_id, embedding, model, content_hash, indexed_at)
       SELECT @id, n.id, n.map_id, m.workspace_id, @embedding, @model, @hash, @now
       FROM nodes n JOIN maps m ON m.id = n.map_id WHERE n.id = @key
       ON CONFLICT (node_id) DO UPDATE SET map_id = excluded.map_id, workspace_id = excluded.workspace_id,
         embedding = excluded.embedding, model = excluded.model, content_hash = excluded.content_hash,
         indexed_at = excluded.indexed_at`,
    ),
    deleteNode: db.prepare('DELETE FROM node_embeddings WHERE node_id = ?'),
    staleNodes: db.prepare(
      `DELETE FROM node_embeddings WHERE workspace_id = @ws AND (model != @model
         OR node_id NOT IN (SELECT n.id FROM nodes n JOIN maps m ON m.id = n.map_id WHERE m.workspace_id = @ws))
       RETURNING map_id`,
    ),
    mapVectors: db.prepare('SELECT node_id AS id, embedding FROM node_embeddings WHERE map_id = ? AND model = ?'),

    sources: db.prepare(
      `SELECT s.id, s.title, s.snapshot_hash, e.content_hash AS hash
       FROM sources s LEFT JOIN source_embeddings e ON e.source_id = s.id AND e.model = ?
       WHERE s.workspace_id = ?`,
    ),
    sourceText: db.prepare('SELECT snapshot_text FROM sources WHERE id = ?').pluck(),
    unembeddedSources: db
      .prepare(
        `SELECT COUNT(*) FROM sources s WHERE s.workspace_id = ? AND (s.title != '' OR s.snapshot_text IS NOT NULL)
           AND NOT EXISTS (SELECT 1 FROM source_embeddings e WHERE e.source_id = s.id AND e.model = ?)`,
      )
      .pluck(),
    sourceRows: workspaceRows('source_embeddings', 'source_id', 'sources'),

    media: db.prepare(
      `SELECT a.id, COALESCE(a.title, '') AS title, a.transcript_text AS text, e.content_hash AS hash
       FROM media_assets a LEFT JOIN media_embeddings e ON e.media_id = a.id AND e.model = ?
       WHERE a.workspace_id = ?`,
    ),
    mediaRows: workspaceRows('media_embeddings', 'media_id', 'media_assets'),

    nodeHit: db.prepare('SELECT n.title, m.id AS mapId, m.title AS mapTitle FROM nodes n JOIN maps m ON m.id = n.map_id WHERE n.id = ?'),
    sourceHit: db.prepare('SELECT title, url FROM sources WHERE id = ?'),
    citingMap: db.prepare(
      `SELECT m.id AS mapId, m.title AS mapTitle FROM citations c JOIN maps m ON m.id = c.map_id
       WHERE c.source_id = @id ORDER BY c.map_id = @preferred DESC, c.created_at, c.id LIMIT 1`,
    ),
    mediaHit: db.prepare(
      `SELECT COALESCE(NULLIF(a.title, ''), a.original_filename) AS title, a.node_id AS nodeId, n.title AS nodeTitle,
         m.id AS mapId, m.title AS mapTitle
       FROM media_assets a LEFT JOIN nodes n ON n.id = a.node_id LEFT JOIN maps m ON m.id = n.map_id WHERE a.id = ?`,
    ),
    sourcesCitedIn: db.prepare('SELECT DISTINCT source_id FROM citations WHERE map_id = ?').pluck(),
    mediaIn: db.prepare('SELECT a.id FROM media_assets a JOIN nodes n ON n.id = a.node_id WHERE n.map_id = ?').pluck(),
  };

  // Whether anything at all was written since a look: this connection's
  // changes and those of any other connection.
  const totalChanges = db.prepare('SELECT total_changes()').pluck();
  const writeMark = () => `${totalChanges.get()}:${db.pragma('data_version', { simple: true })}`;
  /** @type {Map<string, string>} table and workspace id → the write mark they were last checked at */
  const checked = new Map();

  /** Map id → the `updated_at` its rows were last brought up to date with. */
  /** @type {Map<string, number>} */
  const seen = new Map();
  /** @type {Map<string, Vectors>} map id → its nodes' vectors */
  const mapCache = new Map();
  /** @type {Map<string, Vectors>} workspace id → its sources' vectors */
  const sourceCache = new Map();
  /** @type {Map<string, { done: number, total: number }>} workspace id → its sources being embedded in the background */
  const sourceIndexing = new Map();
  /** @type {Map<string, string>} workspace id → the write mark when its sources' embedding in the background last ended */
  const indexedAt = new Map();
  /** @type {Map<string, Vectors>} workspace id → its transcripts' vectors */
  const mediaCache = new Map();

  /**
   * @param {Map<string, Vectors>} cache
   * @param {string} key
   * @param {import('better-sqlite3').Statement} statement
   * @returns {Vectors}
   */
  function vectorsOf(cache, key, statement) {
    const held = cache.get(key);
    if (held) return held;
    const rows = /** @type {Array<{ id: string, embedding: unknown }>} */ (statement.all(key, model));
    const { set, kept } = VectorSet.fromBlobs(rows.map((r) => r.embedding));
    const made = { ids: kept.map((i) => rows[i].id), set };
    cache.set(key, made);
    return made;
  }

  /** Workspace id → how far its running re-index has come (texts embedded of those found to embed). */
  /** @type {Map<string, Progress>} */
  const reindexing = new Map();

  /**
   * Embeds the pending texts and writes their rows, a part at a time: between
   * parts the engine answers other requests (the progress among them).
   * @param {Array<{ key: string, text: string, hash: string }>} pending
   * @param {import('better-sqlite3').Statement} upsert
   * @param {Progress} [counted]
   */
  async function embedAndStore(pending, upsert, counted) {
    if (pending.length === 0) return;
    if (counted) counted.total += pending.length;
    for (let at = 0; at < pending.length; at += EMBED_PART) {
      const part = pending.slice(at, at + EMBED_PART);
      const vectors = await embedder.embed(part.map((p) => p.text));
      const now = Date.now();
      db.transaction(() => {
        part.forEach((p, i) => {
          upsert.run({ id: randomUUID(), key: p.key, embedding: toBlob(vectors[i]), model, hash: p.hash, now });
        });
      })();
      if (counted) counted.done += part.length;
      if (at + EMBED_PART < pending.length) await new Promise((resolve) => setImmediate(resolve));
    }
  }

  /**
   * Brings the node rows of the given maps up to date.
   * @param {Array<{ id: string, updated_at: number }>} maps
   * @param {TableCounts} counts
   * @param {Progress} [counted]
   */
  async function refreshMaps(maps, counts, counted) {
    /** @type {Array<{ key: string, text: string, hash: string }>} */
    const pending = [];
    /** @type {string[]} */
    const emptied = [];
    /** @type {Set<string>} maps whose vectors in memory no longer match their rows */
    const changed = new Set();
    for (const map of maps) {
      let unchanged = 0;
      const before = pending.length + emptied.length;
      for (const row of /** @type {Array<{ id: string, title: string, content_json: string, hash: string | null }>} */ (
        q.mapNodes.all(model, map.id)
      )) {
        const text = clip(nodeText(row).trim());
        if (!text) {
          if (row.hash !== null) emptied.push(row.id);
          continue;
        }
        const hash = contentHash(model, [text]);
        if (hash === row.hash) unchanged++;
        else pending.push({ key: row.id, text, hash });
      }
      counts.unchanged += unchanged;
      // Rows of deleted nodes went with them: then fewer rows than vectors held.
      const held = mapCache.get(map.id);
      if (pending.length + emptied.length > before || (held && held.ids.length !== unchanged)) changed.add(map.id);
    }
    if (emptied.length) db.transaction(() => emptied.forEach((id) => q.deleteNode.run(id)))();
    counts.removed += emptied.length;
    await embedAndStore(pending, q.upsertNode, counted);
    counts.embedded += pending.length;
    for (const map of maps) {
      seen.set(map.id, map.updated_at);
      if (changed.has(map.id)) mapCache.delete(map.id);
    }
  }

  /**
   * The sources of a workspace whose rows are missing or out of date; their
   * texts are not read.
   * @param {string} ws
   * @param {TableCounts} counts  the unchanged ones are counted here
   */
  function staleSources(ws, counts) {
    /** @type {Array<{ id: string, title: string, hash: string, stored: boolean }>} */
    const stale = [];
    for (const row of /** @type {Array<{ id: string, title: string, snapshot_hash: string | null, hash: string | null }>} */ (
      q.sources.all(model, ws)
    )) {
      const hash = contentHash(model, [row.title, row.snapshot_hash ?? '']);
      if (hash === row.hash) counts.unchanged++;
      else stale.push({ id: row.id, title: row.title, hash, stored: row.hash !== null });
    }
    return stale;
  }

  /**
   * Brings the source rows of a workspace up to date, a batch at a time, the
   * engine answering other requests between batches.
   * @param {string} ws
   * @param {TableCounts} counts
   * @param {boolean} [always]  look even when nothing was written since the last look
   * @param {(done: number, total: number) => void} [progress]  told after every batch
   * @param {Progress} [counted]  a re-index's progress, counted on
   */
  async function refreshSources(ws, counts, always = false, progress, counted) {
    // Reading every source's hash walks past its page text, so it is skipped
    // when nothing has been written since the last look.
    const mark = writeMark();
    if (!always && checked.get(`sources:${ws}`) === mark) return;
    sourceCache.delete(ws);
    const stale = staleSources(ws, counts);
    /** @type {string[]} */
    const emptied = [];
    let embedded = 0;
    if (counted) counted.total += stale.length;
    // Texts are read a batch at a time, as they are embedded.
    for (let from = 0; from < stale.length; from += SOURCE_BATCH) {
      /** @type {Array<{ key: string, text: string, hash: string }>} */
      const batch = [];
      for (const row of stale.slice(from, from + SOURCE_BATCH)) {
        const snapshot = /** @type {string | null} */ (q.sourceText.get(row.id)) ?? '';
        const text = clip(`${row.title}\n${snapshot}`.trim());
        if (text) batch.push({ key: row.id, text, hash: row.hash });
        else if (row.stored) emptied.push(row.id);
      }
      await embedAndStore(batch, q.sourceRows.upsert);
      embedded += batch.length;
      progress?.(Math.min(from + SOURCE_BATCH, stale.length), stale.length);
      if (counted) counted.done += Math.min(SOURCE_BATCH, stale.length - from);
      if (from + SOURCE_BATCH < stale.length) await new Promise((resolve) => setImmediate(resolve));
    }
    counts.embedded += embedded;
    if (emptied.length) db.transaction(() => emptied.forEach((id) => q.sourceRows.remove.run(id)))();
    counts.removed += emptied.length;
    if (embedded || emptied.length) sourceCache.delete(ws);
    else checked.set(`sources:${ws}`, mark);
  }

  /**
   * Brings the transcript rows of a workspace up to date.
   * @param {string} ws
   * @param {TableCounts} counts
   * @param {boolean} [always]  look even when nothing was written since the last look
   * @param {Progress} [counted]
   */
  async function refreshMedia(ws, counts, always = false, counted) {
    const mark = writeMark();
    if (!always && checked.get(`media:${ws}`) === mark) return;
    mediaCache.delete(ws);
    /** @type {Array<{ key: string, text: string, hash: string }>} */
    const pending = [];
    /** @type {string[]} */
    const emptied = [];
    for (const row of /** @type {Array<{ id: string, title: string, text: string | null, hash: string | null }>} */ (
      q.media.all(model, ws)
    )) {
      const transcript = (row.text ?? '').trim();
      if (!transcript) {
        if (row.hash !== null) emptied.push(row.id);
        continue;
      }
      const text = clip(`${row.title}\n${transcript}`.trim());
      const hash = contentHash(model, [text]);
      if (hash === row.hash) counts.unchanged++;
      else pending.push({ key: row.id, text, hash });
    }
    if (emptied.length) db.transaction(() => emptied.forEach((id) => q.mediaRows.remove.run(id)))();
    counts.removed += emptied.length;
    await embedAndStore(pending, q.mediaRows.upsert, counted);
    counts.embedded += pending.length;
    if (pending.length || emptied.length) mediaCache.delete(ws);
    else checked.set(`media:${ws}`, mark);
  }

  /** @param {string} ws */
  function changedMaps(ws) {
    return /** @type {Array<{ id: string, updated_at: number }>} */ (q.maps.all(ws)).filter((m) => seen.get(m.id) !== m.updated_at);
  }

  // Refreshes of one workspace run one after another; a catch-up asked for
  // while another waits to start joins it.
  /** @type {Map<string, Promise<unknown>>} */
  const tails = new Map();
  /** @type {Map<string, Promise<void>>} */
  const waiting = new Map();

  /**
   * @template T
   * @param {string} ws
   * @param {() => Promise<T>} work
   * @returns {Promise<T>}
   */
  function serial(ws, work) {
    const run = (tails.get(ws) ?? Promise.resolve()).then(work, work);
    const tail = run.catch(() => {});
    tails.set(ws, tail);
    tail.then(() => {
      if (tails.get(ws) === tail) tails.delete(ws);
    });
    return run;
  }

  /**
   * @param {string} ws
   * @param {'nodes' | 'all'} scope
   */
  function catchUp(ws, scope) {
    const key = `${ws}\u0000${scope}`;
    const joined = waiting.get(key);
    if (joined) return joined;
    const run = serial(ws, async () => {
      waiting.delete(key);
      await refreshMaps(changedMaps(ws), zero());
      if (scope === 'all') {
        await refreshSources(ws, zero());
        await refreshMedia(ws, zero());
      }
    });
    waiting.set(key, run);
    return run;
  }

  /** @param {string} ws */
  const isIndexed = (ws) => q.indexed.get(ws, model) !== undefined;

  /**
   * The whole workspace, brought up to date.
   * @param {string} ws
   * @returns {Promise<IndexCounts>}
   */
  function reindex(ws) {
    /** @type {Progress} */
    const counted = { done: 0, total: 0 };
    const run = serial(ws, async () => {
      reindexing.set(ws, counted);
      const counts = { nodes: zero(), sources: zero(), media: zero() };
      const stale = db.transaction(() => {
        const maps = /** @type {Array<{ map_id: string }>} */ (q.staleNodes.all({ ws, model }));
        const sources = q.sourceRows.stale.run({ ws, model }).changes;
        const media = q.mediaRows.stale.run({ ws, model }).changes;
        return { maps, sources, media };
      })();
      counts.nodes.removed += stale.maps.length;
      counts.sources.removed += stale.sources;
      counts.media.removed += stale.media;
      for (const { map_id } of stale.maps) mapCache.delete(map_id);
      if (stale.sources) sourceCache.delete(ws);
      if (stale.media) mediaCache.delete(ws);
      await refreshMaps(/** @type {Array<{ id: string, updated_at: number }>} */ (q.maps.all(ws)), counts.nodes, counted);
      await refreshSources(ws, counts.sources, true, undefined, counted);
      await refreshMedia(ws, counts.media, true, counted);
      return counts;
    });
    const finished = () => {
      if (reindexing.get(ws) === counted) reindexing.delete(ws);
    };
    run.then(finished, finished);
    return run;
  }

  /**
   * The node's stored vector while its text is unchanged, else a fresh one (not stored).
   * @param {{ id: string, title: string, content_json: string }} node
   * @returns {Promise<Float32Array>}
   */
  async function vectorOfNode(node) {
    const text = clip(nodeText(node).trim());
    const row = /** @type {{ embedding: unknown, content_hash: string } | undefined} */ (q.nodeRow.get(node.id, model));
    const stored = row && row.content_hash === contentHash(model, [text]) ? fromBlob(row.embedding) : null;
    return stored ?? (await embedder.embed([text]))[0];
  }

  return {
    embedder,
    isIndexed,
    reindex,

    /**
     * How far the workspace's running re-index has come: the texts embedded
     * so far of those found to need it (the count grows as sources and
     * transcripts follow the nodes); not running when none runs.
     * @param {string} ws
     */
    reindexProgress(ws) {
      const p = reindexing.get(ws);
      return p ? { running: true, done: p.done, total: p.total } : { running: false, done: 0, total: 0 };
    },

    /** @param {string} workspaceId */
    workspaceExists: (workspaceId) => q.workspaceExists.get(workspaceId) !== undefined,

    /** @param {string} mapId @returns {string | undefined} */
    workspaceOfMap: (mapId) => /** @type {string | undefined} */ (q.workspaceOfMap.get(mapId)),

    /**
     * The nodes of the same map closest to the node, best first; null when
     * the node is unknown or not indexed.
     * @param {string} nodeId
     * @param {number} limit
     * @returns {Promise<Array<{ nodeId: string, score: number }> | null>}
     */
    async similar(nodeId, limit) {
      const node = /** @type {{ map_id: string, workspace_id: string } | undefined} */ (q.node.get(nodeId));
      if (!node) return null;
      if (isIndexed(node.workspace_id)) await catchUp(node.workspace_id, 'nodes');
      const { ids, set } = vectorsOf(mapCache, node.map_id, q.mapVectors);
      const self = ids.indexOf(nodeId);
      if (self === -1) return null;
      const own = set.data.subarray(self * set.dimensions, (self + 1) * set.dimensions);
      const scores = set.scores(own);
      return topIndices(scores, limit, embedder.minScore, (i) => i !== self).map((i) => ({ nodeId: ids[i], score: round(scores[i]) }));
    },

    /**
     * Nodes, sources and transcripts of the workspace closest to the query,
     * best first; with a map, only that map's nodes, the sources cited in it
     * and the transcripts of its nodes. A workspace never indexed is indexed first.
     * @param {string} ws
     * @param {string} query
     * @param {number} limit
     * @param {string | null} mapId
     * @returns {Promise<SearchHit[]>}
     */
    async search(ws, query, limit, mapId) {
      if (isIndexed(ws)) await catchUp(ws, 'all');
      else await reindex(ws);
      const [qv] = await embedder.embed([clip(query)]);
      /** @type {Array<{ kind: 'node' | 'source' | 'transcription', id: string, score: number }>} */
      const found = [];
      /**
       * @param {Vectors} vectors
       * @param {'node' | 'source' | 'transcription'} kind
       * @param {(id: string) => boolean} [keep]
       */
      const collect = ({ ids, set }, kind, keep) => {
        const scores = set.scores(qv);
        for (const i of topIndices(scores, limit, embedder.minScore, keep && ((i) => keep(ids[i])))) {
          found.push({ kind, id: ids[i], score: scores[i] });
        }
      };
      const maps = mapId === null ? /** @type {Array<{ id: string }>} */ (q.maps.all(ws)) : [{ id: mapId }];
      for (const map of maps) collect(vectorsOf(mapCache, map.id, q.mapVectors), 'node');
      const cited = mapId === null ? null : new Set(/** @type {string[]} */ (q.sourcesCitedIn.all(mapId)));
      const attached = mapId === null ? null : new Set(/** @type {string[]} */ (q.mediaIn.all(mapId)));
      collect(vectorsOf(sourceCache, ws, q.sourceRows.vectors), 'source', cited ? (id) => cited.has(id) : undefined);
      collect(vectorsOf(mediaCache, ws, q.mediaRows.vectors), 'transcription', attached ? (id) => attached.has(id) : undefined);
      found.sort((a, b) => b.score - a.score);
      /** @type {SearchHit[]} */
      const hits = [];
      for (const f of found.slice(0, limit)) {
        const score = round(f.score);
        if (f.kind === 'node') {
          const row = /** @type {{ title: string, mapId: string, mapTitle: string } | undefined} */ (q.nodeHit.get(f.id));
          if (row) hits.push({ kind: 'node', mapId: row.mapId, mapTitle: row.mapTitle, nodeId: f.id, nodeTitle: row.title, title: row.title, score });
        } else if (f.kind === 'source') {
          const row = /** @type {{ title: string, url: string } | undefined} */ (q.sourceHit.get(f.id));
          const map = /** @type {{ mapId: string, mapTitle: string } | undefined} */ (q.citingMap.get({ id: f.id, preferred: mapId }));
          if (row) {
            hits.push({ kind: 'source', mapId: map?.mapId ?? null, mapTitle: map?.mapTitle ?? null, title: row.title || row.url, score, url: row.url, sourceId: f.id });
          }
        } else {
          const row = /** @type {{ title: string, nodeId: string | null, nodeTitle: string | null, mapId: string | null, mapTitle: string | null } | undefined} */ (
            q.mediaHit.get(f.id)
          );
          if (row) {
            /** @type {SearchHit} */
            const hit = { kind: 'transcription', mapId: row.mapId, mapTitle: row.mapTitle, title: row.title, score, mediaId: f.id };
            if (row.nodeId !== null) Object.assign(hit, { nodeId: row.nodeId, nodeTitle: row.nodeTitle ?? '' });
            hits.push(hit);
          }
        }
      }
      return hits;
    },

    /**
     * How close each source of the node's workspace is to the node (source id
     * → cosine); the sources' rows are brought up to date first.
     * @param {{ id: string, title: string, content_json: string, workspace_id: string }} node
     * @returns {Promise<Map<string, number>>}
     */
    async sourceScores(node) {
      await serial(node.workspace_id, () => refreshSources(node.workspace_id, zero()));
      const v = await vectorOfNode(node);
      const { ids, set } = vectorsOf(sourceCache, node.workspace_id, q.sourceRows.vectors);
      const scores = set.scores(v);
      return new Map(ids.map((id, i) => [id, scores[i]]));
    },

    /**
     * The scores of `sourceScores` when few sources are still to embed; else
     * how far the embedding of the workspace's sources has come, started now
     * if it is not already running, so that no caller waits on it unawares.
     * @param {{ id: string, title: string, content_json: string, workspace_id: string }} node
     * @returns {Promise<{ scores: Map<string, number> } | { indexing: { done: number, total: number } }>}
     */
    async sourceScoresOrProgress(node) {
      const ws = node.workspace_id;
      const running = sourceIndexing.get(ws);
      if (running) return { indexing: { done: running.done, total: running.total } };
      // Sources without a row of this model: counted without reading their texts;
      // not again when nothing was written since the last embedding ended.
      const total = indexedAt.get(ws) === writeMark() ? 0 : /** @type {number} */ (q.unembeddedSources.get(ws, model));
      if (total <= SUGGEST_WAIT_SOURCES) return { scores: await this.sourceScores(node) };
      const job = { done: 0, total };
      sourceIndexing.set(ws, job);
      // Started once this answer has gone.
      setImmediate(() =>
        serial(ws, () =>
          refreshSources(ws, zero(), false, (done, all) => {
            job.done = done;
            job.total = all;
          }),
        )
          .catch((err) => logError(`sources not indexed: ${describeError(err)}`))
          .finally(() => {
            sourceIndexing.delete(ws);
            indexedAt.set(ws, writeMark());
          }),
      );
      return { indexing: { done: 0, total } };
    },

    /**
     * How close each text is to the query (cosine), embedded together and kept nowhere.
     * @param {string} query
     * @param {string[]} texts
     * @returns {Promise<number[]>}
     */
    async rankTexts(query, texts) {
      const [qv, ...vs] = await embedder.embed([query, ...texts].map(clip));
      return vs.map((v) => cosine(qv, v));
    },
  };
}

/** @typedef {ReturnType<typeof createEmbeddingIndex>} EmbeddingIndex */
