import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import Database from 'better-sqlite3';
import { startEngine, stopEngine, tempDir } from './helpers.mjs';

/**
 * The expected layout. A column: "name TYPE" plus "NN" (not null), "PK",
 * "UNIQUE" and "=default" (the default's SQL text, or "now"/"uuid" for the
 * time and id expressions). A reference: "column>table.column ACTION".
 * @type {Record<string, { columns: string[], refs?: string[], indexes?: string[], pk?: string[] }>}
 */
const LAYOUT = {
  workspaces: {
    columns: ['id TEXT PK =uuid', 'name TEXT NN', 'embed_config TEXT', 'search_config TEXT', 'source_retention_days INTEGER', 'created_at INTEGER =now'],
  },
  maps: {
    columns: ['id TEXT PK =uuid', 'workspace_id TEXT NN', 'title TEXT NN', 'root_node_id TEXT', 'created_at INTEGER =now', 'updated_at INTEGER =now'],
    refs: ['workspace_id>workspaces.id CASCADE'],
  },
  nodes: {
    columns: [
      'id TEXT PK =uuid', 'map_id TEXT NN', "type TEXT NN ='node'", 'entity_type TEXT', 'title TEXT NN',
      "content_json TEXT NN ='{}'", "metadata TEXT NN ='{}'", 'position_x REAL NN =0', 'position_y REAL NN =0',
      'parent_id TEXT', "style_json TEXT NN ='{}'", 'collapsed INTEGER NN =0', 'created_at INTEGER =now', 'updated_at INTEGER =now',
      // The record as answered, kept in step by triggers (not a field of its own).
      'record_json TEXT',
    ],
    refs: ['map_id>maps.id CASCADE', 'parent_id>nodes.id SET NULL'],
  },
  connections: {
    columns: [
      'id TEXT PK =uuid', 'map_id TEXT NN', 'source_id TEXT NN', 'target_id TEXT NN', "label TEXT NN =''", 'weight REAL',
      'qualifier TEXT', 'confidence REAL', "content_json TEXT NN ='{}'", "style_json TEXT NN ='{}'", 'ai_generated INTEGER NN =0',
      'created_at INTEGER =now', 'updated_at INTEGER =now', 'record_json TEXT',
    ],
    refs: ['map_id>maps.id CASCADE', 'source_id>nodes.id CASCADE', 'target_id>nodes.id CASCADE'],
  },
  sources: {
    columns: [
      'id TEXT PK =uuid', 'workspace_id TEXT NN', 'url TEXT NN', "title TEXT NN =''", 'snapshot_text TEXT', 'snapshot_hash TEXT',
      'fetched_at INTEGER', 'extractor TEXT', 'created_at INTEGER =now',
    ],
    refs: ['workspace_id>workspaces.id CASCADE'],
    indexes: ['sources_workspace_idx (workspace_id)', 'sources_workspace_url_key UNIQUE (workspace_id, url)'],
  },
  citations: {
    columns: ['id TEXT PK =uuid', 'node_id TEXT NN', 'source_id TEXT NN', 'map_id TEXT NN', 'quote TEXT NN', 'locator TEXT', 'created_at INTEGER =now', 'updated_at INTEGER =now'],
    refs: ['node_id>nodes.id CASCADE', 'source_id>sources.id CASCADE', 'map_id>maps.id CASCADE'],
    indexes: ['citations_node_idx (node_id)', 'citations_map_idx (map_id)', 'citations_source_idx (source_id)'],
  },
  source_embeddings: {
    columns: ['id TEXT PK =uuid', 'source_id TEXT NN UNIQUE', 'workspace_id TEXT NN', 'embedding TEXT', "model TEXT NN ='nomic-embed-text'", 'content_hash TEXT NN', 'indexed_at INTEGER =now'],
    refs: ['source_id>sources.id CASCADE', 'workspace_id>workspaces.id CASCADE'],
    indexes: ['source_embeddings_workspace_idx (workspace_id)'],
  },
  media_assets: {
    columns: [
      'id TEXT PK =uuid', 'workspace_id TEXT NN', 'node_id TEXT', 'kind TEXT NN', 'title TEXT', 'original_filename TEXT NN',
      'storage_key TEXT NN', 'mime_type TEXT', 'size_bytes INTEGER', 'duration_sec REAL', 'checksum TEXT', "status TEXT NN ='pending'",
      'transcript_text TEXT', 'segments TEXT', 'transcript_engine TEXT', "transcript_lang TEXT ='it'", 'transcribed_at INTEGER', 'error TEXT',
      'created_at INTEGER =now',
    ],
    refs: ['workspace_id>workspaces.id CASCADE', 'node_id>nodes.id CASCADE'],
    indexes: ['media_assets_workspace_idx (workspace_id)', 'media_assets_node_idx (node_id)'],
  },
  node_embeddings: {
    columns: [
      'id TEXT PK =uuid', 'node_id TEXT NN UNIQUE', 'map_id TEXT NN', 'workspace_id TEXT NN', 'embedding TEXT',
      "model TEXT NN ='nomic-embed-text'", 'content_hash TEXT NN', 'indexed_at INTEGER =now',
    ],
    refs: ['node_id>nodes.id CASCADE', 'map_id>maps.id CASCADE', 'workspace_id>workspaces.id CASCADE'],
    indexes: ['node_embeddings_workspace_idx (workspace_id)', 'node_embeddings_map_idx (map_id)'],
  },
  media_embeddings: {
    columns: ['id TEXT PK =uuid', 'media_id TEXT NN UNIQUE', 'workspace_id TEXT NN', 'embedding TEXT', "model TEXT NN ='nomic-embed-text'", 'content_hash TEXT NN', 'indexed_at INTEGER =now'],
    refs: ['media_id>media_assets.id CASCADE', 'workspace_id>workspaces.id CASCADE'],
    indexes: ['media_embeddings_workspace_idx (workspace_id)'],
  },
  ai_proposals: {
    columns: [
      'id TEXT PK =uuid', 'workspace_id TEXT NN', 'map_id TEXT NN', 'type TEXT NN', 'payload TEXT NN', "status TEXT NN ='proposed'",
      'origin TEXT NN', 'expires_at INTEGER', 'decided_at INTEGER', 'created_at INTEGER =now',
    ],
    refs: ['workspace_id>workspaces.id CASCADE', 'map_id>maps.id CASCADE'],
    indexes: ['ai_proposals_map_status_idx (map_id, status)', 'ai_proposals_workspace_status_idx (workspace_id, status)'],
  },
  map_versions: {
    columns: ['id TEXT PK =uuid', 'map_id TEXT NN', 'snapshot_json TEXT NN', 'label TEXT', 'created_at INTEGER =now'],
    refs: ['map_id>maps.id CASCADE'],
    indexes: ['map_versions_map_idx (map_id, created_at)'],
  },
  ai_usage: {
    columns: ['id TEXT PK =uuid', 'provider TEXT NN', 'model TEXT NN', 'operation TEXT NN', 'tokens_in INTEGER', 'tokens_out INTEGER', 'duration_ms INTEGER', 'created_at INTEGER =now'],
    indexes: ['ai_usage_created_idx (created_at)'],
  },
  app_settings: {
    columns: ['key TEXT PK', 'value TEXT', 'updated_at INTEGER NN =now'],
  },
  sync_bases: {
    columns: ['map_id TEXT NN PK', 'storage TEXT NN PK', 'snapshot_json TEXT NN', 'synced_at INTEGER =now'],
    refs: ['map_id>maps.id CASCADE'],
  },
};

