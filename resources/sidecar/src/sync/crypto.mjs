/**
 * Encryption of everything that goes to the sync storage.
 *
 * - The vault (vault.json, in the clear): format version, key-derivation name
 *   and parameters, salt, and a check value (a known text sealed with the
 *   key), so a wrong passphrase is recognised before anything is written.
 * - Key: scrypt of the passphrase and the salt; two keys are derived from it
 *   with HKDF, one for the check value and one for the objects.
 * - Objects: AES-256-GCM with a random nonce and the object's name as
 *   associated data, so an object moved to another name fails to open.
 * - Media files: sealed in 1 MiB chunks, each with its index and a final flag
 *   in the associated data, so reordered, cut or extended files fail to open.
 */

import { createCipheriv, createDecipheriv, hkdfSync, randomBytes, scrypt } from 'node:crypto';
import { Transform } from 'node:stream';

export const VAULT_FORMAT = 1;
/** scrypt parameters of new vaults: 64 MiB of memory and about half a second of one core. */
/** @type {KdfParams} */
export const DEFAULT_KDF = Object.freeze({ name: 'scrypt', N: 2 ** 16, r: 8, p: 1 });
/**
 * The most a vault may ask for, so that a doctored one cannot exhaust memory
 * or hold a sync for minutes: 256 MiB (128·N·r bytes) and four times the
 * work of the default (N·r·p).
 */
const MAX_KDF_BYTES = 256 * 1024 * 1024;
const MAX_KDF_WORK = 4 * DEFAULT_KDF.N * DEFAULT_KDF.r * DEFAULT_KDF.p;

const OBJECT_MAGIC = Buffer.from('VMO1');
const MEDIA_MAGIC = Buffer.from('VMC1');
const CHECK_TEXT = Buffer.from('velmorant sync vault check v1');
const NONCE = 12;
const TAG = 16;
/** Plaintext bytes per media chunk. */
export const MEDIA_CHUNK = 1024 * 1024;
/** Bytes before the first chunk of a sealed media file: magic and nonce prefix. */
const MEDIA_HEADER = 12;

/**
 * The size of a media file once sealed: header, the bytes, and one tag per
 * chunk (an empty file still has its one, final, chunk).
 * @param {number} size  plaintext bytes
 */
export function sealedMediaSize(size) {
  return MEDIA_HEADER + size + TAG * Math.max(1, Math.ceil(size / MEDIA_CHUNK));
}

/** A passphrase that does not open the vault. */
export class WrongPassphraseError extends Error {
  constructor() {
    super('wrong passphrase: it does not match the key already used on this storage');
    this.name = 'WrongPassphraseError';
  }
}

/** Stored data that fails its check: altered, swapped, cut or not ours. */
export class DataError extends Error {
  /** @param {string} message */
  constructor(message) {
    super(message);
    this.name = 'DataError';
  }
}

/**
 * @typedef {{ name: 'scrypt', N: number, r: number, p: number }} KdfParams
 * @typedef {{ format: number, kdf: KdfParams, salt: string, cipher: 'aes-256-gcm', check: string }} Vault
 * @typedef {{ objects: Buffer, check: Buffer }} Keys
 */

/**
 * @param {string} passphrase
 * @param {Buffer} salt
 * @param {KdfParams} kdf
 * @returns {Promise<Keys>}
 */
export function deriveKeys(passphrase, salt, kdf) {
  return new Promise((resolve, reject) => {
    const maxmem = 128 * kdf.N * kdf.r * (kdf.p + 1) + 16 * 1024 * 1024;
    scrypt(passphrase.normalize('NFC'), salt, 32, { N: kdf.N, r: kdf.r, p: kdf.p, maxmem }, (err, master) => {
      if (err) {
        reject(err);
        return;
      }
      resolve({
        objects: Buffer.from(hkdfSync('sha256', master, Buffer.alloc(0), 'velmorant sync objects v1', 32)),
        check: Buffer.from(hkdfSync('sha256', master, Buffer.alloc(0), 'velmorant sync check v1', 32)),
      });
    });
  });
}

/**
 * @param {Buffer} key
 * @param {Buffer} plain
 * @param {Buffer} aad
 */
function seal(key, plain, aad) {
  const nonce = randomBytes(NONCE);
  const cipher = createCipheriv('aes-256-gcm', key, nonce);
  cipher.setAAD(aad);
  const body = Buffer.concat([cipher.update(plain), cipher.final()]);
  return Buffer.concat([nonce, body, cipher.getAuthTag()]);
}

/**
 * @param {Buffer} key
 * @param {Buffer} sealed  nonce, ciphertext, tag
 * @param {Buffer} aad
 * @returns {Buffer | null} null when it does not authenticate
 */
