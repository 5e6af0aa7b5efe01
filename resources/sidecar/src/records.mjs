/**
 * Rows of the store as the interface reads them: camel-case names, times as
 * ISO-8601 texts with milliseconds and Z, JSON columns as JSON values,
 * booleans as true/false, empty columns as null.
 *
 * Nodes and connections also keep this record as stored JSON text, written by
 * SQLite (the views of migrations/0003_stored_records.sql), which whole maps
 * are answered from; the functions below and those views give the same
 * record, as the tests check.
 */

/**
 * @param {number | null} ms
 * @returns {string | null}
 */
export function isoTime(ms) {
  return ms === null || ms === undefined ? null : new Date(ms).toISOString();
}

/**
 * JSON column text as its value. The engine writes these columns itself, so a
 * value that does not parse can only come from outside; it is answered as null
 * rather than failing the whole answer.
 * @param {string | null} text
 * @returns {unknown}
 */
export function jsonValue(text) {
  if (text === null || text === undefined) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

/**
 * @typedef {object} MapRow
 * @property {string} id
 * @property {string} workspace_id
 * @property {string} title
 * @property {string | null} root_node_id
 * @property {number | null} created_at
 * @property {number | null} updated_at
 */

/** @param {MapRow} row */
export function mapRecord(row) {
  return {
    id: row.id,
    workspaceId: row.workspace_id,
    title: row.title,
    rootNodeId: row.root_node_id,
    createdAt: isoTime(row.created_at),
    updatedAt: isoTime(row.updated_at),
  };
}

/**
 * @typedef {object} NodeRow
 * @property {string} id
 * @property {string} map_id
 * @property {string} type
 * @property {string | null} entity_type
 * @property {string} title
 * @property {string} content_json
 * @property {string} metadata
 * @property {number} position_x
 * @property {number} position_y
 * @property {string | null} parent_id
 * @property {string} style_json
 * @property {number} collapsed
 * @property {number | null} created_at
 * @property {number | null} updated_at
 */

/** @param {NodeRow} row */
export function nodeRecord(row) {
  return {
    id: row.id,
    mapId: row.map_id,
    type: row.type,
    entityType: row.entity_type,
    title: row.title,
    contentJson: jsonValue(row.content_json),
    metadata: jsonValue(row.metadata),
    positionX: row.position_x,
    positionY: row.position_y,
    parentId: row.parent_id,
    styleJson: jsonValue(row.style_json),
    collapsed: row.collapsed !== 0,
    createdAt: isoTime(row.created_at),
    updatedAt: isoTime(row.updated_at),
  };
}

/**
 * @typedef {object} ConnectionRow
 * @property {string} id
 * @property {string} map_id
 * @property {string} source_id
 * @property {string} target_id
 * @property {string} label
 * @property {number | null} weight
 * @property {string | null} qualifier
 * @property {number | null} confidence
 * @property {string} content_json
 * @property {string} style_json
 * @property {number} ai_generated
 * @property {number | null} created_at
 * @property {number | null} updated_at
 */

/** @param {ConnectionRow} row */
export function connectionRecord(row) {
  return {
    id: row.id,
    mapId: row.map_id,
    sourceId: row.source_id,
    targetId: row.target_id,
    label: row.label,
    weight: row.weight,
    qualifier: row.qualifier,
    confidence: row.confidence,
    contentJson: jsonValue(row.content_json),
    styleJson: jsonValue(row.style_json),
    aiGenerated: row.ai_generated !== 0,
    createdAt: isoTime(row.created_at),
    updatedAt: isoTime(row.updated_at),
  };
}
