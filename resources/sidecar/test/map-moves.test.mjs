// Node moves arriving together are written together; each is answered for
// its own write.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { applyMigrations, openDatabase } from '../src/database.mjs';
import { createMapStore } from '../src/map-store.mjs';
import { MIGRATIONS, tempDir } from './helpers.mjs';

describe('node moves sent together', () => {
  const tmp = tempDir();
  const db = openDatabase(path.join(tmp.dir, 'v.db'));
  applyMigrations(db, MIGRATIONS);
  const store = createMapStore(db);
  /** @type {string[]} */
  const ids = [];
  /** @param {number} i */
  const id = (i) => /** @type {string} */ (ids[i]);
  /** @param {number} i */
  const row = (i) => /** @type {{ position_x: number, position_y: number, record_json: string }} */ (
    db.prepare('SELECT position_x, position_y, record_json FROM nodes WHERE id = ?').get(id(i))
  );

  before(() => {
    const map = store.createMap('Moves');
    for (let i = 0; i < 4; i++) ids.push(store.createNode({ mapId: map.id, title: `n${i}`, parentId: map.root_node_id }).id);
    // A write the database itself refuses, for one position only.
    db.exec(`CREATE TRIGGER refuse_666 BEFORE UPDATE OF position_x ON nodes WHEN new.position_x = 666
             BEGIN SELECT RAISE(ABORT, 'refused by the test'); END`);
  });
  after(() => {
    db.close();
    tmp.remove();
  });

  it('answers each move with its own record once stored; a missing node fails alone', async () => {
    const x1 = row(1).position_x;
    const settled = await Promise.allSettled([
      store.moveNode(id(0), { position_x: 10, position_y: 20 }),
      store.moveNode('00000000-0000-4000-8000-000000000000', { position_x: 1 }),
      store.moveNode(id(1), { position_y: -5.5 }),
    ]);
    assert.deepEqual(
      settled.map((s) => (s.status === 'fulfilled' ? JSON.parse(s.value) : s.reason.code)),
      [JSON.parse(row(0).record_json), 'NOT_FOUND', JSON.parse(row(1).record_json)],
    );
    assert.deepEqual([row(0).position_x, row(0).position_y, row(1).position_x, row(1).position_y], [10, 20, x1, -5.5]);
  });

  it('a move the database refuses fails alone: the others of its batch are stored and answered', async () => {
    const before = row(2);
    const settled = await Promise.allSettled([
      store.moveNode(id(0), { position_x: 1 }),
      store.moveNode(id(2), { position_x: 666 }),
      store.moveNode(id(3), { position_x: 3 }),
    ]);
    assert.deepEqual(
      settled.map((s) => s.status),
      ['fulfilled', 'rejected', 'fulfilled'],
    );
    assert.match(String(/** @type {PromiseRejectedResult} */ (settled[1]).reason), /refused by the test/);
    assert.deepEqual([row(0).position_x, row(2), row(3).position_x], [1, before, 3]);
  });

  it('writes the moves still waiting when asked (before the database closes)', async () => {
    const moved = store.moveNode(id(3), { position_y: 42 });
    store.flushMoves();
    assert.equal(row(3).position_y, 42);
    assert.equal(JSON.parse(await moved).positionY, 42);
  });
});
