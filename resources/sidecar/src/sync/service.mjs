/**
 * Sync of maps with the user's own storage, end to end encrypted.
 *
 * Kept in app_settings: "sync.storage" (the configuration, with its
 * secrets; the database file is owner-only), "sync.queue" (syncs that failed
 * and wait for a retry, with their last error), "sync.keycheck.<storage id>"
 * (a copy of the storage's vault: salt and check value, enough to refuse a
 * wrong passphrase without asking the storage) and "sync.adopted" (maps
 * taken over from the storage). The passphrase and the keys are never
 * written anywhere: the keys stay in memory while the engine runs, dropped
 * whenever the storage changes.
 *
 * On the storage, under its prefix: vault.json, maps/<map id>.bin (the
 * map's snapshot, compressed and sealed under its name, with the records of
 * the map's media files) and media/<media id>.bin (a media file, sealed in
 * chunks). A media file never changes once stored, so it is sent once: it
 * goes up when the storage lacks it, comes down when this device does, and
 * leaves the storage when the merge drops it from its map.
 */

import { chmodSync, existsSync, renameSync, rmSync, statSync } from 'node:fs';
import path from 'node:path';
import { createHmac, randomBytes, randomUUID, timingSafeEqual } from 'node:crypto';
import { deflateRawSync, inflateRawSync } from 'node:zlib';
import { HttpError, badRequest, notFound } from '../errors.mjs';
import { describeError, logError, logInfo } from '../log.mjs';
import { isPlainObject, objectBody } from '../validate.mjs';
import { UPLOAD_DIR } from '../media/queue.mjs';
import { DataError, WrongPassphraseError, createVault, openObject, parseVault, sealObject, sealedMediaSize, unlockVault } from './crypto.mjs';
import { withMedia } from './local.mjs';
import { MissingMediaError, mediaObject, pullMedia, pushMedia } from './media.mjs';
import { SNAPSHOT_FORMAT, inOrder, mergeSnapshots, repairMap, sameMedia } from './merge.mjs';
import { maskStorage, openStorage, parseStorageConfig, secretsOf, storageId } from './storage.mjs';
import { StorageError } from './transport.mjs';

/** @typedef {import('better-sqlite3').Database} DB */
/** @typedef {import('./storage.mjs').StorageConfig} StorageConfig */
/** @typedef {import('./storage.mjs').Storage} Storage */
/** @typedef {import('./merge.mjs').Snapshot} Snapshot */
/** @typedef {import('./merge.mjs').MediaRecord} MediaRecord */
/** @typedef {import('./crypto.mjs').Keys} Keys */
/** @typedef {import('./crypto.mjs').Vault} Vault */

/** Longest passphrase accepted (characters). */
const MAX_PASSPHRASE = 1024;
/** Largest snapshot once inflated (bytes). */
const MAX_SNAPSHOT_BYTES = 512 * 1024 * 1024;
/** Tries of one sync when the storage's copy changes between read and write. */
const WRITE_TRIES = 3;
const NO_CHANGES = Object.freeze({ upsertedNodes: 0, deletedNodes: 0, upsertedConnections: 0, deletedConnections: 0 });
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

/**
 * @typedef {object} SyncReport
 * @property {boolean} adopted
 * @property {import('./local.mjs').ApplyCounts} apply
 * @property {import('./merge.mjs').Conflict[]} conflicts
 * @property {string[]} mediaPushed
 * @property {string[]} mediaPulled
 * @property {string[]} notes
 */

/**
 * @typedef {{ mapId: string, lastError: string, queuedAt: number }} QueueEntry
 */

/**
 * @param {unknown} body
 * @returns {string}
 */
export function passphraseOf(body) {
  const b = objectBody(body, ['passphrase']);
  const p = b.passphrase;
  if (typeof p !== 'string' || p.length === 0) throw badRequest('passphrase is required');
  if (p.length > MAX_PASSPHRASE) throw badRequest(`passphrase is longer than ${MAX_PASSPHRASE} characters`, 'TOO_LONG');
  return p;
}

/**
 * A snapshot without some of its media records.
 * @param {Snapshot} snapshot
 * @param {string[]} ids
 * @returns {Snapshot}
 */
function without(snapshot, ids) {
  if (ids.length === 0) return snapshot;
  const { media, ...rest } = snapshot;
  return { ...rest, ...withMedia((media ?? []).filter((m) => !ids.includes(m.id))) };
}

/**
 * The size of a file, or null when there is none.
 * @param {string} file
 */
function fileSize(file) {
  try {
    return statSync(file).size;
  } catch {
    return null;
  }
}

/**
 * @param {string} mapId
 */
function mapObject(mapId) {
  return `maps/${mapId}.bin`;
}

