// Media benchmark: a large upload streamed to disk (speed, and how much the
// engine's memory grows meanwhile), and the time from upload to transcript
// for spoken audio on the real speech tool with a tiny model. Prints figures;
// checks nothing.
//
//   node bench/media.mjs [--upload-mb M] [--speech-sec S]
//
// Defaults: a 500 MB file, 60 s of speech.
// Aims: upload ≥ 200 MB/s, engine memory growth < 50 MB.

import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { client, startEngine, stopEngine, tempDir } from '../resources/sidecar/test/helpers.mjs';
import { writeTinyModel } from '../tools/whisper/tiny-model.mjs';
import { postFile, writeSilentWav } from './lib/upload.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const args = process.argv.slice(2);
/** @param {string} name @param {number} fallback */
const arg = (name, fallback) => {
  const i = args.indexOf(`--${name}`);
  return i === -1 ? fallback : Number(args[i + 1]);
};
const UPLOAD_MB = arg('upload-mb', 500);
/** @param {number} pid resident memory in KiB, or 0 once gone */
const residentKiB = (pid) => {
  try {
    return Number(/^VmRSS:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0);
  } catch {
    return 0;
  }
};
const SPEECH_SEC = arg('speech-sec', 60);
const WHISPER = path.join(ROOT, 'build/app/resources/whisper/whisper-cli');
if (!existsSync(WHISPER)) throw new Error(`whisper-cli not found at ${WHISPER}: run "make build" first`);

const tmp = tempDir();
const model = path.join(tmp.dir, 'model.bin');
writeTinyModel(model);
const engine = await startEngine(path.join(tmp.dir, 'db.sqlite'), {
  MEDIA_STORAGE_DIR: path.join(tmp.dir, 'media'),
  WHISPER_BIN: WHISPER,
  WHISPER_MODEL: model,
});
const api = client(engine.port);
const pid = /** @type {number} */ (engine.child.pid);

/** A file streamed from disk as the form's file part. @param {string} file @param {string} name @param {string} type */
async function upload(file, name, type) {
  const { status, body } = await postFile(`http://127.0.0.1:${engine.port}/api/media`, file, name, type, { lang: 'it' });
  if (status !== 201) throw new Error(`upload failed: ${body}`);
  return JSON.parse(body);
}

try {
  // 1. A large file: a WAV header and silence, written to disk first.
  const big = path.join(tmp.dir, 'big.wav');
  const bytes = UPLOAD_MB * 1024 * 1024;
  writeSilentWav(big, bytes);

  const before = residentKiB(pid);
  let peak = before;
  const sampler = setInterval(() => {
    peak = Math.max(peak, residentKiB(pid));
  }, 20);
  const start = process.hrtime.bigint();
  const created = await upload(big, 'big.wav', 'audio/wav');
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  clearInterval(sampler);
  await api.del(`/api/media/${created.id}`);
  const growth = (peak - before) / 1024;
  console.log(`upload of ${UPLOAD_MB} MB: ${(UPLOAD_MB / seconds).toFixed(0)} MB/s in ${seconds.toFixed(2)} s (aim ≥ 200 MB/s)`);
  console.log(`engine memory growth during the upload: ${growth.toFixed(1)} MB resident (aim < 50 MB)`);

  // 2. Spoken audio of the asked length, transcribed.
  const wav = path.join(tmp.dir, 'speech.wav');
  const mp3 = path.join(tmp.dir, 'speech.mp3');
  execFileSync('espeak-ng', ['-v', 'it', '-w', wav, 'Questa è una registrazione di prova per misurare la trascrizione del parlato.']);
  execFileSync('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y', '-stream_loop', '-1', '-i', wav, '-t', String(SPEECH_SEC), '-c:a', 'libmp3lame', mp3]);
  const t0 = process.hrtime.bigint();
  const speech = await upload(mp3, 'speech.mp3', 'audio/mpeg');
  for (;;) {
    const { body } = await api.get(`/api/media/${speech.id}`);
    if (body.status === 'done' || body.status === 'failed') {
      const took = Number(process.hrtime.bigint() - t0) / 1e9;
      console.log(
        `transcription of ${SPEECH_SEC} s of speech (tiny model): ${took.toFixed(1)} s, ${body.status}, ${body.segments?.length ?? 0} segments` +
          (body.error ? ` (${body.error})` : ''),
      );
      break;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
} finally {
  await stopEngine(engine);
  tmp.remove();
}
