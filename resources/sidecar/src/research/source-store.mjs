/**
 * Sources (web pages with their text snapshots) and citations of passages of
 * them on nodes. Sources belong to a workspace, unique by address; citations
 * to a node and its map.
 */

import { randomUUID } from 'node:crypto';
import { HttpError, badRequest, notFound } from '../errors.mjs';
import { isoTime } from '../records.mjs';
import { nodeText } from '../embedder/text.mjs';
import { isPlainObject } from '../validate.mjs';
import { isWebUrl } from './outbound.mjs';
import { scoreCounts, termCounts } from './rank.mjs';

/** @typedef {import('better-sqlite3').Database} DB */

/** Longest quote kept (characters); longer ones are cut. */
export const MAX_QUOTE = 5000;
export const ARCHIVE_FORMAT = 'velmorant-source-archive';
export const ARCHIVE_VERSION = 1;
const DAY_MS = 24 * 60 * 60 * 1000;

/**
 * @typedef {object} SourceRow
 * @property {string} id
 * @property {string} workspace_id
 * @property {string} url
 * @property {string} title
 * @property {string | null} snapshot_text
 * @property {string | null} snapshot_hash
 * @property {number | null} fetched_at
 * @property {string | null} extractor
 * @property {number} created_at
 */

/** @param {SourceRow} row */
export function sourceRecord(row) {
  return {
    id: row.id,
    workspaceId: row.workspace_id,
    url: row.url,
    title: row.title,
    snapshotText: row.snapshot_text,
    snapshotHash: row.snapshot_hash,
    fetchedAt: isoTime(row.fetched_at),
    extractor: row.extractor,
    createdAt: isoTime(row.created_at),
  };
}

/**
 * @typedef {object} CitationRow
 * @property {string} id
 * @property {string} node_id
 * @property {string} source_id
 * @property {string} map_id
 * @property {string} quote
 * @property {string | null} locator
 * @property {number} created_at
 * @property {number} updated_at
 */

/** @param {CitationRow} row */
export function citationRecord(row) {
  return {
    id: row.id,
    nodeId: row.node_id,
    sourceId: row.source_id,
    mapId: row.map_id,
    quote: row.quote,
    locator: row.locator,
    createdAt: isoTime(row.created_at),
    updatedAt: isoTime(row.updated_at),
  };
}

/** @param {unknown} value @param {string} field */
function archiveTime(value, field) {
  if (value === undefined || value === null) return null;
  const ms = typeof value === 'string' ? Date.parse(value) : NaN;
  if (!Number.isFinite(ms)) throw new HttpError('INVALID_ARCHIVE', `${field} is not a date`);
  return ms;
}

/** @param {unknown} value @param {string} field @param {number} max */
function archiveText(value, field, max) {
  if (typeof value !== 'string') throw new HttpError('INVALID_ARCHIVE', `${field} must be a text`);
  if (value.length > max) throw new HttpError('INVALID_ARCHIVE', `${field} is longer than ${max} characters`);
  return value;
}

