-- A node's stored record is rebuilt by its trigger unless the statement that
-- changed the row wrote the record itself. The engine's move of a node sets
-- its position and the record's positionX, positionY and updatedAt in one
-- statement (the most frequent write: every drag ends in one), so the row is
-- written once instead of twice. Every other writer leaves record_json alone
-- and gets it rebuilt as before.

DROP TRIGGER nodes_record_update;
CREATE TRIGGER nodes_record_update AFTER UPDATE OF id, map_id, type, entity_type, title, content_json, metadata,
  position_x, position_y, parent_id, style_json, collapsed, created_at, updated_at ON nodes
  WHEN new.record_json IS old.record_json BEGIN
  UPDATE nodes SET record_json = (SELECT record FROM node_records WHERE row_id = new.rowid) WHERE rowid = new.rowid;
END;
