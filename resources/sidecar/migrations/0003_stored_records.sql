-- Each node and connection also keeps its record as the engine answers it
-- (camel-case fields, times as ISO-8601 texts, JSON columns as JSON values,
-- booleans as true/false), kept in step by triggers whoever writes the row.
-- A whole map is then answered by joining stored texts, without building
-- twenty thousand records on every read.
--
-- The record of one row is defined once, by the views node_records and
-- connection_records; a change of the record's form is a new migration that
-- replaces the view and rewrites record_json.

ALTER TABLE nodes ADD COLUMN record_json TEXT;
ALTER TABLE connections ADD COLUMN record_json TEXT;

CREATE VIEW node_records AS SELECT rowid AS row_id, json_object(
  'id', id, 'mapId', map_id, 'type', type, 'entityType', entity_type, 'title', title,
  'contentJson', CASE WHEN json_valid(content_json) THEN json(content_json) END,
  'metadata', CASE WHEN json_valid(metadata) THEN json(metadata) END,
  'positionX', position_x, 'positionY', position_y, 'parentId', parent_id,
  'styleJson', CASE WHEN json_valid(style_json) THEN json(style_json) END,
  'collapsed', json(CASE WHEN collapsed THEN 'true' ELSE 'false' END),
  'createdAt', CASE WHEN created_at IS NULL THEN NULL
    ELSE strftime('%Y-%m-%dT%H:%M:%S', created_at / 1000, 'unixepoch') || printf('.%03dZ', created_at % 1000) END,
  'updatedAt', CASE WHEN updated_at IS NULL THEN NULL
    ELSE strftime('%Y-%m-%dT%H:%M:%S', updated_at / 1000, 'unixepoch') || printf('.%03dZ', updated_at % 1000) END
) AS record FROM nodes;

CREATE VIEW connection_records AS SELECT rowid AS row_id, json_object(
  'id', id, 'mapId', map_id, 'sourceId', source_id, 'targetId', target_id, 'label', label,
  'weight', weight, 'qualifier', qualifier, 'confidence', confidence,
  'contentJson', CASE WHEN json_valid(content_json) THEN json(content_json) END,
  'styleJson', CASE WHEN json_valid(style_json) THEN json(style_json) END,
  'aiGenerated', json(CASE WHEN ai_generated THEN 'true' ELSE 'false' END),
  'createdAt', CASE WHEN created_at IS NULL THEN NULL
    ELSE strftime('%Y-%m-%dT%H:%M:%S', created_at / 1000, 'unixepoch') || printf('.%03dZ', created_at % 1000) END,
  'updatedAt', CASE WHEN updated_at IS NULL THEN NULL
    ELSE strftime('%Y-%m-%dT%H:%M:%S', updated_at / 1000, 'unixepoch') || printf('.%03dZ', updated_at % 1000) END
) AS record FROM connections;

UPDATE nodes SET record_json = (SELECT record FROM node_records WHERE row_id = nodes.rowid);
UPDATE connections SET record_json = (SELECT record FROM connection_records WHERE row_id = connections.rowid);

CREATE TRIGGER nodes_record_insert AFTER INSERT ON nodes BEGIN
  UPDATE nodes SET record_json = (SELECT record FROM node_records WHERE row_id = new.rowid) WHERE rowid = new.rowid;
END;
CREATE TRIGGER nodes_record_update AFTER UPDATE OF id, map_id, type, entity_type, title, content_json, metadata,
  position_x, position_y, parent_id, style_json, collapsed, created_at, updated_at ON nodes BEGIN
  UPDATE nodes SET record_json = (SELECT record FROM node_records WHERE row_id = new.rowid) WHERE rowid = new.rowid;
END;

CREATE TRIGGER connections_record_insert AFTER INSERT ON connections BEGIN
  UPDATE connections SET record_json = (SELECT record FROM connection_records WHERE row_id = new.rowid) WHERE rowid = new.rowid;
END;
CREATE TRIGGER connections_record_update AFTER UPDATE OF id, map_id, source_id, target_id, label, weight, qualifier,
  confidence, content_json, style_json, ai_generated, created_at, updated_at ON connections BEGIN
  UPDATE connections SET record_json = (SELECT record FROM connection_records WHERE row_id = new.rowid) WHERE rowid = new.rowid;
END;
