import { mkdirSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import Database from 'better-sqlite3';
import { StartupError } from './errors.mjs';
import { describeError } from './log.mjs';

/** @typedef {import('better-sqlite3').Database} DB */

/**
 * Opens (creating if needed) the database file with foreign keys enforced and
 * write-ahead logging, held by this connection alone: the engine is the only
 * program that opens it (one engine per database, see lifecycle.mjs), so it
 * takes the file's lock once and keeps it, and the log's index lives in its
 * own memory instead of a shared file. Each commit then skips the file locks
 * it would otherwise take and drop again (a good part of a small write's
 * cost). Another connection to the file, even a reader, waits until the
 * engine has closed it.
 * @param {string} file absolute path of the database file
 * @returns {DB}
 */
export function openDatabase(file) {
  try {
    mkdirSync(path.dirname(file), { recursive: true });
  } catch (err) {
    throw new StartupError(`cannot create the database folder ${path.dirname(file)}: ${describeError(err)}`);
  }
  /** @type {DB} */
  let db;
  try {
    db = new Database(file);
  } catch (err) {
    throw new StartupError(`cannot open the database ${file}: ${describeError(err)}`);
  }
  try {
    // Before anything reads the file, so that WAL starts without a shared index.
    db.pragma('locking_mode = EXCLUSIVE');
    db.pragma('journal_mode = WAL');
    db.pragma('foreign_keys = ON');
    // With WAL, NORMAL loses nothing when the process is killed: a commit is
    // in the log file before the call returns (only a power cut can undo the
    // last commits).
    db.pragma('synchronous = NORMAL');
    // A page cache large enough for a big map (64 MiB).
    db.pragma('cache_size = -65536');
    db.pragma('busy_timeout = 5000');
    // Temporary tables in memory: an UPDATE … RETURNING inside a transaction
    // (every node edit) otherwise builds its returned rows in a temporary
    // file's pager, which made each edit several times slower.
    db.pragma('temp_store = MEMORY');
  } catch (err) {
    db.close();
    throw new StartupError(`cannot prepare the database ${file}: ${describeError(err)}`);
  }
  return db;
}

/**
 * Applies the *.sql files of `dir` in name order, each one once. Every file runs
 * in its own transaction together with its entry in `schema_migrations`, so a
 * failing file leaves no trace and is tried again at the next start. Files must
 * not open or commit transactions themselves.
 * @param {DB} db
 * @param {string} dir
 * @returns {string[]} names of the files applied now
 */
export function applyMigrations(db, dir) {
  db.exec(`CREATE TABLE IF NOT EXISTS schema_migrations (
    name       TEXT PRIMARY KEY,
    applied_at INTEGER NOT NULL
  )`);

  /** @type {string[]} */
  let names;
  try {
    names = readdirSync(dir, { withFileTypes: true })
      .filter((entry) => entry.isFile() && entry.name.endsWith('.sql'))
      .map((entry) => entry.name)
      .sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  } catch (err) {
    throw new StartupError(`cannot read the migrations folder ${dir}: ${describeError(err)}`);
  }

  const done = new Set(
    db.prepare('SELECT name FROM schema_migrations').pluck().all().map((name) => String(name)),
  );
  const record = db.prepare('INSERT INTO schema_migrations (name, applied_at) VALUES (?, ?)');

  /** @type {string[]} */
  const applied = [];
  for (const name of names) {
    if (done.has(name)) continue;
    const sql = readFileSync(path.join(dir, name), 'utf8');
    try {
      db.transaction(() => {
        db.exec(sql);
        record.run(name, Date.now());
      })();
    } catch (err) {
      throw new StartupError(`migration ${name} failed: ${describeError(err)}`);
    }
    applied.push(name);
  }
  return applied;
}