function open(key, sealed, aad) {
  if (sealed.length < NONCE + TAG) return null;
  const decipher = createDecipheriv('aes-256-gcm', key, sealed.subarray(0, NONCE));
  decipher.setAAD(aad);
  decipher.setAuthTag(sealed.subarray(sealed.length - TAG));
  try {
    return Buffer.concat([decipher.update(sealed.subarray(NONCE, sealed.length - TAG)), decipher.final()]);
  } catch {
    return null;
  }
}

/**
 * A new vault for a passphrase.
 * @param {string} passphrase
 * @param {KdfParams} [kdf]
 * @returns {Promise<{ vault: Vault, keys: Keys }>}
 */
export async function createVault(passphrase, kdf = DEFAULT_KDF) {
  const salt = randomBytes(16);
  const keys = await deriveKeys(passphrase, salt, kdf);
  const vault = {
    format: VAULT_FORMAT,
    kdf: { name: /** @type {const} */ ('scrypt'), N: kdf.N, r: kdf.r, p: kdf.p },
    salt: salt.toString('base64'),
    cipher: /** @type {const} */ ('aes-256-gcm'),
    check: seal(keys.check, CHECK_TEXT, Buffer.from('vault.json')).toString('base64'),
  };
  return { vault, keys };
}

/**
 * Reads and checks a vault's text.
 * @param {Buffer | string} data
 * @returns {Vault}
 */
export function parseVault(data) {
  /** @type {any} */
  let v;
  try {
    v = JSON.parse(data.toString());
  } catch {
    throw new DataError('the storage holds a vault.json that is not readable');
  }
  const kdf = v?.kdf;
  const ok =
    v?.format === VAULT_FORMAT &&
    v.cipher === 'aes-256-gcm' &&
    kdf?.name === 'scrypt' &&
    Number.isInteger(kdf.N) && kdf.N >= 2 && (kdf.N & (kdf.N - 1)) === 0 &&
    Number.isInteger(kdf.r) && kdf.r >= 1 && Number.isInteger(kdf.p) && kdf.p >= 1 &&
    128 * kdf.N * kdf.r <= MAX_KDF_BYTES && kdf.N * kdf.r * kdf.p <= MAX_KDF_WORK &&
    typeof v.salt === 'string' && typeof v.check === 'string';
  if (!ok) {
    if (typeof v?.format === 'number' && v.format > VAULT_FORMAT) {
      throw new DataError('the storage was set up by a newer version of Velmorant: update this one first');
    }
    throw new DataError('the storage holds a vault.json of an unknown form');
  }
  return { format: v.format, kdf: { name: 'scrypt', N: kdf.N, r: kdf.r, p: kdf.p }, salt: v.salt, cipher: v.cipher, check: v.check };
}

/**
 * The keys of a vault, or WrongPassphraseError.
 * @param {Vault} vault
 * @param {string} passphrase
 * @returns {Promise<Keys>}
 */
export async function unlockVault(vault, passphrase) {
  const keys = await deriveKeys(passphrase, Buffer.from(vault.salt, 'base64'), vault.kdf);
  const text = open(keys.check, Buffer.from(vault.check, 'base64'), Buffer.from('vault.json'));
  if (!text || !text.equals(CHECK_TEXT)) throw new WrongPassphraseError();
  return keys;
}

/** @param {string} name */
const objectAad = (name) => Buffer.from(`velmorant object\0${name}`);

/**
 * Seals an object's bytes under its name.
 * @param {Buffer} key
 * @param {string} name
 * @param {Buffer} plain
 */
export function sealObject(key, name, plain) {
  return Buffer.concat([OBJECT_MAGIC, seal(key, plain, objectAad(name))]);
}

/**
 * Opens an object sealed under `name`; DataError when it was altered, sealed
 * under another name or with another key.
 * @param {Buffer} key
 * @param {string} name
 * @param {Buffer} blob
 */
export function openObject(key, name, blob) {
  const plain = blob.subarray(0, 4).equals(OBJECT_MAGIC) ? open(key, blob.subarray(4), objectAad(name)) : null;
  if (!plain) throw new DataError(`${name} on the storage fails its integrity check (altered, or not the object stored under this name)`);
  return plain;
}

/**
 * @param {string} name
 * @param {number} index
 * @param {boolean} final
 */
function chunkAad(name, index, final) {
  const tail = Buffer.alloc(5);
  tail.writeUInt32BE(index, 0);
  tail[4] = final ? 1 : 0;
  return Buffer.concat([Buffer.from(`velmorant media\0${name}\0`), tail]);
}

/**
 * @param {Buffer} prefix 8 random bytes of the file
 * @param {number} index
 */
function chunkNonce(prefix, index) {
  const nonce = Buffer.alloc(NONCE);
  prefix.copy(nonce, 0);
  nonce.writeUInt32BE(index, 8);
  return nonce;
}

/**
 * Bytes received and not yet used, kept as the pieces they came in: a chunk
 * is fed to the cipher piece by piece, so nothing is copied into a
 * chunk-sized buffer first (fresh megabyte buffers cost more than the cipher
 * itself).
 */