/**
 * Checks a decrypted snapshot's shape (it authenticated, but may come from
 * another version).
 * @param {unknown} value
 * @param {string} mapId
 * @returns {Snapshot}
 */
export function checkSnapshot(value, mapId) {
  /** @param {string} what */
  const bad = (what) => new DataError(`the storage's copy of map ${mapId} is not readable (${what})`);
  if (!isPlainObject(value)) throw bad('not an object');
  if (value.format !== SNAPSHOT_FORMAT) throw bad(`format ${String(value.format)}`);
  if (value.mapId !== mapId) throw bad('it belongs to another map');
  if (typeof value.title !== 'string' || !Number.isFinite(value.createdAt) || !Number.isFinite(value.updatedAt)) throw bad('map fields');
  if (!Array.isArray(value.nodes) || !Array.isArray(value.connections)) throw bad('lists');
  const str = (/** @type {unknown} */ v) => typeof v === 'string';
  const strOrNull = (/** @type {unknown} */ v) => v === null || typeof v === 'string';
  const num = (/** @type {unknown} */ v) => typeof v === 'number' && Number.isFinite(v);
  const numOrNull = (/** @type {unknown} */ v) => v === null || num(v);
  for (const n of value.nodes) {
    const ok =
      isPlainObject(n) && str(n.id) && str(n.type) && strOrNull(n.entity_type) && str(n.title) && str(n.content_json) &&
      str(n.metadata) && num(n.position_x) && num(n.position_y) && strOrNull(n.parent_id) && str(n.style_json) &&
      (n.collapsed === 0 || n.collapsed === 1) && num(n.created_at) && num(n.updated_at);
    if (!ok) throw bad('a node');
  }
  for (const c of value.connections) {
    const ok =
      isPlainObject(c) && str(c.id) && str(c.source_id) && str(c.target_id) && str(c.label) && numOrNull(c.weight) &&
      strOrNull(c.qualifier) && numOrNull(c.confidence) && str(c.content_json) && str(c.style_json) &&
      (c.ai_generated === 0 || c.ai_generated === 1) && num(c.created_at) && num(c.updated_at);
    if (!ok) throw bad('a connection');
  }
  if (value.media !== undefined) {
    if (!Array.isArray(value.media)) throw bad('media list');
    const int = (/** @type {unknown} */ v) => Number.isSafeInteger(v) && /** @type {number} */ (v) >= 0;
    for (const m of value.media) {
      const ok =
        isPlainObject(m) && str(m.id) && UUID.test(m.id) && str(m.node_id) && (m.kind === 'audio' || m.kind === 'video') &&
        strOrNull(m.title) && str(m.original_filename) && strOrNull(m.mime_type) && int(m.size_bytes) &&
        str(m.checksum) && /^[0-9a-f]{64}$/.test(m.checksum) && numOrNull(m.duration_sec) &&
        (m.status === 'pending' || m.status === 'failed' || m.status === 'done') && strOrNull(m.transcript_text) &&
        strOrNull(m.segments) && strOrNull(m.transcript_engine) && strOrNull(m.transcript_lang) &&
        numOrNull(m.transcribed_at) && strOrNull(m.error) && num(m.created_at);
      if (!ok) throw bad('a media file');
    }
  }
  return /** @type {Snapshot} */ (/** @type {unknown} */ (value));
}

/**
 * @param {Keys} keys
 * @param {string} name
 * @param {string} text
 */
export function sealSnapshot(keys, name, text) {
  return sealObject(keys.objects, name, deflateRawSync(Buffer.from(text, 'utf8')));
}

/**
 * Opens a map's object: its snapshot as JSON text and as checked records.
 * @param {Keys} keys
 * @param {string} mapId
 * @param {Buffer} blob
 * @returns {{ text: string, snapshot: Snapshot }}
 */
export function openSnapshot(keys, mapId, blob) {
  const name = mapObject(mapId);
  const packed = openObject(keys.objects, name, blob);
  /** @type {string} */
  let text;
  try {
    text = inflateRawSync(packed, { maxOutputLength: MAX_SNAPSHOT_BYTES }).toString('utf8');
  } catch {
    throw new DataError(`${name} on the storage cannot be unpacked`);
  }
  /** @type {unknown} */
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    throw new DataError(`the storage's copy of map ${mapId} is not readable (not JSON)`);
  }
  return { text, snapshot: checkSnapshot(value, mapId) };
}

/**
 * @param {object} options
 * @param {DB} options.db
 * @param {import('../settings.mjs').Settings} options.settings
 * @param {import('./local.mjs').LocalMaps} options.maps
 * @param {string} options.mediaDir  the folder of the stored media files
 * @param {() => void} [options.mediaAdded]  told when a sync registered media files (to transcribe)
 * @param {(config: StorageConfig) => Storage} [options.open]  how a configuration becomes a storage
 */
