/**
 * The sync storage: its configuration as saved (checked, with secrets),
 * what may be shown of it (`masked`), its stable id, and the one small
 * interface both kinds of storage offer.
 */

import { createHash } from 'node:crypto';
import { badRequest } from '../errors.mjs';
import { isPlainObject, objectBody, text } from '../validate.mjs';
import { createS3Storage } from './s3.mjs';
import { createWebdavStorage } from './webdav.mjs';

/**
 * Objects are named relative to the storage's prefix: "vault.json",
 * "maps/<uuid>.bin", "media/<uuid>.bin", "probe/<uuid>".
 * @typedef {object} Storage
 * @property {'webdav' | 's3'} kind
 * @property {(name: string) => Promise<{ data: Buffer, etag: string | null } | null>} get  null when absent
 * @property {(name: string, data: Buffer, condition?: { ifMatch?: string | null, ifNoneMatch?: boolean }) => Promise<void>} put
 *   throws a StorageError of kind "conflict" when the server enforces a condition that no longer holds
 * @property {(name: string) => Promise<void>} remove  an absent object is no failure
 * @property {(dir: string) => Promise<string[]>} list  names of the objects directly in the folder
 * @property {(dir: string) => Promise<{ name: string, size: number | null }[]>} entries  the same with their sizes, when known
 * @property {(name: string, size: number, open: () => import('node:stream').Readable) => Promise<void>} putStream
 *   writes an object of `size` bytes streamed from `open()` (called again when the write is retried)
 * @property {(name: string, sink: (body: import('node:stream').Readable) => Promise<void>) => Promise<boolean>} getStream
 *   hands the object's bytes to `sink` as they arrive; false when absent
 */

/**
 * @typedef {{ type: 'webdav', url: string, username: string, password: string, prefix: string }} WebdavConfig
 * @typedef {{ type: 's3', endpoint: string, region: string, bucket: string, accessKeyId: string,
 *   secretAccessKey: string, prefix: string, forcePathStyle: boolean }} S3Config
 * @typedef {WebdavConfig | S3Config} StorageConfig
 */

const MAX_FIELD = 2000;

/**
 * An http(s) address without user-info, query or fragment; user-info found
 * in it is handed back separately.
 * @param {unknown} value
 * @param {string} field
 */
function address(value, field) {
  const raw = text(value, field, MAX_FIELD).trim();
  /** @type {URL} */
  let url;
  try {
    url = new URL(raw);
  } catch {
    throw badRequest(`${field} must be an http or https address`);
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') throw badRequest(`${field} must be an http or https address`);
  const username = decodeURIComponent(url.username);
  const password = decodeURIComponent(url.password);
  url.username = '';
  url.password = '';
  url.hash = '';
  if (url.search) throw badRequest(`${field} must not carry a query`);
  return { url: url.href, username, password };
}

/**
 * The folder under which everything is kept: segments of letters, digits,
 * dots, dashes and underscores, without leading or trailing slashes.
 * @param {unknown} value
 */
function prefix(value) {
  const cleaned = text(value ?? '', 'prefix', 500).trim().replace(/^\/+|\/+$/g, '');
  if (cleaned === '') return '';
  for (const segment of cleaned.split('/')) {
    if (!/^[A-Za-z0-9._-]+$/.test(segment) || segment === '.' || segment === '..') {
      throw badRequest('prefix may hold only letters, digits, ".", "-", "_" and "/" between folder names');
    }
  }
  return cleaned;
}

/**
 * Checks a storage configuration as sent by the interface.
 * @param {unknown} body
 * @returns {StorageConfig}
 */
export function parseStorageConfig(body) {
  if (!isPlainObject(body)) throw badRequest('the request body must be a JSON object');
  if (body.type === 'webdav') {
    const b = objectBody(body, ['type', 'url', 'username', 'password', 'prefix']);
    const { url, username, password } = address(b.url, 'url');
    const user = text(b.username ?? '', 'username', MAX_FIELD).trim();
    const pass = text(b.password ?? '', 'password', MAX_FIELD);
    return { type: 'webdav', url, username: user || username, password: pass || password, prefix: prefix(b.prefix) };
  }
  if (body.type === 's3') {
    const b = objectBody(body, ['type', 'endpoint', 'region', 'bucket', 'accessKeyId', 'secretAccessKey', 'prefix', 'forcePathStyle']);
    const { url, username, password } = address(b.endpoint, 'endpoint');
    if (username || password) throw badRequest('endpoint must not carry credentials: use the key fields');
    const bucket = text(b.bucket, 'bucket', 63).trim();
    if (!/^[a-z0-9][a-z0-9.-]{1,61}[a-z0-9]$/.test(bucket)) {
      throw badRequest('bucket must be 3-63 lower-case letters, digits, dots or dashes');
    }
    const region = text(b.region ?? '', 'region', 100).trim() || 'us-east-1';
    if (!/^[A-Za-z0-9-]+$/.test(region)) throw badRequest('region may hold only letters, digits and dashes');
    if (b.forcePathStyle !== undefined && typeof b.forcePathStyle !== 'boolean') throw badRequest('forcePathStyle must be true or false');
    return {
      type: 's3',
      endpoint: url,
      region,
      bucket,
      accessKeyId: text(b.accessKeyId ?? '', 'accessKeyId', MAX_FIELD).trim(),
      secretAccessKey: text(b.secretAccessKey ?? '', 'secretAccessKey', MAX_FIELD),
      prefix: prefix(b.prefix),
      forcePathStyle: b.forcePathStyle === true,
    };
  }
  throw badRequest('type must be "webdav" or "s3"');
}

/**
 * What may be shown of a configuration: no password, access key id or
 * secret, and addresses without user-info.
 * @param {StorageConfig} config
 */
export function maskStorage(config) {
  if (config.type === 'webdav') return { type: 'webdav', url: config.url, username: config.username, prefix: config.prefix };
  return {
    type: 's3',
    endpoint: config.endpoint,
    region: config.region,
    bucket: config.bucket,
    prefix: config.prefix,
    forcePathStyle: config.forcePathStyle,
  };
}

/**
 * The storage's id: the same for the same place whatever the credentials,
 * so merge bases survive a change of password.
 * @param {StorageConfig} config
 */
export function storageId(config) {
  const where = config.type === 'webdav' ? [config.type, config.url, '', config.prefix] : [config.type, config.endpoint, config.bucket, config.prefix];
  return createHash('sha256').update(where.join('|')).digest('hex').slice(0, 16);
}

/**
 * The secrets of a configuration, to be blanked out of any text shown.
 * @param {StorageConfig} config
 * @returns {string[]}
 */
export function secretsOf(config) {
  const values = config.type === 'webdav' ? [config.password] : [config.secretAccessKey, config.accessKeyId];
  return values.filter((v) => v.length >= 3);
}

/**
 * @param {StorageConfig} config
 * @returns {Storage}
 */
export function openStorage(config) {
  return config.type === 'webdav' ? createWebdavStorage(config) : createS3Storage(config);
}
