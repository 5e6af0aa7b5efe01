/**
 * Receiving an upload: a multipart form read as it arrives (busboy), its one
 * file part written straight to a temporary file under an engine-made name,
 * with its size capped and its SHA-256 computed on the way. Whatever goes
 * wrong (over the cap, a refused type or field, a sender that goes away), the
 * temporary file is removed before the promise settles.
 */

import busboy from 'busboy';
import { createHash, randomUUID } from 'node:crypto';
import { createWriteStream } from 'node:fs';
import { rm } from 'node:fs/promises';
import path from 'node:path';
import { Transform } from 'node:stream';
import { pipeline } from 'node:stream/promises';
import { HttpError } from '../errors.mjs';

/** Largest file accepted (bytes): 2000 MiB; exactly this size is accepted. */
export const MAX_MEDIA_BYTES = 2000 * 1024 * 1024;
/** Room for the form's other parts and boundaries on top of the file. */
const FORM_OVERHEAD = 1024 * 1024;
/**
 * Buffer sizes of the parser's streams and of the file's writes: large ones
 * mean fewer pauses and fewer, larger writes for a file of hundreds of MB.
 */
const STREAM_HWM = 1024 * 1024;

/** Passes chunks on as they came, counting and hashing them on the way. */
class HashingTap extends Transform {
  /** @param {number} highWaterMark */
  constructor(highWaterMark) {
    super({ highWaterMark });
    this.size = 0;
    this.hash = createHash('sha256');
  }

  /**
   * @override
   * @param {Buffer} chunk @param {BufferEncoding} _encoding @param {import('node:stream').TransformCallback} callback
   */
  _transform(chunk, _encoding, callback) {
    this.size += chunk.length;
    this.hash.update(chunk);
    callback(null, chunk);
  }
}

/**
 * @typedef {object} ReceivedUpload
 * @property {Record<string, string>} fields  the text parts (first of each name)
 * @property {{ path: string, size: number, sha256: string, mimeType: string, filename: string }} file
 */

/** @param {number} max */
export const tooLargeError = (max) =>
  new HttpError('MEDIA_TOO_LARGE', `the file is larger than the limit of ${Math.round(max / (1024 * 1024))} MB (${max} bytes)`);

/**
 * Whether a content type is audio or video.
 * @param {string} type
 */
export const isMediaType = (type) => /^(audio|video)\//i.test(type);

/**
 * Reads a multipart upload.
 * @param {import('node:http').IncomingMessage} req
 * @param {object} options
 * @param {string} options.dir         folder of the temporary file
 * @param {number} [options.maxFileBytes]
 * @param {(fields: Record<string, string>) => void} [options.checkFields]
 *   called with the text parts received before the file starts; throws to refuse early
 * @returns {Promise<ReceivedUpload>}
 */
export function receiveUpload(req, { dir, maxFileBytes = MAX_MEDIA_BYTES, checkFields = () => {} }) {
  const type = req.headers['content-type'] ?? '';
  if (!/^multipart\/form-data\s*;/i.test(type)) {
    return Promise.reject(new HttpError('UNSUPPORTED_MEDIA_TYPE', 'a media upload must be sent as multipart/form-data'));
  }
  const declared = Number(req.headers['content-length']);
  if (Number.isFinite(declared) && declared > maxFileBytes + FORM_OVERHEAD) return Promise.reject(tooLargeError(maxFileBytes));

  return new Promise((resolve, reject) => {
    /** @type {Record<string, string>} */
    const fields = {};
    /** @type {ReceivedUpload['file'] | null} */
    let file = null;
    /** @type {Promise<void> | null} */
    let writing = null;
    let tempPath = /** @type {string | null} */ (null);
    /** @type {import('node:fs').WriteStream | null} */
    let out = null;

    let settled = false;

    /** @type {import('busboy').Busboy} */
    let parser;
    try {
      parser = busboy({
        headers: req.headers,
        // The parser reports reaching its limit, not passing it: one byte more
        // tells a file of exactly the limit from a larger one.
        limits: { fileSize: maxFileBytes + 1, files: 1, fields: 20, fieldSize: 64 * 1024, parts: 25 },
        highWaterMark: STREAM_HWM,
        fileHwm: STREAM_HWM,
      });
    } catch {
      reject(new HttpError('VALIDATION', 'the multipart form is malformed'));
      return;
    }

    /** @param {unknown} err */
    const fail = (err) => {
      if (settled) return;
      settled = true;
      req.unpipe(parser);
      parser.removeAllListeners();
      parser.on('error', () => {});
      // Ends the file's write (its pipeline then settles), then removes the file.
      out?.destroy(new Error('upload refused'));
      Promise.allSettled([writing ?? Promise.resolve()])
        .then(() => (tempPath ? rm(tempPath, { force: true }) : undefined))
        .finally(() => reject(err));
    };

    parser.on('field', (name, value) => {
      if (!(name in fields)) fields[name] = value;
    });

    parser.on('file', (name, stream, info) => {
      if (name !== 'file' || file || settled) {
        stream.resume();
        return;
      }
      const mimeType = (info.mimeType || '').toLowerCase();
      if (!isMediaType(mimeType)) {
        stream.resume();
        fail(new HttpError('MEDIA_TYPE_UNSUPPORTED', `unsupported type: ${mimeType || 'unknown'} (audio/* and video/* only)`));
        return;
      }
      try {
        checkFields(fields);
      } catch (err) {
        stream.resume();
        fail(err);
        return;
      }
      tempPath = path.join(dir, `${randomUUID()}.part`);
      stream.on('limit', () => {
        stream.resume();
        fail(tooLargeError(maxFileBytes));
      });
      const target = tempPath;
      const filename = path.basename(String(info.filename ?? '').replace(/\\/g, '/')).slice(0, 255) || 'media';
      // One pass over the parser's own chunks: counted and hashed on their way to the file.
      const tap = new HashingTap(STREAM_HWM);
      out = createWriteStream(target, { flags: 'wx', highWaterMark: STREAM_HWM });
      writing = pipeline(stream, tap, out).then(() => {
        file = { path: target, size: tap.size, sha256: tap.hash.digest('hex'), mimeType, filename };
      });
      writing.catch(fail);
    });

    parser.on('error', () => fail(new HttpError('VALIDATION', 'the multipart form is malformed')));
    parser.on('close', () => {
      Promise.resolve(writing).then(
        () => {
          if (settled) return;
          if (!file) {
            fail(new HttpError('VALIDATION', 'the form holds no file part named "file"'));
            return;
          }
          settled = true;
          resolve({ fields, file });
        },
        () => {},
      );
    });
    // A sender that goes away before the end.
    req.on('close', () => {
      if (!req.complete) fail(new Error('the upload was interrupted'));
    });
    req.pipe(parser);
  });
}
