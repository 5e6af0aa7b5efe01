/**
 * The transcription queue: one job at a time, oldest first.
 *
 * A job: ffprobe (duration, audio present) → ffmpeg to a 16 kHz mono WAV →
 * whisper-cli with the model and the language → segments. Each tool run has
 * a time limit that grows with the duration; a failed job is "failed" with a
 * readable error and the queue goes on. While the speech model file is
 * missing (it may still be downloading) jobs wait "pending", for a bounded
 * time, and start once it arrives. Jobs that were running when the engine
 * stopped go back to "pending" at start.
 *
 * Files: each media file is stored under an engine-made name in the storage
 * folder; a job's temporary files live in a folder of its own under
 * ".work" and go when the job ends. Whenever a media row goes (deleted
 * itself, or with its node or map), its file goes too and a job running on
 * it is stopped.
 */

import { mkdirSync, readdirSync, rmSync, statSync } from 'node:fs';
import path from 'node:path';
import { describeError, logError, logInfo } from '../log.mjs';
import { ToolError, convertArgs, parseProbe, probeArgs, readTranscript, runTool, speechArgs } from './tools.mjs';

/** @typedef {import('better-sqlite3').Database} DB */
/** @typedef {import('./store.mjs').MediaStore} MediaStore */
/** @typedef {import('./store.mjs').MediaRow} MediaRow */
/** @typedef {import('./settings.mjs').MediaSettings} MediaSettings */

/** The shortest time limit of ffprobe and ffmpeg (ms). */
const PREPARE_LIMIT_MS = 120_000;
/** How often a missing speech model is looked for again (ms). */
const MODEL_POLL_MS = 1000;

/** Folder names inside the storage folder that are not media files. */
export const WORK_DIR = '.work';
export const UPLOAD_DIR = '.uploading';

/** A storage key: the engine's own name for a stored file. */
const STORAGE_KEY = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

/**
 * @typedef {object} MediaQueueOptions
 * @property {DB} db
 * @property {MediaStore} store
 * @property {MediaSettings} settings
 */

/**
 * @param {MediaQueueOptions} options
 */
