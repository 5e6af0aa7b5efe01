// Media test support: spoken recordings made with espeak-ng and ffmpeg, the
// speech tool built by `make build` with a tiny model, and multipart uploads.
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { SIDECAR_DIR } from './helpers.mjs';

const ROOT = path.resolve(SIDECAR_DIR, '../..');
export { writeTinyModel } from '../../../tools/whisper/tiny-model.mjs';

/** The speech tool laid out by `make build`. */
export function whisperCli() {
  const file = process.env.VELMORANT_WHISPER_CLI || path.join(ROOT, 'build/app/resources/whisper/whisper-cli');
  if (!existsSync(file)) throw new Error(`whisper-cli not found at ${file}: run "make build" first`);
  return file;
}

/**
 * Makes a spoken Italian recording as mp3 and mp4 (and the WAV they come from).
 * @param {string} dir
 */
export function makeRecordings(dir) {
  const wav = path.join(dir, 'speech.wav');
  const mp3 = path.join(dir, 'speech.mp3');
  const mp4 = path.join(dir, 'clip.mp4');
  execFileSync('espeak-ng', ['-v', 'it', '-w', wav, 'Buongiorno, questa è una prova di trascrizione della mappa.']);
  const ff = ['-nostdin', '-hide_banner', '-loglevel', 'error', '-y'];
  execFileSync('ffmpeg', [...ff, '-i', wav, '-c:a', 'libmp3lame', mp3]);
  execFileSync('ffmpeg', [
    ...ff, '-f', 'lavfi', '-i', 'color=c=black:s=160x120:d=5', '-i', wav, '-shortest',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', mp4,
  ]);
  return { wav, mp3, mp4 };
}

/**
 * Uploads a file as the interface does (a FormData body; its content type is
 * set by fetch).
 * @param {number} port
 * @param {{ file?: { path?: string, data?: Uint8Array, type: string, name: string }, fields?: Record<string, string>, headers?: Record<string, string> }} form
 */
export async function upload(port, { file, fields = {}, headers = {} }) {
  const body = new FormData();
  for (const [name, value] of Object.entries(fields)) body.append(name, value);
  if (file) body.append('file', new Blob([file.data ?? readFileSync(/** @type {string} */ (file.path))], { type: file.type }), file.name);
  const res = await fetch(`http://127.0.0.1:${port}/api/media`, { method: 'POST', body, headers });
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : null };
}

/**
 * Polls until `check` gives a value other than undefined (states, not pauses).
 * @template T
 * @param {() => Promise<T | undefined>} check
 * @param {string} what
 * @param {number} [timeoutMs]
 * @returns {Promise<T>}
 */
export async function waitFor(check, what, timeoutMs = 120_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value !== undefined) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/**
 * Waits for a media item to reach one of the statuses.
 * @param {ReturnType<typeof import('./helpers.mjs').client>} api
 * @param {string} id
 * @param {string[]} statuses
 */
export function waitForStatus(api, id, statuses) {
  return waitFor(async () => {
    const { body } = await api.get(`/api/media/${id}`);
    return statuses.includes(body?.status) ? body : undefined;
  }, `media ${id} to be ${statuses.join(' or ')}`);
}

/**
 * The stored media files (engine-made names) and the temporary uploads.
 * @param {string} dir
 */
export function storedFiles(dir) {
  const list = (/** @type {string} */ d) => (existsSync(d) ? readdirSync(d) : []);
  return { stored: list(dir).filter((n) => !n.startsWith('.')), uploading: list(path.join(dir, '.uploading')) };
}

/**
 * A raw request whose body is written by `write`, for cut and oversize uploads.
 * @param {number} port
 * @param {Record<string, string | number>} headers
 * @returns {http.ClientRequest}
 */
export function rawUpload(port, headers) {
  return http.request({ host: '127.0.0.1', port, method: 'POST', path: '/api/media', headers: { host: `127.0.0.1:${port}`, ...headers } });
}