/** @param {DB} db */
export function createSourceStore(db) {
  const q = {
    map: db.prepare('SELECT id, workspace_id, title FROM maps WHERE id = ?'),
    node: db.prepare('SELECT n.id, n.map_id, n.title, n.content_json, m.workspace_id FROM nodes n JOIN maps m ON m.id = n.map_id WHERE n.id = ?'),
    source: db.prepare('SELECT * FROM sources WHERE id = ?'),
    sourceByUrl: db.prepare('SELECT * FROM sources WHERE workspace_id = ? AND url = ?'),
    upsert: db.prepare(`INSERT INTO sources (id, workspace_id, url, title, snapshot_text, snapshot_hash, fetched_at, extractor, created_at)
      VALUES (@id, @workspaceId, @url, @title, @text, @hash, @fetchedAt, @extractor, @now)
      ON CONFLICT (workspace_id, url) DO UPDATE SET
        title = CASE WHEN @givenTitle != '' THEN @givenTitle WHEN sources.title != '' THEN sources.title ELSE excluded.title END,
        snapshot_text = COALESCE(excluded.snapshot_text, sources.snapshot_text),
        snapshot_hash = COALESCE(excluded.snapshot_hash, sources.snapshot_hash),
        fetched_at = COALESCE(excluded.fetched_at, sources.fetched_at),
        extractor = COALESCE(excluded.extractor, sources.extractor)
      RETURNING *`),
    list: db.prepare(`SELECT s.id, s.title, s.url, s.snapshot_text IS NOT NULL AS has_snapshot, s.extractor,
        (SELECT COUNT(*) FROM citations c WHERE c.source_id = s.id) AS citation_count
      FROM sources s WHERE s.workspace_id = ? ORDER BY s.created_at DESC, s.id`),
    insertCitation: db.prepare(`INSERT INTO citations (id, node_id, source_id, map_id, quote, locator, created_at, updated_at)
      VALUES (?, ?, ?, ?, ?, ?, ?, ?) RETURNING *`),
    nodeCitations: db.prepare(`SELECT c.id, c.quote, s.url AS source_url, s.title AS source_title, c.locator
      FROM citations c JOIN sources s ON s.id = c.source_id WHERE c.node_id = ? ORDER BY c.created_at, c.id`),
    citationCounts: db.prepare('SELECT COUNT(*) AS citations, COUNT(DISTINCT node_id) AS nodes FROM citations WHERE source_id = ?'),
    deleteSource: db.prepare('DELETE FROM sources WHERE id = ?'),
    deleteCitationsOf: db.prepare('DELETE FROM citations WHERE source_id = ?'),
    pruneCount: db.prepare(`SELECT COUNT(*) FROM sources s WHERE s.workspace_id = @ws AND COALESCE(s.fetched_at, s.created_at) < @cutoff
      AND NOT EXISTS (SELECT 1 FROM citations c WHERE c.source_id = s.id)`).pluck(),
    pruneSample: db.prepare(`SELECT s.id, s.title, s.url FROM sources s WHERE s.workspace_id = @ws AND COALESCE(s.fetched_at, s.created_at) < @cutoff
      AND NOT EXISTS (SELECT 1 FROM citations c WHERE c.source_id = s.id) ORDER BY COALESCE(s.fetched_at, s.created_at), s.id LIMIT 10`),
    prune: db.prepare(`DELETE FROM sources WHERE workspace_id = @ws AND COALESCE(fetched_at, created_at) < @cutoff
      AND NOT EXISTS (SELECT 1 FROM citations c WHERE c.source_id = sources.id)`),
    workspaceSources: db.prepare('SELECT id, title, url, snapshot_hash FROM sources WHERE workspace_id = ?'),
    sourceText: db.prepare('SELECT snapshot_text FROM sources WHERE id = ?').pluck(),
    citedOnNode: db.prepare('SELECT DISTINCT source_id FROM citations WHERE node_id = ?').pluck(),
    exportSources: db.prepare(`SELECT * FROM sources WHERE workspace_id = ? ORDER BY created_at, id`),
    exportCitations: db.prepare(`SELECT c.*, n.title AS node_title, s.url AS source_url FROM citations c
      JOIN nodes n ON n.id = c.node_id JOIN sources s ON s.id = c.source_id WHERE c.map_id = ? ORDER BY c.created_at, c.id`),
    mapNodes: db.prepare('SELECT id, title FROM nodes WHERE map_id = ?'),
    sameCitation: db.prepare('SELECT 1 FROM citations WHERE node_id = ? AND source_id = ? AND quote = ? AND locator IS ?'),
    importSource: db.prepare(`INSERT INTO sources (id, workspace_id, url, title, snapshot_text, snapshot_hash, fetched_at, extractor, created_at)
      VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)`),
    replaceSnapshot: db.prepare('UPDATE sources SET snapshot_text = ?, snapshot_hash = ?, fetched_at = ?, extractor = ?, title = CASE WHEN title = \'\' THEN ? ELSE title END WHERE id = ?'),
  };

  /** @param {string} mapId */
  function requireMap(mapId) {
    const row = /** @type {{ id: string, workspace_id: string, title: string } | undefined} */ (q.map.get(mapId));
    if (!row) throw notFound('map');
    return row;
  }

  /** @param {string} nodeId */
  function requireNode(nodeId) {
    const row = /** @type {{ id: string, map_id: string, title: string, content_json: string, workspace_id: string } | undefined} */ (q.node.get(nodeId));
    if (!row) throw notFound('node');
    return row;
  }

  /** @param {string} id @param {string} workspaceId */
  function requireSource(id, workspaceId) {
    const row = /** @type {SourceRow | undefined} */ (q.source.get(id));
    if (!row || row.workspace_id !== workspaceId) throw notFound('source');
    return row;
  }

  /**
   * The term counts of each source's title and text, kept while they are
   * unchanged, so suggesting reads and splits each text once.
   * @type {Map<string, { key: string, counts: import('./rank.mjs').TermCounts }>}
   */
  const countsCache = new Map();
  const MAX_CACHED = 50_000;
  /** @param {{ id: string, title: string, snapshot_hash: string | null }} source */
  function countsOf(source) {
    const key = `${source.snapshot_hash ?? ''}\u0000${source.title}`;
    const cached = countsCache.get(source.id);
    if (cached && cached.key === key) return cached.counts;
    const text = /** @type {string | null | undefined} */ (q.sourceText.get(source.id)) ?? '';
    const counts = termCounts(`${source.title}\n${text}`);
    if (countsCache.size >= MAX_CACHED) countsCache.clear();
    countsCache.set(source.id, { key, counts });
    return counts;
  }

  /** @param {number} days */
  const cutoffOf = (days) => Date.now() - days * DAY_MS;

  return {
    requireMap,
    requireNode,

    /**
     * Adds or refreshes the source of an address in the workspace of the
     * newest map (the single-user store has one workspace; a map given
     * later can name it).
     * @param {string} workspaceId
     * @param {string} url
     * @param {string} givenTitle
     * @param {import('./snapshot.mjs').Snapshot | null} snapshot
     */
    saveVisit(workspaceId, url, givenTitle, snapshot) {
      const now = Date.now();
      const row = /** @type {SourceRow} */ (
        q.upsert.get({
          id: randomUUID(),
          workspaceId,
          url,
          givenTitle,
          title: givenTitle || snapshot?.title || '',
          text: snapshot?.text ?? null,
          hash: snapshot?.hash ?? null,
          fetchedAt: snapshot ? now : null,
          extractor: snapshot?.extractor ?? null,
          now,
        })
      );
      return sourceRecord(row);
    },

    /** @param {string} mapId */
    list(mapId) {
      const map = requireMap(mapId);
      return /** @type {any[]} */ (q.list.all(map.workspace_id)).map((r) => ({
        id: r.id,
        title: r.title,
        url: r.url,
        hasSnapshot: r.has_snapshot === 1,
        extractor: r.extractor,
        citationCount: r.citation_count,
      }));
    },

    /**
     * @param {{ nodeId: string, sourceId: string, quote: string, locator: string | null }} input
     */
    cite(input) {
      const node = requireNode(input.nodeId);
      requireSource(input.sourceId, node.workspace_id);
      const quote = input.quote.trim().slice(0, MAX_QUOTE);
      if (!quote) throw badRequest('quote must not be empty');
      const now = Date.now();
      const row = /** @type {CitationRow} */ (q.insertCitation.get(randomUUID(), node.id, input.sourceId, node.map_id, quote, input.locator, now, now));
      return citationRecord(row);
    },

    /** @param {string} nodeId */
    citations(nodeId) {
      requireNode(nodeId);
      return /** @type {any[]} */ (q.nodeCitations.all(nodeId)).map((r) => ({
        id: r.id,
        quote: r.quote,
        sourceUrl: r.source_url,
        sourceTitle: r.source_title,
        locator: r.locator,
      }));
    },

    /**
     * Sources ranked by closeness to the node, best first: by the given
     * scores (the shared embedder's cosines of the workspace's sources, those
     * at or under `min` left out), else by shared words (TF-IDF, those with no
     * shared word left out).
     * @param {string} nodeId
     * @param {{ scores: Map<string, number>, min: number } | null} [ranked]
     * @param {number} [limit]
     */
    suggest(nodeId, ranked = null, limit = 8) {
      const node = requireNode(nodeId);
      const cited = new Set(/** @type {string[]} */ (q.citedOnNode.all(nodeId)));
      /** @param {{ id: string, title: string, url: string }} s @param {number} score */
      const item = (s, score) => ({ id: s.id, title: s.title, url: s.url, score: Math.round(Math.min(1, score) * 1000) / 1000, citedOnNode: cited.has(s.id) });
      /** @param {Array<ReturnType<typeof item>>} items */
      const best = (items) => items.sort((a, b) => b.score - a.score || a.id.localeCompare(b.id)).slice(0, limit);
      if (ranked) {
        // Only the best few rows are read: a source's row holds its whole page text.
        const top = [...ranked.scores].filter(([, score]) => score > ranked.min).sort((a, b) => b[1] - a[1]).slice(0, limit * 2);
        return best(top.flatMap(([id, score]) => {
          const row = /** @type {SourceRow | undefined} */ (q.source.get(id));
          return row && row.workspace_id === node.workspace_id ? [item(row, score)] : [];
        }));
      }
      const sources = /** @type {Array<{ id: string, title: string, url: string, snapshot_hash: string | null }>} */ (
        q.workspaceSources.all(node.workspace_id)
      );
      const scores = scoreCounts(termCounts(nodeText(node)), sources.map(countsOf));
      return best(sources.flatMap((s, i) => ((scores[i] ?? 0) > 0 ? [item(s, scores[i] ?? 0)] : [])));
    },

    /** @param {string} id @param {string} mapId */
    snapshot(id, mapId) {
      const row = requireSource(id, requireMap(mapId).workspace_id);
      if (row.snapshot_text === null) throw new HttpError('NO_SNAPSHOT', 'this source has no text snapshot: the page could not be fetched');
      return row.snapshot_text;
    },

    /**
     * Deletes a source; one that is cited only when forced, with its citations.
     * @param {string} id @param {string} mapId @param {boolean} force
     */
    remove(id, mapId, force) {
      const workspaceId = requireMap(mapId).workspace_id;
      return db.transaction(() => {
        requireSource(id, workspaceId);
        const counts = /** @type {{ citations: number, nodes: number }} */ (q.citationCounts.get(id));
        if (counts.citations > 0 && !force) {
          throw new HttpError('SOURCE_HAS_CITATIONS', `the source is cited ${counts.citations} times on ${counts.nodes} nodes`, counts);
        }
        const cascaded = q.deleteCitationsOf.run(id).changes;
        q.deleteSource.run(id);
        return cascaded;
      }).immediate();
    },

    /** @param {number} days @param {string} mapId */
    prunePreview(days, mapId) {
      const ws = requireMap(mapId).workspace_id;
      const cutoff = cutoffOf(days);
      return {
        days,
        candidates: /** @type {number} */ (q.pruneCount.get({ ws, cutoff })),
        sample: q.pruneSample.all({ ws, cutoff }),
      };
    },

    /** @param {number} days @param {string} mapId */
    prune(days, mapId) {
      const ws = requireMap(mapId).workspace_id;
      return q.prune.run({ ws, cutoff: cutoffOf(days) }).changes;
    },

    /** @param {string} mapId */
    exportArchive(mapId) {
      const map = requireMap(mapId);
      return {
        map,
        archive: {
          format: ARCHIVE_FORMAT,
          version: ARCHIVE_VERSION,
          exportedAt: new Date().toISOString(),
          mapId: map.id,
          mapTitle: map.title,
          sources: /** @type {SourceRow[]} */ (q.exportSources.all(map.workspace_id)).map((s) => ({
            url: s.url,
            title: s.title,
            snapshotText: s.snapshot_text,
            snapshotHash: s.snapshot_hash,
            fetchedAt: isoTime(s.fetched_at),
            extractor: s.extractor,
            createdAt: isoTime(s.created_at),
          })),
          citations: /** @type {any[]} */ (q.exportCitations.all(map.id)).map((c) => ({
            nodeId: c.node_id,
            nodeTitle: c.node_title,
            sourceUrl: c.source_url,
            quote: c.quote,
            locator: c.locator,
            createdAt: isoTime(c.created_at),
          })),
        },
      };
    },

    /**
     * Imports an archive into the map's workspace, all or nothing.
     * @param {string} mapId
     * @param {unknown} archive
     */
    importArchive(mapId, archive) {
      const map = requireMap(mapId);
      if (!isPlainObject(archive) || !Array.isArray(archive.sources)) {
        throw new HttpError('INVALID_ARCHIVE', 'the archive must be an object with a list "sources"');
      }
      if (archive.format !== undefined && archive.format !== ARCHIVE_FORMAT) {
        throw new HttpError('INVALID_ARCHIVE', `the archive's format is not "${ARCHIVE_FORMAT}"`);
      }
      if (archive.version !== undefined && archive.version !== ARCHIVE_VERSION) {
        throw new HttpError('INVALID_ARCHIVE', `archive version ${String(archive.version).slice(0, 20)} is not supported`);
      }
      if (archive.citations !== undefined && !Array.isArray(archive.citations)) {
        throw new HttpError('INVALID_ARCHIVE', '"citations" must be a list');
      }
      const sources = archive.sources.map((s, i) => {
        const at = `sources[${i}]`;
        if (!isPlainObject(s)) throw new HttpError('INVALID_ARCHIVE', `${at} is not an object`);
        if (!isWebUrl(s.url) || s.url.length > 4000) throw new HttpError('INVALID_ARCHIVE', `${at}.url is not an http or https address`);
        const snapshotText = s.snapshotText === undefined || s.snapshotText === null ? null : archiveText(s.snapshotText, `${at}.snapshotText`, 2_000_000);
        return {
          url: s.url,
          title: s.title === undefined || s.title === null ? '' : archiveText(s.title, `${at}.title`, 1000),
          snapshotText,
          snapshotHash: snapshotText === null || s.snapshotHash === undefined || s.snapshotHash === null ? null : archiveText(s.snapshotHash, `${at}.snapshotHash`, 200),
          fetchedAt: archiveTime(s.fetchedAt, `${at}.fetchedAt`),
          extractor: s.extractor === undefined || s.extractor === null ? null : archiveText(s.extractor, `${at}.extractor`, 100),
          createdAt: archiveTime(s.createdAt, `${at}.createdAt`),
        };
      });
      const citations = (/** @type {unknown[]} */ (archive.citations ?? [])).map((c, i) => {
        const at = `citations[${i}]`;
        if (!isPlainObject(c)) throw new HttpError('INVALID_ARCHIVE', `${at} is not an object`);
        if (!isWebUrl(c.sourceUrl)) throw new HttpError('INVALID_ARCHIVE', `${at}.sourceUrl is not an http or https address`);
        return {
          nodeId: c.nodeId === undefined || c.nodeId === null ? null : archiveText(c.nodeId, `${at}.nodeId`, 100),
          nodeTitle: c.nodeTitle === undefined || c.nodeTitle === null ? null : archiveText(c.nodeTitle, `${at}.nodeTitle`, 1000),
          sourceUrl: c.sourceUrl,
          quote: archiveText(c.quote, `${at}.quote`, MAX_QUOTE).trim(),
          locator: c.locator === undefined || c.locator === null ? null : archiveText(c.locator, `${at}.locator`, 1000),
          createdAt: archiveTime(c.createdAt, `${at}.createdAt`),
        };
      });
      return db.transaction(() => {
        const now = Date.now();
        /** @type {Map<string, string>} */
        const idByUrl = new Map();
        for (const s of sources) {
          const existing = /** @type {SourceRow | undefined} */ (q.sourceByUrl.get(map.workspace_id, s.url));
          if (!existing) {
            const id = randomUUID();
            q.importSource.run(id, map.workspace_id, s.url, s.title, s.snapshotText, s.snapshotText === null ? null : s.snapshotHash,
              s.snapshotText === null ? null : s.fetchedAt, s.snapshotText === null ? null : s.extractor, s.createdAt ?? now);
            idByUrl.set(s.url, id);
            continue;
          }
          idByUrl.set(s.url, existing.id);
          const newer = s.snapshotText !== null && s.fetchedAt !== null && (existing.fetched_at === null || s.fetchedAt > existing.fetched_at);
          if (newer) q.replaceSnapshot.run(s.snapshotText, s.snapshotHash, s.fetchedAt, s.extractor, s.title, existing.id);
        }
        const nodes = /** @type {Array<{ id: string, title: string }>} */ (q.mapNodes.all(map.id));
        const ids = new Set(nodes.map((n) => n.id));
        /** @type {Map<string, string | null>} a title shared by two nodes names neither */
        const byTitle = new Map();
        for (const n of nodes) byTitle.set(n.title, byTitle.has(n.title) ? null : n.id);
        let linked = 0;
        let unlinked = 0;
        for (const c of citations) {
          const nodeId = c.nodeId && ids.has(c.nodeId) ? c.nodeId : c.nodeTitle !== null ? byTitle.get(c.nodeTitle) ?? null : null;
          let sourceId = idByUrl.get(c.sourceUrl);
          if (!sourceId) sourceId = /** @type {SourceRow | undefined} */ (q.sourceByUrl.get(map.workspace_id, c.sourceUrl))?.id;
          if (!nodeId || !sourceId || !c.quote) {
            unlinked++;
            continue;
          }
          if (!q.sameCitation.get(nodeId, sourceId, c.quote, c.locator)) {
            const at = c.createdAt ?? now;
            q.insertCitation.get(randomUUID(), nodeId, sourceId, map.id, c.quote, c.locator, at, at);
          }
          linked++;
        }
        return { sources: sources.length, citationsLinked: linked, citationsUnlinked: unlinked };
      }).immediate();
    },
  };
}

/** @typedef {ReturnType<typeof createSourceStore>} SourceStore */
