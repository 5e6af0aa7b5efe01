/**
 * Where the media tools, the speech model and the stored files are, from the
 * engine's environment (the desktop shell sets them):
 *   MEDIA_STORAGE_DIR  folder of the stored media files (default: "media"
 *                      beside the database)
 *   WHISPER_BIN, FFMPEG_BIN, FFPROBE_BIN  the tools; a bare name is looked up
 *                      on PATH (default: whisper-cli, ffmpeg, ffprobe)
 *   WHISPER_MODEL      the speech model file; it may still be downloading
 * and a few limits, which tests shorten:
 *   MEDIA_TIME_LIMIT_MIN_SEC  shortest time limit of a tool run (default 600)
 *   MEDIA_TIME_LIMIT_PER_SEC  seconds allowed per second of media (default 3)
 *   MEDIA_MODEL_WAIT_SEC      how long jobs wait for a missing model (default 3600)
 */

import os from 'node:os';
import path from 'node:path';
import { StartupError } from '../errors.mjs';

/**
 * @typedef {object} MediaSettings
 * @property {string} storageDir
 * @property {string} whisper
 * @property {string} ffmpeg
 * @property {string} ffprobe
 * @property {string | null} model
 * @property {number} threads
 * @property {number} timeLimitMinSec
 * @property {number} timeLimitPerSec
 * @property {number} modelWaitSec
 */

/**
 * @param {NodeJS.ProcessEnv} env
 * @param {string} name
 * @param {number} fallback
 */
function positive(env, name, fallback) {
  const text = (env[name] ?? '').trim();
  if (text === '') return fallback;
  const value = Number(text);
  if (!Number.isFinite(value) || value <= 0) throw new StartupError(`${name} must be a positive number of seconds, got "${text}"`);
  return value;
}

/**
 * @param {NodeJS.ProcessEnv} env
 * @param {string} sqlitePath
 * @returns {MediaSettings}
 */
export function readMediaSettings(env, sqlitePath) {
  const tool = (/** @type {string} */ name, /** @type {string} */ fallback) => (env[name] ?? '').trim() || fallback;
  const storage = (env.MEDIA_STORAGE_DIR ?? '').trim();
  const model = (env.WHISPER_MODEL ?? '').trim();
  return {
    storageDir: path.resolve(storage || path.join(path.dirname(sqlitePath), 'media')),
    whisper: tool('WHISPER_BIN', 'whisper-cli'),
    ffmpeg: tool('FFMPEG_BIN', 'ffmpeg'),
    ffprobe: tool('FFPROBE_BIN', 'ffprobe'),
    model: model ? path.resolve(model) : null,
    // Half the machine at most: the tool busy-waits between steps, which costs a
    // loaded machine dearly.
    threads: Math.max(1, Math.min(4, Math.floor(os.availableParallelism() / 2))),
    timeLimitMinSec: positive(env, 'MEDIA_TIME_LIMIT_MIN_SEC', 600),
    timeLimitPerSec: positive(env, 'MEDIA_TIME_LIMIT_PER_SEC', 3),
    modelWaitSec: positive(env, 'MEDIA_MODEL_WAIT_SEC', 3600),
  };
}