class Pieces {
  constructor() {
    /** @type {Buffer[]} */
    this.list = [];
    this.bytes = 0;
  }

  /** @param {Buffer} piece */
  add(piece) {
    if (!piece.length) return;
    this.list.push(piece);
    this.bytes += piece.length;
  }

  /**
   * Removes the first `size` bytes and hands them over in pieces.
   * @param {number} size
   * @param {(piece: Buffer) => void} use
   */
  take(size, use) {
    let left = size;
    while (left > 0) {
      const head = /** @type {Buffer} */ (this.list[0]);
      let piece = head;
      if (head.length <= left) this.list.shift();
      else {
        piece = head.subarray(0, left);
        this.list[0] = head.subarray(left);
      }
      left -= piece.length;
      this.bytes -= piece.length;
      use(piece);
    }
  }

  /**
   * Removes the first `size` bytes as one buffer (for short headers and tags).
   * @param {number} size
   */
  takeAll(size) {
    /** @type {Buffer[]} */
    const parts = [];
    this.take(size, (piece) => parts.push(piece));
    return parts.length === 1 ? /** @type {Buffer} */ (parts[0]) : Buffer.concat(parts);
  }
}

/**
 * A stream that seals a media file's bytes in chunks: header (magic and
 * nonce prefix), then each chunk's ciphertext followed by its tag.
 * @param {Buffer} key
 * @param {string} name
 */
export function mediaEncrypter(key, name) {
  const prefix = randomBytes(8);
  let index = 0;
  const pending = new Pieces();
  /**
   * Seals the first `size` pending bytes as the next chunk.
   * @param {Transform} out
   * @param {number} size
   * @param {boolean} final
   */
  const sealChunk = (out, size, final) => {
    const cipher = createCipheriv('aes-256-gcm', key, chunkNonce(prefix, index));
    cipher.setAAD(chunkAad(name, index, final));
    index += 1;
    pending.take(size, (piece) => {
      const sealed = cipher.update(piece);
      if (sealed.length) out.push(sealed);
    });
    const last = cipher.final();
    out.push(last.length ? Buffer.concat([last, cipher.getAuthTag()]) : cipher.getAuthTag());
  };
  return new Transform({
    construct(callback) {
      this.push(Buffer.concat([MEDIA_MAGIC, prefix]));
      callback();
    },
    transform(chunk, _encoding, callback) {
      pending.add(chunk);
      // Keep at least one byte back: the last chunk is sealed as final.
      while (pending.bytes > MEDIA_CHUNK) sealChunk(this, MEDIA_CHUNK, false);
      callback();
    },
    flush(callback) {
      sealChunk(this, pending.bytes, true);
      callback();
    },
  });
}

/**
 * A stream that opens what `mediaEncrypter` made; it fails with DataError on
 * any altered, reordered, missing or extra chunk. A chunk's bytes are passed
 * on only once its tag has been checked.
 * @param {Buffer} key
 * @param {string} name
 */
export function mediaDecrypter(key, name) {
  /** @type {Buffer | null} */
  let prefix = null;
  let index = 0;
  const held = new Pieces();
  const sealedChunk = MEDIA_CHUNK + TAG;
  /**
   * Opens the first `size` held bytes as the next chunk.
   * @param {Transform} out
   * @param {number} size
   * @param {boolean} final
   */
  const openChunk = (out, size, final) => {
    if (!prefix || size < TAG) throw new DataError(`${name} on the storage is cut short`);
    const decipher = createDecipheriv('aes-256-gcm', key, chunkNonce(prefix, index));
    decipher.setAAD(chunkAad(name, index, final));
    index += 1;
    /** @type {Buffer[]} */
    const plain = [];
    held.take(size - TAG, (piece) => plain.push(decipher.update(piece)));
    decipher.setAuthTag(held.takeAll(TAG));
    try {
      plain.push(decipher.final());
    } catch {
      throw new DataError(`${name} on the storage fails its integrity check (altered, cut or not the file stored under this name)`);
    }
    for (const piece of plain) if (piece.length) out.push(piece);
  };
  return new Transform({
    transform(chunk, _encoding, callback) {
      try {
        held.add(chunk);
        if (!prefix) {
          if (held.bytes < MEDIA_HEADER) return callback();
          const header = held.takeAll(MEDIA_HEADER);
          if (!header.subarray(0, 4).equals(MEDIA_MAGIC)) throw new DataError(`${name} on the storage is not an encrypted media file`);
          prefix = Buffer.from(header.subarray(4, 12));
        }
        // A full chunk is opened only once more bytes follow it: the last one is the final one.
        while (held.bytes > sealedChunk) openChunk(this, sealedChunk, false);
        callback();
      } catch (err) {
        callback(/** @type {Error} */ (err));
      }
    },
    flush(callback) {
      try {
        openChunk(this, held.bytes, true);
        callback();
      } catch (err) {
        callback(/** @type {Error} */ (err));
      }
    },
  });
}