/** Indexes that the engine adds for its own lookups and cascades. */
const EXTRA_INDEXES = {
  nodes: ['nodes_map_idx (map_id)', 'nodes_parent_idx (parent_id)'],
  connections: ['connections_map_idx (map_id)', 'connections_source_idx (source_id)', 'connections_target_idx (target_id)'],
};

/**
 * @param {string | null} dflt
 * @returns {string}
 */
function defaultKind(dflt) {
  if (dflt === null) return '';
  if (dflt.includes('randomblob')) return ' =uuid';
  if (dflt.includes("unixepoch('subsec')")) return ' =now';
  return ` =${dflt}`;
}

describe('store layout', () => {
  const tmp = tempDir();
  const file = path.join(tmp.dir, 'velmorant.db');
  /** @type {import('better-sqlite3').Database} */
  let db;

  before(async () => {
    await stopEngine(await startEngine(file));
    db = new Database(file);
    db.pragma('foreign_keys = ON');
  });
  after(() => {
    db.close();
    tmp.remove();
  });

  it('has exactly the fifteen tables, with their columns, references and indexes', () => {
    const tables = db
      .prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND name <> 'schema_migrations' ORDER BY name")
      .pluck()
      .all();
    assert.deepEqual(tables, Object.keys(LAYOUT).sort());

    for (const [table, expected] of Object.entries(LAYOUT)) {
      const uniqueColumns = new Set(
        /** @type {any[]} */ (db.prepare(`PRAGMA index_list(${table})`).all())
          .filter((i) => i.unique && i.origin === 'u')
          .map((i) => /** @type {any} */ (db.prepare(`PRAGMA index_info(${i.name})`).get()).name),
      );
      const columns = /** @type {any[]} */ (db.prepare(`PRAGMA table_info(${table})`).all()).map(
        (c) =>
          `${c.name} ${c.type}${c.notnull ? ' NN' : ''}${c.pk ? ' PK' : ''}${uniqueColumns.has(c.name) ? ' UNIQUE' : ''}${defaultKind(c.dflt_value)}`,
      );
      assert.deepEqual(columns, expected.columns, `columns of ${table}`);

      const refs = /** @type {any[]} */ (db.prepare(`PRAGMA foreign_key_list(${table})`).all())
        .map((r) => `${r.from}>${r.table}.${r.to} ${r.on_delete}`)
        .sort();
      assert.deepEqual(refs, [...(expected.refs ?? [])].sort(), `references of ${table}`);

      const indexes = /** @type {any[]} */ (db.prepare(`PRAGMA index_list(${table})`).all())
        .filter((i) => i.origin === 'c')
        .map((i) => {
          const cols = /** @type {any[]} */ (db.prepare(`PRAGMA index_info(${i.name})`).all()).map((c) => c.name);
          return `${i.name}${i.unique ? ' UNIQUE' : ''} (${cols.join(', ')})`;
        })
        .sort();
      const wanted = [...(expected.indexes ?? []), ...(/** @type {Record<string, string[]>} */ (EXTRA_INDEXES)[table] ?? [])].sort();
      assert.deepEqual(indexes, wanted, `indexes of ${table}`);
    }
  });

  it('fills ids, times and defaults of rows inserted without them', () => {
    const before = Date.now();
    db.prepare("INSERT INTO workspaces (name) VALUES ('w')").run();
    const ws = /** @type {any} */ (db.prepare('SELECT * FROM workspaces').get());
    db.prepare('INSERT INTO maps (workspace_id, title) VALUES (?, ?)').run(ws.id, 'm');
    const map = /** @type {any} */ (db.prepare('SELECT * FROM maps').get());
    db.prepare("INSERT INTO nodes (map_id, title) VALUES (?, 'n')").run(map.id);
    const node = /** @type {any} */ (db.prepare('SELECT * FROM nodes').get());
    const after = Date.now();

    for (const row of [ws, map, node]) {
      assert.match(row.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      assert.ok(Number.isInteger(row.created_at) && row.created_at >= before - 1 && row.created_at <= after + 1);
    }
    assert.deepEqual(
      [node.type, node.content_json, node.metadata, node.style_json, node.position_x, node.position_y, node.collapsed, node.parent_id],
      ['node', '{}', '{}', '{}', 0, 0, 0, null],
    );
    const ids = new Set(db.prepare('SELECT id FROM workspaces UNION ALL SELECT id FROM maps UNION ALL SELECT id FROM nodes').pluck().all());
    assert.equal(ids.size, 3);
  });
});
