/**
 * The media tools, always started with argument arrays (never a shell):
 * ffprobe for the duration and the audio check, ffmpeg for the 16 kHz mono
 * WAV the speech tool reads, and whisper-cli for the timed transcript, read
 * from its JSON output.
 */

import { spawn } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import path from 'node:path';

/** Language codes the speech tool knows (its own table), besides "auto". */
export const SPEECH_LANGUAGES = new Set(
  ('en zh de es ru ko fr ja pt tr pl ca nl ar sv it id hi fi vi he uk el ms cs ro da hu ta no th ur hr bg lt la mi ml ' +
    'cy sk te fa lv bn sr az sl kn et mk br eu is hy ne mn bs kk sq sw gl mr pa si km sn yo so af oc ka be tg sd gu ' +
    'am yi lo uz fo ht ps tk nn mt sa lb my bo tl mg as tt haw ln ha ba jw su yue').split(' '),
);

/**
 * A transcript language as the speech tool takes it, or null when it is
 * neither one of its codes nor "auto".
 * @param {string} value
 * @returns {string | null}
 */
export function speechLanguage(value) {
  const code = value.trim().toLowerCase();
  return code === 'auto' || SPEECH_LANGUAGES.has(code) ? code : null;
}

/**
 * @typedef {object} ToolRun
 * @property {Promise<{ stdout: string, stderr: string }>} done resolves when the tool
 *   exits with 0; rejects with a readable ToolError otherwise
 * @property {() => void} stop  ends the tool at once (the run then rejects)
 */

/** A tool that failed, with a short readable reason. */
export class ToolError extends Error {
  /**
   * @param {string} message
   * @param {'failed' | 'timeout' | 'stopped' | 'missing'} reason
   */
  constructor(message, reason = 'failed') {
    super(message);
    this.name = 'ToolError';
    this.reason = reason;
  }
}

/** Output kept of a tool's streams (the end matters: the last error line). */
const MAX_OUTPUT = 256 * 1024;

/**
 * The last non-blank line of a tool's error output, shortened.
 * @param {string} text
 */
export function lastLine(text) {
  const lines = text.split(/\r?\n/).map((l) => l.trim()).filter(Boolean);
  const line = lines[lines.length - 1] ?? '';
  return line.length > 300 ? `${line.slice(0, 300)}…` : line;
}

/**
 * Runs a tool with a time limit. A run is ended only through its child
 * handle, never by a bare pid: Node reaps the child and drops the handle in
 * one step on this thread, so a stop that comes after the end signals
 * nothing, and a pid since taken by another program is never signalled.
 * @param {string} command  a path or a bare name (looked up on PATH)
 * @param {string[]} args
 * @param {{ timeLimitMs: number, name: string }} options
 * @returns {ToolRun}
 */
export function runTool(command, args, { timeLimitMs, name }) {
  /** @type {import('node:child_process').ChildProcess | null} */
  let child = null;
  /** @type {'timeout' | 'stopped' | null} */
  let ended = null;
  /** @type {NodeJS.Timeout | undefined} */
  let timer;
  const done = new Promise((resolve, reject) => {
    let stdout = '';
    let stderr = '';
    child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], windowsHide: true });
    /** @param {string} kept @param {string} chunk */
    const keep = (kept, chunk) => {
      const all = kept + chunk;
      return all.length > MAX_OUTPUT ? all.slice(-MAX_OUTPUT) : all;
    };
    child.stdout?.setEncoding('utf8').on('data', (c) => (stdout = keep(stdout, c)));
    child.stderr?.setEncoding('utf8').on('data', (c) => (stderr = keep(stderr, c)));
    timer = setTimeout(() => {
      ended = 'timeout';
      child?.kill('SIGKILL');
    }, timeLimitMs);
    child.on('error', (err) => {
      clearTimeout(timer);
      const code = /** @type {NodeJS.ErrnoException} */ (err).code;
      reject(
        code === 'ENOENT'
          ? new ToolError(`${name} not found (${command})`, 'missing')
          : new ToolError(`${name} could not start: ${err.message}`),
      );
    });
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      if (ended === 'timeout') {
        reject(new ToolError(`${name} did not finish within ${Math.round(timeLimitMs / 1000)} s and was stopped`, 'timeout'));
      } else if (ended === 'stopped') {
        reject(new ToolError(`${name} was stopped`, 'stopped'));
      } else if (code === 0) {
        resolve({ stdout, stderr });
      } else {
        const line = lastLine(stderr);
        const how = signal ? `was ended by ${signal}` : `failed (exit code ${code})`;
        reject(new ToolError(line ? `${name} ${how}: ${line}` : `${name} ${how}`));
      }
    });
  });
  return {
    done: /** @type {Promise<{ stdout: string, stderr: string }>} */ (done),
    stop() {
      if (ended === null) ended = 'stopped';
      /** @type {import('node:child_process').ChildProcess | null} */ (child)?.kill('SIGKILL');
    },
  };
}

