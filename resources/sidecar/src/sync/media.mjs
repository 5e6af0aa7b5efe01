/**
 * Media files on the sync storage: each file sealed in chunks under
 * "media/<media id>.bin", streamed both ways, so a file of any size moves
 * through a few megabytes of memory.
 *
 * Upload: the stored file is read, counted and hashed on its way into the
 * cipher; a file whose size or SHA-256 no longer matches its record is not
 * left on the storage. Download: the object is opened chunk by chunk (a
 * chunk's bytes go on only once its tag has been checked) into a temporary
 * file, which is checked against the record's size and SHA-256 and flushed
 * to disk before the caller moves it into place; whatever fails, the
 * temporary file goes and nothing else is touched.
 */

import { createHash, randomUUID } from 'node:crypto';
import { createReadStream, createWriteStream } from 'node:fs';
import { open, rm } from 'node:fs/promises';
import path from 'node:path';
import { Transform } from 'node:stream';
import { pipeline } from 'node:stream/promises';
import { DataError, mediaDecrypter, mediaEncrypter, sealedMediaSize } from './crypto.mjs';

/** @typedef {import('./storage.mjs').Storage} Storage */

/** @param {string} mediaId */
export const mediaObject = (mediaId) => `media/${mediaId}.bin`;

/** The storage has no object for a media file that a snapshot names. */
export class MissingMediaError extends Error {
  /** @param {string} mediaId */
  constructor(mediaId) {
    super(`${mediaObject(mediaId)} is missing on the storage`);
    this.name = 'MissingMediaError';
  }
}

/**
 * A pass-through stream that counts and hashes what goes through, and fails
 * unless exactly `size` bytes went by.
 * @param {number} size
 * @param {() => Error} wrongSize
 * @param {(bytes: number) => void} [progress]
 */
function tap(size, wrongSize, progress) {
  const hash = createHash('sha256');
  let bytes = 0;
  const stream = new Transform({
    transform(chunk, _encoding, callback) {
      bytes += chunk.length;
      if (bytes > size) {
        callback(wrongSize());
        return;
      }
      hash.update(chunk);
      progress?.(chunk.length);
      callback(null, chunk);
    },
    flush(callback) {
      callback(bytes === size ? null : wrongSize());
    },
  });
  return { stream, bytes: () => bytes, digest: () => hash.digest('hex') };
}

/**
 * @typedef {object} LocalMediaFile
 * @property {string} id
 * @property {string} file      the stored file
 * @property {number} size      bytes, as recorded
 * @property {string} checksum  SHA-256, as recorded
 */

/**
 * Seals and uploads one media file. A DataError when the file no longer is
 * what its record says (nothing is left on the storage then); storage
 * failures as they come.
 * @param {Storage} storage
 * @param {Buffer} key
 * @param {LocalMediaFile} media
 * @param {(bytes: number) => void} [progress]
 */
export async function pushMedia(storage, key, media, progress) {
  const name = mediaObject(media.id);
  const changed = () => new DataError(`the stored file of media ${media.id} no longer matches its record: it was not uploaded`);
  /** @type {ReturnType<typeof tap> | null} */
  let counted = null;
  try {
    await storage.putStream(name, sealedMediaSize(media.size), () => {
      const source = createReadStream(media.file, { highWaterMark: 1024 * 1024 });
      // A file cut short fails here too: the request would wait for bytes that never come.
      const through = tap(media.size, changed, progress);
      counted = through;
      const sealer = mediaEncrypter(key, name);
      const stop = (/** @type {Error} */ err) => sealer.destroy(err);
      source.on('error', () => stop(new DataError(`the stored file of media ${media.id} cannot be read: it was not uploaded`)));
      through.stream.on('error', stop);
      return source.pipe(through.stream).pipe(sealer);
    });
    const done = /** @type {ReturnType<typeof tap> | null} */ (counted);
    if (!done || done.digest() !== media.checksum) throw changed();
  } catch (err) {
    // Nothing half written or unlike its record stays on the storage.
    if (err instanceof DataError) await storage.remove(name).catch(() => {});
    throw err;
  }
}

/**
 * @typedef {object} MediaRecordRef
 * @property {string} id
 * @property {number} size_bytes
 * @property {string} checksum
 */

/**
 * Downloads and opens one media file into a new temporary file in `dir`,
 * checked and flushed; returns its path. MissingMediaError when the storage
 * has no such object, DataError when it fails any check.
 * @param {Storage} storage
 * @param {Buffer} key
 * @param {MediaRecordRef} record
 * @param {string} dir
 * @param {(bytes: number) => void} [progress]
 * @returns {Promise<string>}
 */
export async function pullMedia(storage, key, record, dir, progress) {
  const name = mediaObject(record.id);
  const temp = path.join(dir, `${randomUUID()}.part`);
  const mismatch = () => new DataError(`${name} on the storage does not match its record (size or checksum): it was not downloaded`);
  try {
    /** @type {ReturnType<typeof tap> | null} */
    let counted = null;
    const found = await storage.getStream(name, async (body) => {
      counted = tap(record.size_bytes, mismatch, progress);
      await pipeline(body, mediaDecrypter(key, name), counted.stream, createWriteStream(temp, { flags: 'wx' }));
    });
    if (!found) throw new MissingMediaError(record.id);
    const done = /** @type {ReturnType<typeof tap> | null} */ (counted);
    if (!done || done.digest() !== record.checksum) throw mismatch();
    const handle = await open(temp, 'r');
    try {
      await handle.sync();
    } finally {
      await handle.close();
    }
    return temp;
  } catch (err) {
    await rm(temp, { force: true });
    throw err;
  }
}