export function createSyncService({ db, settings, maps, mediaDir, mediaAdded = () => {}, open = openStorage }) {
  /** @type {{ storage: string, fingerprint: Buffer, keys: Keys } | null} */
  let keyCache = null;
  /** @type {{ text: string, storage: Storage } | null} */
  let opened = null;
  /** @type {Map<string, Promise<unknown>>} */
  const locks = new Map();
  /** Media bytes moved by the sync of a map under way, by map id. */
  /** @type {Map<string, { done: number, total: number }>} */
  const transfers = new Map();
  /** Compares passphrases with the cached key without keeping them. */
  const sessionSecret = randomBytes(32);

  keepOwnerOnly();

  /** The database holds the storage's credentials: only its owner may read it. */
  function keepOwnerOnly() {
    const file = db.name;
    for (const f of [file, `${file}-wal`, `${file}-shm`]) {
      try {
        if (existsSync(f)) chmodSync(f, 0o600);
      } catch (err) {
        logError(`cannot make ${f} owner-only: ${describeError(err)}`);
      }
    }
  }

  /** @returns {StorageConfig | null} */
  function config() {
    const stored = settings.get('sync.storage');
    if (!isPlainObject(stored)) return null;
    try {
      return parseStorageConfig(stored);
    } catch {
      return null;
    }
  }

  /** @returns {{ config: StorageConfig, id: string, storage: Storage }} */
  function current() {
    const cfg = config();
    if (!cfg) throw new HttpError('SYNC_NOT_CONFIGURED', 'no sync storage is configured');
    const text = JSON.stringify(cfg);
    if (!opened || opened.text !== text) opened = { text, storage: open(cfg) };
    return { config: cfg, id: storageId(cfg), storage: opened.storage };
  }

  /**
   * @param {string} text
   * @param {StorageConfig | null} cfg
   */
  function scrub(text, cfg) {
    let out = text;
    for (const secret of cfg ? secretsOf(cfg) : []) out = out.split(secret).join('***');
    return out;
  }

  /**
   * The answer for a failure, with no secret in its message.
   * @param {unknown} err
   * @param {StorageConfig | null} cfg
   * @returns {HttpError}
   */
  function toHttp(err, cfg) {
    if (err instanceof HttpError) return err;
    if (err instanceof WrongPassphraseError) return new HttpError('SYNC_WRONG_PASSPHRASE', err.message);
    if (err instanceof DataError) return new HttpError('SYNC_DATA_INVALID', scrub(err.message, cfg));
    if (err instanceof StorageError) {
      const code = err.kind === 'unreachable' ? 'SYNC_STORAGE_UNREACHABLE' : err.kind === 'denied' ? 'SYNC_STORAGE_DENIED' : 'SYNC_STORAGE_FAILED';
      return new HttpError(code, scrub(err.message, cfg));
    }
    logError(`sync: ${scrub(describeError(err), cfg)}`);
    return new HttpError('INTERNAL', `sync failed: ${scrub(describeError(err), cfg)}`);
  }

  /** @param {string} passphrase  compared as the key derivation takes it (composed accents) */
  const fingerprint = (passphrase) => createHmac('sha256', sessionSecret).update(passphrase.normalize('NFC')).digest();

  /**
   * The keys for the current storage: from memory, else from the local
   * verifier, else from the storage's vault (made when the storage has none).
   * A wrong passphrase fails before anything is written.
   * @param {{ id: string, storage: Storage }} target
   * @param {string} passphrase
   * @returns {Promise<Keys>}
   */
  async function unlock(target, passphrase) {
    const print = fingerprint(passphrase);
    if (keyCache && keyCache.storage === target.id) {
      if (timingSafeEqual(keyCache.fingerprint, print)) return keyCache.keys;
      return unlockAnew(target, passphrase);
    }
    const known = settings.get(`sync.keycheck.${target.id}`);
    /** @type {Keys} */
    let keys;
    if (known !== undefined && known !== null) {
      try {
        keys = await unlockVault(parseVault(JSON.stringify(known)), passphrase);
      } catch (err) {
        if (!(err instanceof WrongPassphraseError)) throw err;
        return unlockAnew(target, passphrase);
      }
    } else {
      const got = await target.storage.get('vault.json');
      /** @type {Vault} */
      let vault;
      if (got) {
        vault = parseVault(got.data);
        keys = await unlockVault(vault, passphrase);
      } else {
        const made = await createVault(passphrase);
        try {
          await target.storage.put('vault.json', Buffer.from(JSON.stringify(made.vault, null, 2)), { ifNoneMatch: true });
          vault = made.vault;
          keys = made.keys;
        } catch (err) {
          // Another device made the vault meanwhile: use that one.
          if (!(err instanceof StorageError && err.kind === 'conflict')) throw err;
          const again = await target.storage.get('vault.json');
          if (!again) throw err;
          vault = parseVault(again.data);
          keys = await unlockVault(vault, passphrase);
        }
      }
      settings.set(`sync.keycheck.${target.id}`, vault);
    }
    remember(target, print, keys);
    return keys;
  }

  /**
   * A passphrase that does not open the vault this device knows may open the
   * storage's own, when the storage was set up anew since; otherwise (or when
   * the storage cannot be asked) it is a wrong passphrase. Only reads.
   * @param {{ id: string, storage: Storage }} target
   * @param {string} passphrase
   * @returns {Promise<Keys>}
   */
  async function unlockAnew(target, passphrase) {
    const known = /** @type {any} */ (settings.get(`sync.keycheck.${target.id}`));
    /** @type {{ data: Buffer } | null} */
    let got = null;
    try {
      got = await target.storage.get('vault.json');
    } catch {
      throw new WrongPassphraseError();
    }
    if (!got) throw new WrongPassphraseError();
    const there = parseVault(got.data);
    if (sameVault(there, known)) throw new WrongPassphraseError();
    return takeVault(target, passphrase, there);
  }

  /**
   * @param {Vault} vault
   * @param {unknown} known  this device's copy of the storage's vault
   */
  const sameVault = (vault, known) => isPlainObject(known) && vault.salt === known.salt && vault.check === known.check;

  /**
   * The keys of a storage's vault that differs from this device's copy (the
   * storage was set up anew), which it then replaces.
   * @param {{ id: string }} target
   * @param {string} passphrase
   * @param {Vault} vault
   * @returns {Promise<Keys>}
   */
  async function takeVault(target, passphrase, vault) {
    const keys = await unlockVault(vault, passphrase);
    settings.set(`sync.keycheck.${target.id}`, vault);
    remember(target, fingerprint(passphrase), keys);
    logInfo(`sync: storage ${target.id} was set up anew: its new vault is used`);
    return keys;
  }

  /**
   * Keeps the keys in memory for the storage, unless it changed while they
   * were derived.
   * @param {{ id: string }} target
   * @param {Buffer} print
   * @param {Keys} keys
   */
  function remember(target, print, keys) {
    const cfg = config();
    if (cfg && storageId(cfg) === target.id) keyCache = { storage: target.id, fingerprint: print, keys };
  }

  /**
   * Makes sure the storage still holds the vault that `keys` belong to, before
   * anything is written there. A storage that lost it (its folder emptied)
   * gets this device's copy back: otherwise the next new device would make a
   * vault of its own and could not read the maps sealed here. A storage set up
   * anew since (another vault) is unlocked afresh with the passphrase, so one
   * that does not open it is refused before anything is written.
   * @param {{ id: string, storage: Storage }} target
   * @param {string} passphrase
   * @param {Keys} keys  from `unlock`
   * @returns {Promise<Keys>}
   */
  async function confirmVault(target, passphrase, keys) {
    const known = /** @type {any} */ (settings.get(`sync.keycheck.${target.id}`));
    if (!isPlainObject(known)) return keys;
    for (let attempt = 1; ; attempt++) {
      const got = await target.storage.get('vault.json');
      if (got) {
        const there = parseVault(got.data);
        return sameVault(there, known) ? keys : takeVault(target, passphrase, there);
      }
      try {
        await target.storage.put('vault.json', Buffer.from(JSON.stringify(known, null, 2)), { ifNoneMatch: true });
        logInfo(`sync: storage ${target.id} had lost its vault: this device's copy was put back`);
        return keys;
      } catch (err) {
        // Another device wrote a vault meanwhile: check that one.
        if (!(err instanceof StorageError && err.kind === 'conflict') || attempt > 1) throw err;
      }
    }
  }

  /**
   * Runs `task` once every earlier task for the same map has ended.
   * @template T
   * @param {string} mapId
   * @param {() => Promise<T>} task
   * @returns {Promise<T>}
   */
  function withLock(mapId, task) {
    const before = locks.get(mapId) ?? Promise.resolve();
    const run = before.then(task, task);
    const tail = run.catch(() => {});
    locks.set(mapId, tail);
    tail.then(() => {
      if (locks.get(mapId) === tail) locks.delete(mapId);
    });
    return run;
  }

  // ------------------------------------------------------------ queue

  /**
   * @param {string | null} storage
   * @returns {QueueEntry[]}
   */
  function queue(storage) {
    const stored = /** @type {any} */ (settings.get('sync.queue'));
    if (!storage || !isPlainObject(stored) || stored.storage !== storage || !Array.isArray(stored.entries)) return [];
    return stored.entries.filter((/** @type {any} */ e) => isPlainObject(e) && typeof e.mapId === 'string' && maps.exists(e.mapId));
  }

  /**
   * @param {string} storage
   * @param {QueueEntry[]} entries
   */
  function writeQueue(storage, entries) {
    settings.set('sync.queue', { storage, entries });
  }

  /**
   * @param {string} storage
   * @param {string} mapId
   * @param {string} lastError
   */
  function enqueue(storage, mapId, lastError) {
    const entries = queue(storage);
    const existing = entries.find((e) => e.mapId === mapId);
    if (existing) existing.lastError = lastError;
    else entries.push({ mapId, lastError, queuedAt: Date.now() });
    writeQueue(storage, entries);
  }

  /**
   * @param {string} storage
   * @param {string} mapId
   */
  function dequeue(storage, mapId) {
    const entries = queue(storage);
    if (entries.some((e) => e.mapId === mapId)) writeQueue(storage, entries.filter((e) => e.mapId !== mapId));
  }

  /**
   * A failure worth a retry later: the storage away, failing or answering
   * something unexpected, or an error of the engine itself. Not a wrong
   * passphrase, a missing map or storage, or bad input.
   * @param {unknown} err
   */
  function queueable(err) {
    if (err instanceof WrongPassphraseError) return false;
    if (err instanceof HttpError) return err.code === 'INTERNAL' || err.code === 'DATABASE_ERROR';
    return true;
  }

  // ------------------------------------------------------------ sync

  /**
   * What one sync of a map has done with its media files so far (kept across
   * the tries of that sync, so nothing moves twice).
   * @typedef {object} MediaRound
   * @property {Map<string, number | null> | null} remoteFiles  object names under media/ with their sizes, once listed
   * @property {Set<string>} pushed
   * @property {Map<string, string>} downloaded  media id → temporary file, not yet in place
   * @property {Set<string>} pulled     files brought to this device: in place of a lost one, or new with their record
   * @property {Set<string>} failed     media that could not move in this sync
   * @property {string[]} notes
   * @property {{ done: number, total: number }} progress  bytes of media files moved, of those to move
   */

  /**
   * Moves the media files a sync needs before the merge: this device's files
   * that the storage lacks go up, the storage's files that this device lacks
   * come down into temporary files. A file that fails its checks is left out
   * with a note; a storage that fails ends the sync.
   * @param {{ id: string, storage: Storage }} target
   * @param {Keys} keys
   * @param {string} mapId
   * @param {Snapshot | null} remote
   * @param {Snapshot | null} base
   * @param {MediaRound} round
   */
  async function moveMedia(target, keys, mapId, remote, base, round) {
    const local = maps.media(mapId);
    const inBase = new Map((base?.media ?? []).map((m) => [m.id, m]));
    const inRemote = new Map((remote?.media ?? []).map((m) => [m.id, m]));
    /** @param {string} key */
    const fileOf = (key) => path.join(mediaDir, key);
    /** @type {{ m: MediaRecord, key: string }[]} */
    const ups = [];
    for (const m of local.records) {
      if (round.pushed.has(m.id) || round.failed.has(m.id)) continue;
      const before = inBase.get(m.id);
      // Deleted on the other side and unchanged here: the merge removes it.
      if (remote && before && !inRemote.has(m.id) && sameMedia(m, before)) continue;
      round.remoteFiles ??= new Map((await target.storage.entries('media')).map((e) => [e.name, e.size]));
      const size = round.remoteFiles.get(`${m.id}.bin`);
      if (size === null || size === sealedMediaSize(m.size_bytes)) continue;
      ups.push({ m, key: /** @type {string} */ (local.keys.get(m.id)) });
    }
    /** @type {MediaRecord[]} */
    const downs = [];
    for (const m of remote?.media ?? []) {
      if (round.downloaded.has(m.id) || round.pulled.has(m.id) || round.failed.has(m.id)) continue;
      const key = local.keys.get(m.id);
      if (key !== undefined) {
        if (fileSize(fileOf(key)) === m.size_bytes) continue;
      } else {
        const before = inBase.get(m.id);
        // Deleted here and unchanged there: the merge removes it.
        if (before && sameMedia(m, before)) continue;
      }
      downs.push(m);
    }
    for (const { m } of ups) round.progress.total += m.size_bytes;
    for (const m of downs) round.progress.total += m.size_bytes;
    const moved = (/** @type {number} */ bytes) => {
      round.progress.done += bytes;
    };

    for (const { m, key } of ups) {
      try {
        await pushMedia(target.storage, keys.objects, { id: m.id, file: fileOf(key), size: m.size_bytes, checksum: m.checksum }, moved);
        round.pushed.add(m.id);
      } catch (err) {
        if (!(err instanceof DataError)) throw err;
        round.failed.add(m.id);
        round.notes.push(err.message);
      }
    }
    for (const m of downs) {
      try {
        const temp = await pullMedia(target.storage, keys.objects, m, path.join(mediaDir, UPLOAD_DIR), moved);
        const now = maps.media(mapId).keys.get(m.id);
        if (now !== undefined && fileSize(fileOf(now)) === null) {
          // The row is here but its file was lost: it comes back in its place.
          renameSync(temp, fileOf(now));
          round.pulled.add(m.id);
        } else if (now === undefined) round.downloaded.set(m.id, temp);
        else rmSync(temp, { force: true });
      } catch (err) {
        if (!(err instanceof DataError || err instanceof MissingMediaError)) throw err;
        round.failed.add(m.id);
        round.notes.push(`${err.message}; the rest of the map was synced`);
      }
    }
  }

  /**
   * @param {{ id: string, storage: Storage }} target
   * @param {Keys} keys
   * @param {string} mapId
   * @returns {Promise<SyncReport>}
   */
  async function syncOnce(target, keys, mapId) {
    const name = mapObject(mapId);
    /** @type {MediaRound} */
    const round = {
      remoteFiles: null,
      pushed: new Set(),
      downloaded: new Map(),
      pulled: new Set(),
      failed: new Set(),
      notes: [],
      progress: { done: 0, total: 0 },
    };
    transfers.set(mapId, round.progress);
    // A try whose write lost a race has changed this device already: what it
    // met and did stays in the report of the try that succeeds.
    /** @type {Map<string, import('./merge.mjs').Conflict>} */
    const met = new Map();
    /** @type {Set<string>} */
    const metNotes = new Set();
    const applied = { ...NO_CHANGES };
    try {
      for (let attempt = 1; ; attempt++) {
        const got = await target.storage.get(name);
        const opened = got ? openSnapshot(keys, mapId, got.data) : null;
        const remoteText = opened ? opened.text : null;
        const remote = opened ? opened.snapshot : null;
        await moveMedia(target, keys, mapId, remote, maps.base(mapId, target.id)?.snapshot ?? null, round);
        // From here to the local write nothing waits, so no edit can slip in between.
        const local = maps.read(mapId);
        if (!local) throw notFound('map');
        const localText = JSON.stringify(local);
        const base = maps.base(mapId, target.id);
        if (base && remoteText === base.text && localText === base.text) {
          // Nothing changed on either side since the last sync.
          maps.touchBase(mapId, target.id, Date.now());
          return { adopted: false, apply: applied, conflicts: [...met.values()], mediaPushed: [...round.pushed], mediaPulled: [...round.pulled], notes: [...round.notes, ...metNotes] };
        }
        /** @type {Snapshot} */
        let merged = local;
        /** @type {import('./merge.mjs').Conflict[]} */
        let conflicts = [];
        /** @type {string[]} */
        let notes = [];
        /** @type {string[]} */
        let detached = [];
        if (remote && !(base && remoteText === base.text)) {
          ({ merged, conflicts, notes, detached } = mergeSnapshots(base?.snapshot ?? null, local, remote));
        } else if (!remote && base) {
          notes = ['the storage had no copy of this map: it was uploaded again'];
        }
        // Media files: the storage's that are here now take their place; the
        // others (failed) stay out of this device's map, and this device's
        // files that are not on the storage stay out of the storage's copy,
        // until a later sync moves them.
        const onStorage = (/** @type {string} */ id) => {
          const size = round.remoteFiles?.get(`${id}.bin`);
          return round.pushed.has(id) || (size !== undefined && !round.failed.has(id));
        };
        const hereIds = new Set((local.media ?? []).map((m) => m.id));
        /** @type {Map<string, string>} */
        const placed = new Map();
        /** @type {string[]} */
        const missingHere = [];
        for (const m of merged.media ?? []) {
          if (hereIds.has(m.id)) continue;
          const temp = round.downloaded.get(m.id);
          if (!temp) {
            missingHere.push(m.id);
            continue;
          }
          const key = randomUUID();
          renameSync(temp, path.join(mediaDir, key));
          round.downloaded.delete(m.id);
          round.pulled.add(m.id);
          placed.set(m.id, key);
        }
        // Only new ones: a record the storage's copy holds already stays there,
        // as other devices may have its file.
        const remoteIds = new Set((remote?.media ?? []).map((m) => m.id));
        const missingThere = (merged.media ?? []).filter((m) => hereIds.has(m.id) && !remoteIds.has(m.id) && !onStorage(m.id)).map((m) => m.id);
        const mergedHere = without(merged, missingHere);
        const hereText = mergedHere === local ? localText : JSON.stringify(mergedHere);
        /** @type {import('./local.mjs').ApplyCounts} */
        let apply = { ...NO_CHANGES };
        try {
          if (hereText !== localText || detached.length > 0 || placed.size > 0) apply = maps.apply(local, merged, { placed, detached });
        } catch (err) {
          for (const [id, key] of placed) {
            rmSync(path.join(mediaDir, key), { force: true });
            round.pulled.delete(id);
          }
          throw err;
        }
        for (const key of /** @type {(keyof typeof applied)[]} */ (Object.keys(applied))) applied[key] += apply[key];
        for (const c of conflicts) met.set(`${c.kind}:${c.id}`, c);
        for (const note of notes) metNotes.add(note);
        const upload = without(merged, missingThere);
        const text = upload === local ? localText : JSON.stringify(upload);
        if (text !== remoteText) {
          try {
            await target.storage.put(name, sealSnapshot(keys, name, text), got ? { ifMatch: got.etag } : { ifNoneMatch: true });
          } catch (err) {
            // The storage's copy changed since it was read: merge again with it.
            if (err instanceof StorageError && err.kind === 'conflict' && attempt < WRITE_TRIES) continue;
            throw err;
          }
        }
        const agreed = without(upload, missingHere);
        maps.writeBase(mapId, target.id, agreed === upload ? text : JSON.stringify(agreed), Date.now());
        await removeDropped(target, remote, merged, round);
        return {
          adopted: remote !== null && base === null,
          apply: applied,
          conflicts: [...met.values()],
          mediaPushed: [...round.pushed],
          mediaPulled: [...round.pulled],
          notes: [...round.notes, ...metNotes],
        };
      }
    } finally {
      transfers.delete(mapId);
      for (const temp of round.downloaded.values()) rmSync(temp, { force: true });
    }
  }

  /**
   * Removes from the storage the media files that no map holds any more:
   * those the merge dropped, once the map's copy without them is written.
   * A failure here costs only room on the storage.
   * @param {{ id: string, storage: Storage }} target
   * @param {Snapshot | null} remote
   * @param {Snapshot} merged
   * @param {MediaRound} round
   */
  async function removeDropped(target, remote, merged, round) {
    const kept = new Set((merged.media ?? []).map((m) => m.id));
    const gone = new Set([...(remote?.media ?? []).map((m) => m.id), ...round.pushed].filter((id) => !kept.has(id)));
    for (const id of gone) {
      try {
        await target.storage.remove(mediaObject(id));
      } catch (err) {
        logError(`sync: ${mediaObject(id)} could not be removed from the storage: ${describeError(err)}`);
      }
    }
  }

  /**
   * Takes over the maps on the storage that this device does not have, with
   * their ids and merge bases.
   * @param {{ id: string, storage: Storage }} target
   * @param {Keys} keys
   * @returns {Promise<{ adopted: string[], notes: string[] }>}
   */
  async function importMissing(target, keys) {
    /** @type {string[]} */
    const adopted = [];
    /** @type {string[]} */
    const notes = [];
    for (const file of await target.storage.list('maps')) {
      const match = /^(.+)\.bin$/.exec(file);
      const mapId = match?.[1];
      if (!mapId || !UUID.test(mapId) || maps.exists(mapId)) continue;
      await withLock(mapId, async () => {
        if (maps.exists(mapId)) return;
        const name = mapObject(mapId);
        try {
          const got = await target.storage.get(name);
          if (!got) return;
          const { snapshot } = openSnapshot(keys, mapId, got.data);
          const repaired = repairMap(snapshot.nodes, snapshot.connections, null);
          // Its media files come with the map's first sync: the base leaves them
          // out, so that sync sees them as new on the storage.
          const clean = without(
            { ...snapshot, nodes: inOrder(repaired.nodes), connections: inOrder(repaired.connections) },
            (snapshot.media ?? []).map((m) => m.id),
          );
          maps.apply(null, clean, { placed: new Map(), detached: [] });
          maps.writeBase(mapId, target.id, JSON.stringify(clean), Date.now());
          adopted.push(mapId);
        } catch (err) {
          if (!(err instanceof DataError)) throw err;
          notes.push(err.message);
        }
      });
    }
    if (adopted.length > 0) {
      const before = /** @type {any} */ (settings.get('sync.adopted'));
      const list = isPlainObject(before) && before.storage === target.id && Array.isArray(before.mapIds) ? before.mapIds : [];
      settings.set('sync.adopted', { storage: target.id, mapIds: [...new Set([...list, ...adopted])] });
    }
    return { adopted, notes };
  }

  /**
   * @param {string} mapId
   * @param {string} passphrase
   * @returns {Promise<SyncReport>}
   */
  async function syncMap(mapId, passphrase) {
    const target = current();
    if (!maps.exists(mapId)) throw notFound('map');
    return withLock(mapId, async () => {
      try {
        const keys = await confirmVault(target, passphrase, await unlock(target, passphrase));
        const report = await syncOnce(target, keys, mapId);
        dequeue(target.id, mapId);
        if (report.mediaPulled.length > 0) mediaAdded();
        logInfo(
          `sync: map ${mapId} synced (+${report.apply.upsertedNodes}/-${report.apply.deletedNodes} nodes, ${report.conflicts.length} conflicts, ` +
            `${report.mediaPushed.length} media file(s) sent, ${report.mediaPulled.length} received)`,
        );
        return report;
      } catch (err) {
        const answer = toHttp(err, target.config);
        if (queueable(err) && maps.exists(mapId)) enqueue(target.id, mapId, answer.message);
        if (answer.code !== 'SYNC_WRONG_PASSPHRASE') logError(`sync: map ${mapId}: ${answer.message}`);
        throw answer;
      }
    });
  }

  return {
    status() {
      const cfg = config();
      const id = cfg ? storageId(cfg) : null;
      const times = id ? maps.syncTimes(id) : new Map();
      const pending = queue(id);
      const adoptedSetting = /** @type {any} */ (settings.get('sync.adopted'));
      const adopted = new Set(
        isPlainObject(adoptedSetting) && adoptedSetting.storage === id && Array.isArray(adoptedSetting.mapIds) ? adoptedSetting.mapIds : [],
      );
      const titles = new Map();
      const list = maps.list().map((m) => {
        titles.set(m.id, m.title);
        const entry = pending.find((e) => e.mapId === m.id);
        const moving = transfers.get(m.id);
        return {
          mapId: m.id,
          title: m.title,
          syncedAt: times.get(m.id) ?? null,
          pending: entry ? { lastError: entry.lastError, queuedAt: entry.queuedAt } : null,
          adopted: adopted.has(m.id),
          transfer: moving && moving.total > 0 ? { done: Math.min(moving.done, moving.total), total: moving.total } : null,
        };
      });
      const known = id !== null && settings.get(`sync.keycheck.${id}`);
      return {
        storage: cfg && id ? { id, masked: maskStorage(cfg) } : null,
        keyReady: Boolean(known),
        maps: list,
        pending: pending.map((e) => ({ mapId: e.mapId, title: titles.get(e.mapId) ?? '', lastError: e.lastError, queuedAt: e.queuedAt })),
      };
    },

    /**
     * @param {unknown} body
     */
    saveStorage(body) {
      const cfg = parseStorageConfig(body);
      const before = config();
      const id = storageId(cfg);
      if (!before || storageId(before) !== id) settings.set('sync.queue', null);
      settings.set('sync.storage', cfg);
      keyCache = null;
      opened = null;
      keepOwnerOnly();
      logInfo(`sync: storage ${id} (${cfg.type}) saved`);
      return { storage: { id, masked: maskStorage(cfg) } };
    },

    clearStorage() {
      settings.set('sync.storage', null);
      settings.set('sync.queue', null);
      keyCache = null;
      opened = null;
      logInfo('sync: storage removed');
    },

    /** Writes, reads back and removes a probe object. */
    async test() {
      const cfg = config();
      if (!cfg) return { ok: false, error: 'no sync storage is configured' };
      try {
        const { storage } = current();
        const name = `probe/${randomUUID()}`;
        const probe = randomBytes(32);
        await storage.put(name, probe);
        const got = await storage.get(name);
        await storage.remove(name);
        if (!got || !got.data.equals(probe)) return { ok: false, error: 'the storage accepted a write but did not give the same bytes back' };
        return { ok: true };
      } catch (err) {
        return { ok: false, error: toHttp(err, cfg).message };
      }
    },

    /**
     * @param {string} passphrase
     */
    async activate(passphrase) {
      const target = current();
      try {
        const keys = await confirmVault(target, passphrase, await unlock(target, passphrase));
        const { adopted, notes } = await importMissing(target, keys);
        if (adopted.length > 0) logInfo(`sync: ${adopted.length} map(s) taken over from the storage`);
        return { keyReady: true, adopted, notes };
      } catch (err) {
        throw toHttp(err, target.config);
      }
    },

    syncMap,

    /**
     * Retries the queued syncs in queue order.
     * @param {string} passphrase
     */
    async drain(passphrase) {
      const target = current();
      try {
        await unlock(target, passphrase);
      } catch (err) {
        throw toHttp(err, target.config);
      }
      /** @type {{ mapId: string, ok: boolean, error?: string }[]} */
      const results = [];
      for (const entry of queue(target.id)) {
        try {
          await syncMap(entry.mapId, passphrase);
          results.push({ mapId: entry.mapId, ok: true });
        } catch (err) {
          results.push({ mapId: entry.mapId, ok: false, error: err instanceof Error ? err.message : String(err) });
        }
      }
      return { results };
    },
  };
}

/** @typedef {ReturnType<typeof createSyncService>} SyncService */