/**
 * What ffprobe says about a file: its duration (seconds, null when unknown)
 * and whether it holds an audio stream.
 * @param {string} json  ffprobe's JSON output
 * @returns {{ durationSec: number | null, hasAudio: boolean }}
 */
export function parseProbe(json) {
  /** @type {any} */
  let data;
  try {
    data = JSON.parse(json);
  } catch {
    throw new ToolError('ffprobe gave an unreadable answer');
  }
  const duration = Number(data?.format?.duration);
  const streams = Array.isArray(data?.streams) ? data.streams : [];
  return {
    durationSec: Number.isFinite(duration) && duration >= 0 ? duration : null,
    hasAudio: streams.some((/** @type {any} */ s) => s?.codec_type === 'audio'),
  };
}

/** @param {string} file */
export const probeArgs = (file) => ['-v', 'error', '-show_entries', 'format=duration:stream=codec_type', '-of', 'json', file];

/** @param {string} input @param {string} wav */
export const convertArgs = (input, wav) => [
  '-nostdin', '-hide_banner', '-loglevel', 'error', '-y', '-i', input, '-vn', '-ac', '1', '-ar', '16000', '-c:a', 'pcm_s16le', wav,
];

/**
 * The speech tool's arguments: the model and the language are always given
 * (its own default language is English), the output is JSON beside `outBase`.
 * @param {{ model: string, wav: string, lang: string, outBase: string, threads: number }} o
 */
export const speechArgs = ({ model, wav, lang, outBase, threads }) => [
  '-m', model, '-f', wav, '-l', lang, '-oj', '-of', outBase, '-np', '-t', String(threads),
];

/**
 * @typedef {object} Transcript
 * @property {Array<{ startMs: number, endMs: number, text: string }>} segments in time order, blank ones dropped
 * @property {string} text       the segments' texts, one per line
 * @property {string | null} language the language the tool used
 */

/**
 * Reads the speech tool's JSON output.
 * @param {string} jsonFile
 * @returns {Promise<Transcript>}
 */
export async function readTranscript(jsonFile) {
  /** @type {any} */
  let data;
  try {
    data = JSON.parse(await readFile(jsonFile, 'utf8'));
  } catch {
    throw new ToolError(`whisper-cli wrote no readable transcript (${path.basename(jsonFile)})`);
  }
  const items = Array.isArray(data?.transcription) ? data.transcription : [];
  /** @type {Transcript['segments']} */
  const segments = [];
  for (const item of items) {
    const text = typeof item?.text === 'string' ? item.text.trim() : '';
    const startMs = Number(item?.offsets?.from);
    const endMs = Number(item?.offsets?.to);
    if (!text || !Number.isFinite(startMs) || !Number.isFinite(endMs)) continue;
    segments.push({ startMs: Math.max(0, Math.round(startMs)), endMs: Math.max(0, Math.round(endMs)), text });
  }
  segments.sort((a, b) => a.startMs - b.startMs || a.endMs - b.endMs);
  const language = typeof data?.result?.language === 'string' && data.result.language ? data.result.language : null;
  return { segments, text: segments.map((s) => s.text).join('\n'), language };
}
