/**
 * The media rows: uploaded audio and video files with their transcription
 * state, and the records the interface reads.
 */

import { isoTime, jsonValue } from '../records.mjs';

/** @typedef {import('better-sqlite3').Database} DB */

/**
 * @typedef {object} MediaRow
 * @property {string} id
 * @property {string} workspace_id
 * @property {string | null} node_id
 * @property {string} kind
 * @property {string | null} title
 * @property {string} original_filename
 * @property {string} storage_key
 * @property {string | null} mime_type
 * @property {number | null} size_bytes
 * @property {number | null} duration_sec
 * @property {string | null} checksum
 * @property {string} status
 * @property {string | null} transcript_text
 * @property {string | null} segments
 * @property {string | null} transcript_engine
 * @property {string | null} transcript_lang
 * @property {number | null} transcribed_at
 * @property {string | null} error
 * @property {number | null} created_at
 */

/**
 * A media list item: what the list shows.
 * @param {MediaRow} row
 */
export function mediaListItem(row) {
  return {
    id: row.id,
    title: row.title,
    originalFilename: row.original_filename,
    kind: row.kind,
    durationSec: row.duration_sec,
    sizeBytes: row.size_bytes,
    status: row.status,
    nodeId: row.node_id,
    error: row.error,
  };
}

/**
 * The whole record, with the transcript.
 * @param {MediaRow} row
 */
export function mediaRecord(row) {
  const segments = jsonValue(row.segments);
  return {
    id: row.id,
    workspaceId: row.workspace_id,
    nodeId: row.node_id,
    kind: row.kind,
    title: row.title,
    originalFilename: row.original_filename,
    storageKey: row.storage_key,
    mimeType: row.mime_type,
    checksum: row.checksum,
    sizeBytes: row.size_bytes,
    durationSec: row.duration_sec,
    status: row.status,
    transcriptText: row.transcript_text,
    segments: Array.isArray(segments) ? segments : null,
    transcriptEngine: row.transcript_engine,
    transcriptLang: row.transcript_lang,
    transcribedAt: isoTime(row.transcribed_at),
    error: row.error,
    createdAt: isoTime(row.created_at),
  };
}

/**
 * @param {DB} db
 */
export function createMediaStore(db) {
  const q = {
    insert: db.prepare(
      `INSERT INTO media_assets (id, workspace_id, node_id, kind, title, original_filename, storage_key, mime_type,
         size_bytes, checksum, status, transcript_lang, created_at)
       VALUES (@id, @workspaceId, @nodeId, @kind, @title, @originalFilename, @storageKey, @mimeType,
         @sizeBytes, @checksum, 'pending', @lang, @createdAt)`,
    ),
    get: db.prepare('SELECT * FROM media_assets WHERE id = ?'),
    exists: db.prepare('SELECT 1 FROM media_assets WHERE id = ?').pluck(),
    listAll: db.prepare('SELECT * FROM media_assets ORDER BY created_at DESC, rowid DESC'),
    listByNode: db.prepare('SELECT * FROM media_assets WHERE node_id = ? ORDER BY created_at DESC, rowid DESC'),
    remove: db.prepare('DELETE FROM media_assets WHERE id = ?'),
    nextPending: db.prepare("SELECT * FROM media_assets WHERE status = 'pending' ORDER BY created_at, rowid LIMIT 1"),
    pendingCount: db.prepare("SELECT count(*) FROM media_assets WHERE status = 'pending'").pluck(),
    pendingIds: db.prepare("SELECT id FROM media_assets WHERE status = 'pending'").pluck(),
    resetRunning: db.prepare("UPDATE media_assets SET status = 'pending' WHERE status = 'transcribing'"),
    start: db.prepare("UPDATE media_assets SET status = 'transcribing', error = NULL WHERE id = ? AND status = 'pending'"),
    duration: db.prepare('UPDATE media_assets SET duration_sec = ? WHERE id = ?'),
    finish: db.prepare(
      `UPDATE media_assets SET status = 'done', error = NULL, transcript_text = @text, segments = @segments,
         transcript_engine = @engine, transcript_lang = @lang, transcribed_at = @at WHERE id = @id`,
    ),
    fail: db.prepare("UPDATE media_assets SET status = 'failed', error = ? WHERE id = ?"),
    storageKeys: db.prepare('SELECT storage_key FROM media_assets').pluck(),
    nodeWorkspace: db.prepare('SELECT m.workspace_id FROM nodes n JOIN maps m ON m.id = n.map_id WHERE n.id = ?').pluck(),
  };

  return {
    /**
     * @param {{ id: string, workspaceId: string, nodeId: string | null, kind: string, title: string | null,
     *   originalFilename: string, storageKey: string, mimeType: string, sizeBytes: number, checksum: string,
     *   lang: string, createdAt: number }} media
     */
    insert(media) {
      q.insert.run(media);
    },
    /** @param {string} id @returns {MediaRow | undefined} */
    get: (id) => /** @type {MediaRow | undefined} */ (q.get.get(id)),
    /** @param {string} id */
    exists: (id) => q.exists.get(id) !== undefined,
    /** @param {string | null} nodeId @returns {MediaRow[]} */
    list: (nodeId) => /** @type {MediaRow[]} */ (nodeId === null ? q.listAll.all() : q.listByNode.all(nodeId)),
    /** @param {string} id @returns {boolean} whether a row was deleted */
    remove: (id) => q.remove.run(id).changes > 0,
    /** @returns {MediaRow | undefined} */
    nextPending: () => /** @type {MediaRow | undefined} */ (q.nextPending.get()),
    pendingCount: () => Number(q.pendingCount.get()),
    /** @returns {string[]} */
    pendingIds: () => /** @type {string[]} */ (q.pendingIds.all()),
    /** Jobs cut short by an engine that stopped go back to the queue. */
    resetRunning: () => q.resetRunning.run().changes,
    /** @param {string} id @returns {boolean} whether the job was still waiting */
    start: (id) => q.start.run(id).changes > 0,
    /** @param {string} id @param {number | null} seconds */
    setDuration: (id, seconds) => q.duration.run(seconds, id),
    /**
     * @param {string} id
     * @param {{ text: string, segments: unknown[], engine: string, lang: string | null }} result
     */
    finish: (id, result) =>
      q.finish.run({ id, text: result.text, segments: JSON.stringify(result.segments), engine: result.engine, lang: result.lang, at: Date.now() }),
    /** @param {string} id @param {string} error */
    fail: (id, error) => q.fail.run(error, id),
    /** @returns {Set<string>} */
    storageKeys: () => new Set(/** @type {string[]} */ (q.storageKeys.all())),
    /** @param {string} nodeId @returns {string | undefined} the workspace of the node's map */
    nodeWorkspace: (nodeId) => /** @type {string | undefined} */ (q.nodeWorkspace.get(nodeId)),
  };
}

/** @typedef {ReturnType<typeof createMediaStore>} MediaStore */
