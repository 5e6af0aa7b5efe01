// How the engine's life is tied to its database and to the shell that started it.

import { fstatSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import Database from 'better-sqlite3';
import { StartupError } from './errors.mjs';
import { describeError } from './log.mjs';

/**
 * @typedef {object} DatabaseLock
 * @property {() => void} release
 */

/**
 * Takes this engine's lock on a database: an exclusive lock on the file
 * "<database>.lock" beside it, held by the system for this process. It goes
 * with the process however the process ends, so it can never be left behind
 * the way a file holding a process id can. Keep the result referenced until
 * the end: a collected holder would close its connection and drop the lock.
 * @param {string} databaseFile absolute path of the database file
 * @returns {DatabaseLock}
 * @throws {StartupError} when another engine holds it, or it cannot be taken
 */
export function lockDatabase(databaseFile) {
  const file = `${databaseFile}.lock`;
  /** @type {import('better-sqlite3').Database} */
  let holder;
  try {
    mkdirSync(path.dirname(file), { recursive: true });
    // An empty SQLite file: SQLite takes and keeps its exclusive lock (a
    // record lock, released by the system when the process ends).
    holder = new Database(file, { timeout: 0 });
  } catch (err) {
    throw new StartupError(`cannot create the lock file ${file}: ${describeError(err)}`);
  }
  try {
    holder.pragma('locking_mode = EXCLUSIVE');
    holder.exec('BEGIN EXCLUSIVE');
  } catch (err) {
    holder.close();
    const busy = err instanceof Error && 'code' in err && err.code === 'SQLITE_BUSY';
    throw new StartupError(
      busy
        ? `another engine is already running on the database ${databaseFile}`
        : `cannot lock the database ${databaseFile}: ${describeError(err)}`,
    );
  }
  return {
    release: () => {
      try {
        holder.close();
      } catch {
        // The system drops the lock with the process all the same.
      }
    },
  };
}

/**
 * Whether the engine was started by the desktop shell with a pipe (or a
 * socket pair) on its standard input: the shell never writes it, and its end
 * means the shell is gone (however it ended).
 * @param {NodeJS.ProcessEnv} env
 * @returns {boolean}
 */
export function startedWithShellPipe(env) {
  if (!env.VELMORANT_SIDECAR) return false;
  try {
    const input = fstatSync(0);
    return input.isFIFO() || input.isSocket();
  } catch {
    return false;
  }
}

/**
 * When started by the shell, calls `onGone` once the shell is gone: at the end
 * of standard input. The shell read the engine's output, so from then on a
 * write to it fails; such failures are dropped instead of ending the engine
 * before it has closed its database.
 * @param {NodeJS.ProcessEnv} env
 * @param {() => void} onGone
 */
export function endWithShell(env, onGone) {
  if (!startedWithShellPipe(env)) return;
  let gone = false;
  const end = () => {
    if (gone) return;
    gone = true;
    for (const output of [process.stdout, process.stderr]) output.on('error', () => {});
    onGone();
  };
  process.stdin.on('data', () => {});
  process.stdin.on('end', end);
  process.stdin.on('close', end);
  process.stdin.on('error', end);
  process.stdin.resume();
}