export function createMediaQueue({ db, store, settings }) {
  const storageDir = settings.storageDir;
  mkdirSync(storageDir, { recursive: true });
  mkdirSync(path.join(storageDir, UPLOAD_DIR), { recursive: true });

  /** @type {{ id: string, stop: () => void, stopped: boolean } | null} */
  let running = null;
  let closed = false;
  /** When the queue began waiting for the speech model (ms), or null. */
  let modelWaitSince = /** @type {number | null} */ (null);
  /** @type {NodeJS.Timeout | undefined} */
  let modelTimer;

  // Rows deleted by any statement (a media item, a node, a map, a workspace)
  // are reported here; once the statement's transaction is over, the rows
  // that are really gone lose their files.
  /** @type {Array<{ id: string, key: string }>} */
  const removed = [];
  let sweepScheduled = false;
  db.function('velmorant_media_removed', { deterministic: false }, (id, key) => {
    removed.push({ id: String(id), key: String(key) });
    if (!sweepScheduled) {
      sweepScheduled = true;
      setImmediate(sweepRemoved);
    }
    return null;
  });
  db.exec(`CREATE TEMP TRIGGER IF NOT EXISTS media_assets_removed AFTER DELETE ON main.media_assets
           BEGIN SELECT velmorant_media_removed(OLD.id, OLD.storage_key); END`);

  function sweepRemoved() {
    sweepScheduled = false;
    for (const { id, key } of removed.splice(0)) {
      if (store.exists(id)) continue; // the deletion was rolled back
      if (running?.id === id) {
        running.stopped = true;
        running.stop();
      }
      removeStored(key);
    }
  }

  /** @param {string} key */
  function removeStored(key) {
    if (!STORAGE_KEY.test(key)) return;
    try {
      rmSync(path.join(storageDir, key), { force: true });
    } catch (err) {
      logError(`media: cannot remove a stored file: ${describeError(err)}`);
    }
  }

  /** Leftovers of an engine that stopped: temporary files, and files whose row is gone. */
  function sweepFolder() {
    rmSync(path.join(storageDir, WORK_DIR), { recursive: true, force: true });
    const uploads = path.join(storageDir, UPLOAD_DIR);
    for (const name of readdirSync(uploads)) rmSync(path.join(uploads, name), { force: true, recursive: true });
    const keys = store.storageKeys();
    let orphans = 0;
    for (const name of readdirSync(storageDir)) {
      if (STORAGE_KEY.test(name) && !keys.has(name)) {
        removeStored(name);
        orphans++;
      }
    }
    if (orphans > 0) logInfo(`media: ${orphans} stored file(s) without a record removed`);
  }

  const modelPresent = () => {
    if (!settings.model) return false;
    try {
      return statSync(settings.model).size > 0;
    } catch {
      return false;
    }
  };

  /** @param {number | null} durationSec */
  const timeLimitMs = (durationSec) =>
    Math.round(1000 * Math.max(settings.timeLimitMinSec, settings.timeLimitPerSec * (durationSec ?? 0)));

  /**
   * @param {MediaRow} row
   * @param {{ stop: () => void }} control  its `stop` is replaced by the running tool's
   */
  async function transcribe(row, control) {
    const input = path.join(storageDir, row.storage_key);
    const work = path.join(storageDir, WORK_DIR, row.id);
    mkdirSync(work, { recursive: true });
    /**
     * @param {string} command
     * @param {string[]} args
     * @param {string} name
     * @param {number} limit
     */
    const step = async (command, args, name, limit) => {
      const run = runTool(command, args, { timeLimitMs: limit, name });
      control.stop = run.stop;
      return (await run.done).stdout;
    };
    try {
      // The media tools read and write at disk speed: they get at least PREPARE_LIMIT_MS.
      const probe = parseProbe(await step(settings.ffprobe, probeArgs(input), 'ffprobe', Math.max(PREPARE_LIMIT_MS, timeLimitMs(null))));
      store.setDuration(row.id, probe.durationSec);
      if (!probe.hasAudio) throw new ToolError('the file holds no audio track');
      const limit = timeLimitMs(probe.durationSec);
      const wav = path.join(work, 'audio.wav');
      await step(settings.ffmpeg, convertArgs(input, wav), 'ffmpeg', Math.max(PREPARE_LIMIT_MS, limit));
      const lang = row.transcript_lang || 'it';
      const outBase = path.join(work, 'transcript');
      await step(settings.whisper, speechArgs({ model: /** @type {string} */ (settings.model), wav, lang, outBase, threads: settings.threads }), 'whisper-cli', limit);
      const transcript = await readTranscript(`${outBase}.json`);
      return {
        text: transcript.text,
        segments: transcript.segments,
        engine: `whisper-cli ${path.basename(/** @type {string} */ (settings.model))}`,
        lang: lang === 'auto' ? transcript.language : lang,
      };
    } finally {
      rmSync(work, { recursive: true, force: true });
    }
  }

  function waitForModel() {
    const now = Date.now();
    if (modelWaitSince === null) {
      modelWaitSince = now;
      logInfo(`media: waiting for the speech model ${settings.model ?? '(WHISPER_MODEL is not set)'}`);
    }
    if (now - modelWaitSince >= settings.modelWaitSec * 1000) {
      const message = `the speech model is missing (${settings.model ?? 'WHISPER_MODEL is not set'}); transcription could not start`;
      for (const id of store.pendingIds()) store.fail(id, message);
      logError(`media: ${message}`);
      modelWaitSince = null;
      return;
    }
    clearTimeout(modelTimer);
    modelTimer = setTimeout(pump, MODEL_POLL_MS);
  }

  function pump() {
    if (running || closed) return;
    const row = store.nextPending();
    if (!row) {
      modelWaitSince = null;
      return;
    }
    if (!modelPresent()) {
      waitForModel();
      return;
    }
    modelWaitSince = null;
    if (!store.start(row.id)) {
      setImmediate(pump);
      return;
    }
    const job = { id: row.id, stop: () => {}, stopped: false };
    running = job;
    logInfo(`media: transcribing ${row.id}`);
    transcribe(row, job).then(
      (result) => {
        if (job.stopped) return;
        store.finish(row.id, result);
        logInfo(`media: ${row.id} transcribed (${result.segments.length} segments)`);
      },
      (err) => {
        if (job.stopped) return;
        const message = err instanceof ToolError ? err.message : `transcription failed: ${describeError(err)}`;
        store.fail(row.id, message);
        logError(`media: ${row.id} failed: ${message}`);
      },
    ).finally(() => {
      running = null;
      setImmediate(pump);
    });
  }

  const reset = store.resetRunning();
  if (reset > 0) logInfo(`media: ${reset} interrupted job(s) queued again`);
  sweepFolder();
  setImmediate(pump);

  return {
    /** Looks at the queue again (after an upload). */
    wake: () => setImmediate(pump),
    stats: () => ({ pending: store.pendingCount(), running: running !== null }),
    /** Ends a running tool (the engine is stopping). */
    close() {
      closed = true;
      clearTimeout(modelTimer);
      if (running) {
        running.stopped = true;
        running.stop();
      }
    },
  };
}

/** @typedef {ReturnType<typeof createMediaQueue>} MediaQueue */
