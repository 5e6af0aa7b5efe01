import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import Database from 'better-sqlite3';
import { MIGRATIONS, spawnEngine, startEngine, stopEngine, tempDir } from './helpers.mjs';

// The engine's version is the repository's.
const VERSION = readFileSync(new URL('../../../VERSION', import.meta.url), 'utf8').trim();

/**
 * Sends raw bytes and returns everything the server answers until it closes.
 * @param {number} port
 * @param {string} request
 * @returns {Promise<string>}
 */
function rawRequest(port, request) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => socket.write(request));
    let answer = '';
    socket.setEncoding('utf8');
    socket.setTimeout(5000, () => socket.destroy(new Error('no answer')));
    socket.on('data', (chunk) => (answer += chunk));
    socket.on('end', () => resolve(answer));
    socket.on('error', reject);
  });
}

describe('HTTP answers', () => {
  const tmp = tempDir();
  /** @type {Awaited<ReturnType<typeof startEngine>>} */
  let engine;
  /** @param {string} p */
  const url = (p) => `http://127.0.0.1:${engine.port}${p}`;

  before(async () => {
    engine = await startEngine(path.join(tmp.dir, 'db', 'velmorant.db'));
  });
  after(async () => {
    await stopEngine(engine);
    tmp.remove();
  });

  it('answers the health check with 200 and JSON', async () => {
    const res = await fetch(url('/healthz'));
    assert.equal(res.status, 200);
    assert.match(res.headers.get('content-type') ?? '', /^application\/json/);
    assert.deepEqual(await res.json(), { status: 'ok', version: VERSION });
    const withQuery = await fetch(url('/healthz?probe=1'));
    assert.equal(withQuery.status, 200);
  });

  it('answers the shell\'s HTTP/1.0 probe with a 200 status line within its first 256 bytes', async () => {
    const answer = await rawRequest(engine.port, `GET /healthz HTTP/1.0\r\nHost: 127.0.0.1:${engine.port}\r\n\r\n`);
    assert.match(answer.slice(0, 256), /^HTTP\/1\.[01] 200 OK\r\n/);
    assert.match(answer, /\r\n\r\n\{"status":"ok"/);
  });

  it('answers every other address with a NOT_FOUND error body', async () => {
    const cases = [
      ['GET', '/'],
      ['GET', '/api/nope'],
      ['PUT', '/api/maps'],
      ['POST', '/healthz'],
      ['DELETE', '/healthz/'],
      ['GET', '/healthzz'],
    ];
    for (const [method, p] of cases) {
      const res = await fetch(url(p), { method });
      assert.equal(res.status, 404, `${method} ${p}`);
      assert.match(res.headers.get('content-type') ?? '', /^application\/json/);
      const body = /** @type {{ error: { code: string, message: string } }} */ (await res.json());
      assert.deepEqual(Object.keys(body), ['error']);
      assert.equal(body.error.code, 'NOT_FOUND');
      assert.equal(typeof body.error.message, 'string');
      assert.ok(body.error.message.length > 0);
    }
  });

  it('listens on the IPv4 loopback only', async () => {
    const ok = await new Promise((resolve) => {
      const socket = net.connect(engine.port, '::1');
      socket.on('connect', () => {
        socket.destroy();
        resolve(true);
      });
      socket.on('error', () => resolve(false));
    });
    assert.equal(ok, false, 'the engine must not accept connections on ::1');
  });
});

describe('database and migrations', () => {
  it('creates the database folder and applies each migration once across restarts', async () => {
    const tmp = tempDir();
    const dbFile = path.join(tmp.dir, 'nested', 'db', 'velmorant.db');
    try {
      const first = await startEngine(dbFile);
      assert.match(first.stdout(), /migrations applied: 0001_app_settings\.sql, 0002_store\.sql/);
      assert.deepEqual(await stopEngine(first), { code: 0, signal: null });

      const second = await startEngine(dbFile);
      assert.match(second.stdout(), /migrations up to date/);
      assert.deepEqual(await stopEngine(second, 'SIGINT'), { code: 0, signal: null });

      const db = new Database(dbFile, { readonly: true });
      try {
        assert.deepEqual(db.prepare('SELECT name FROM schema_migrations ORDER BY name').pluck().all(), [
          '0001_app_settings.sql',
          '0002_store.sql',
          '0003_stored_records.sql',
          '0004_node_moves.sql',
        ]);
        assert.equal(db.pragma('journal_mode', { simple: true }), 'wal');
        const columns = db.prepare('PRAGMA table_info(app_settings)').all();
        assert.deepEqual(
          columns.map((/** @type {any} */ c) => [c.name, c.type, c.notnull, c.pk]),
          [
            ['key', 'TEXT', 0, 1],
            ['value', 'TEXT', 0, 0],
            ['updated_at', 'INTEGER', 1, 0],
          ],
        );
      } finally {
        db.close();
      }
    } finally {
      tmp.remove();
    }
  });

  it('fills updated_at with the current time in milliseconds', async () => {
    const tmp = tempDir();
    const dbFile = path.join(tmp.dir, 'velmorant.db');
    try {
      await stopEngine(await startEngine(dbFile));
      const db = new Database(dbFile);
      try {
        const before = Date.now();
        db.prepare('INSERT INTO app_settings (key, value) VALUES (?, ?)').run('ui', '{"theme":"chiaro"}');
        const after = Date.now();
        const row = /** @type {{ value: string, updated_at: number }} */ (
          db.prepare('SELECT value, updated_at FROM app_settings WHERE key = ?').get('ui')
        );
        assert.equal(row.value, '{"theme":"chiaro"}');
        assert.ok(Number.isInteger(row.updated_at));
        assert.ok(row.updated_at >= before - 1 && row.updated_at <= after + 1, `${row.updated_at} not in [${before}, ${after}]`);
        assert.throws(() => db.prepare('INSERT INTO app_settings (key, value) VALUES (?, ?)').run('ui', '1'), /UNIQUE/);
      } finally {
        db.close();
      }
    } finally {
      tmp.remove();
    }
  });

  it('applies migrations in name order, each in its own transaction', async () => {
    const tmp = tempDir();
    const dir = path.join(tmp.dir, 'migrations');
    const dbFile = path.join(tmp.dir, 'velmorant.db');
    mkdirSync(dir);
    writeFileSync(path.join(dir, '0001_a.sql'), 'CREATE TABLE a (id INTEGER PRIMARY KEY);');
    writeFileSync(path.join(dir, '0002_b.sql'), 'CREATE TABLE b (a_id INTEGER REFERENCES a(id));\nINSERT INTO missing VALUES (1);');
    writeFileSync(path.join(dir, 'notes.txt'), 'not a migration');
    try {
      const broken = spawnEngine({ PORT: '0', SQLITE_PATH: dbFile, MIGRATIONS_DIR: dir });
      const { code } = await broken.exited;
      assert.equal(code, 1);
      assert.match(broken.stderr(), /^engine: error: migration 0002_b\.sql failed: no such table: missing$/m);
      assert.doesNotMatch(broken.stderr(), /^\s+at /m);
      assert.doesNotMatch(broken.stdout(), /listening on/);

      let db = new Database(dbFile, { readonly: true });
      assert.deepEqual(db.prepare('SELECT name FROM schema_migrations').pluck().all(), ['0001_a.sql']);
      assert.equal(db.prepare("SELECT count(*) FROM sqlite_master WHERE name = 'b'").pluck().get(), 0);
      db.close();

      // Once fixed, the failed migration runs at the next start; later names follow in order.
      writeFileSync(path.join(dir, '0002_b.sql'), 'CREATE TABLE b (a_id INTEGER REFERENCES a(id));');
      writeFileSync(path.join(dir, '0010_c.sql'), 'INSERT INTO a (id) VALUES (7); INSERT INTO b (a_id) VALUES (7);');
      // The engine needs its own store to serve; it comes last here.
      copyFileSync(path.join(MIGRATIONS, '0001_app_settings.sql'), path.join(dir, '9001_app_settings.sql'));
      copyFileSync(path.join(MIGRATIONS, '0002_store.sql'), path.join(dir, '9002_store.sql'));
      copyFileSync(path.join(MIGRATIONS, '0003_stored_records.sql'), path.join(dir, '9003_stored_records.sql'));
      const fixed = await startEngine(dbFile, { MIGRATIONS_DIR: dir });
      assert.match(fixed.stdout(), /migrations applied: 0002_b\.sql, 0010_c\.sql/);
      await stopEngine(fixed);

      db = new Database(dbFile);
      assert.deepEqual(db.prepare('SELECT name FROM schema_migrations ORDER BY name').pluck().all(), [
        '0001_a.sql',
        '0002_b.sql',
        '0010_c.sql',
        '9001_app_settings.sql',
        '9002_store.sql',
        '9003_stored_records.sql',
      ]);
      db.close();
    } finally {
      tmp.remove();
    }
  });

  it('enforces foreign keys on its connection', async () => {
    const tmp = tempDir();
    const dir = path.join(tmp.dir, 'migrations');
    mkdirSync(dir);
    writeFileSync(path.join(dir, '0001_a.sql'), 'CREATE TABLE a (id INTEGER PRIMARY KEY);');
    writeFileSync(path.join(dir, '0002_b.sql'), 'CREATE TABLE b (a_id INTEGER REFERENCES a(id));\nINSERT INTO b VALUES (99);');
    try {
      const engine = spawnEngine({ PORT: '0', SQLITE_PATH: path.join(tmp.dir, 'x.db'), MIGRATIONS_DIR: dir });
      assert.equal((await engine.exited).code, 1);
      assert.match(engine.stderr(), /migration 0002_b\.sql failed: FOREIGN KEY constraint failed/);
    } finally {
      tmp.remove();
    }
  });
});

describe('start-up errors', () => {
  const tmp = tempDir();
  after(() => tmp.remove());
  const db = path.join(tmp.dir, 'velmorant.db');
  const notAFolder = path.join(tmp.dir, 'file.sql');
  writeFileSync(notAFolder, '');

  /** @type {Array<[string, Record<string, string | undefined>, RegExp]>} */
  const cases = [
    ['MIGRATIONS_DIR unset', { PORT: '0', SQLITE_PATH: db }, /MIGRATIONS_DIR is not set/],
    ['MIGRATIONS_DIR missing', { PORT: '0', SQLITE_PATH: db, MIGRATIONS_DIR: path.join(tmp.dir, 'nope') }, /MIGRATIONS_DIR does not exist: .*nope/],
    ['MIGRATIONS_DIR a file', { PORT: '0', SQLITE_PATH: db, MIGRATIONS_DIR: notAFolder }, /MIGRATIONS_DIR is not a folder/],
    ['SQLITE_PATH unset', { PORT: '0', MIGRATIONS_DIR: MIGRATIONS }, /SQLITE_PATH is not set/],
    ['PORT unset', { SQLITE_PATH: db, MIGRATIONS_DIR: MIGRATIONS }, /PORT is not set/],
    ['PORT too large', { PORT: '65536', SQLITE_PATH: db, MIGRATIONS_DIR: MIGRATIONS }, /PORT must be an integer from 0 to 65535, got "65536"/],
    ['PORT negative', { PORT: '-1', SQLITE_PATH: db, MIGRATIONS_DIR: MIGRATIONS }, /PORT must be an integer/],
    ['PORT not a number', { PORT: '80a', SQLITE_PATH: db, MIGRATIONS_DIR: MIGRATIONS }, /PORT must be an integer/],
    ['HOST not loopback', { HOST: '0.0.0.0', PORT: '0', SQLITE_PATH: db, MIGRATIONS_DIR: MIGRATIONS }, /HOST must be 127\.0\.0\.1/],
  ];

  for (const [label, env, message] of cases) {
    it(`${label}: one clear line on stderr and exit code 1`, async () => {
      const engine = spawnEngine(env);
      const { code } = await engine.exited;
      assert.equal(code, 1);
      const lines = engine.stderr().trimEnd().split('\n');
      assert.equal(lines.length, 1, engine.stderr());
      assert.match(lines[0] ?? '', /^engine: error: /);
      assert.match(lines[0] ?? '', message);
    });
  }

  it('a port already in use: clear message and exit code 1', async () => {
    const blocker = net.createServer();
    await new Promise((resolve) => blocker.listen(0, '127.0.0.1', () => resolve(undefined)));
    const address = blocker.address();
    const port = typeof address === 'object' && address ? address.port : 0;
    try {
      const engine = spawnEngine({ PORT: String(port), SQLITE_PATH: db, MIGRATIONS_DIR: MIGRATIONS });
      assert.equal((await engine.exited).code, 1);
      assert.match(engine.stderr(), new RegExp(`^engine: error: cannot listen on 127\\.0\\.0\\.1:${port}: the port is already in use$`, 'm'));
    } finally {
      blocker.close();
    }
  });
});
