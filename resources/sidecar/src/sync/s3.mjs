/**
 * An S3-compatible bucket as sync storage: requests signed with AWS
 * Signature Version 4 (the aws4 library), path-style or virtual-host
 * addresses, ListObjectsV2 for listings, conditional writes where the
 * server supports them.
 */

import { createRequire } from 'node:module';
import { StorageError, send } from './transport.mjs';

/** @typedef {import('./storage.mjs').Storage} Storage */

const require = createRequire(import.meta.url);
/** @type {import('fast-xml-parser').XMLParser | undefined} */
let parser;
// Loaded on first use: only a sync needs it, and loading it slows the engine's start.
const xml = () => (parser ??= new (/** @type {typeof import('fast-xml-parser')} */ (require('fast-xml-parser')).XMLParser)({ ignoreAttributes: true, parseTagValue: false }));
/** @returns {typeof import('aws4')} */
const aws4 = () => require('aws4');

/**
 * @typedef {object} S3Config
 * @property {string} endpoint
 * @property {string} region
 * @property {string} bucket
 * @property {string} accessKeyId
 * @property {string} secretAccessKey
 * @property {string} prefix
 * @property {boolean} forcePathStyle
 */

/**
 * The address of a key (or of the bucket, for key ""), with the query.
 * @param {S3Config} config
 * @param {string} key
 * @param {string} [search]
 * @returns {URL}
 */
export function objectUrl(config, key, search = '') {
  const endpoint = new URL(config.endpoint);
  const basePath = endpoint.pathname.replace(/\/+$/, '');
  const encodedKey = key.split('/').map(encodeURIComponent).join('/');
  const url = new URL(endpoint.origin);
  if (config.forcePathStyle) {
    url.pathname = `${basePath}/${encodeURIComponent(config.bucket)}/${encodedKey}`;
  } else {
    url.hostname = `${config.bucket}.${endpoint.hostname}`;
    url.pathname = `${basePath}/${encodedKey}`;
  }
  url.search = search;
  return url;
}

/**
 * The error code of an S3 error answer ("NoSuchBucket"), if readable. Only
 * the code is used: messages may quote the access key id.
 * @param {Buffer} body
 */
function errorCode(body) {
  try {
    const code = /** @type {any} */ (xml().parse(body.toString('utf8')))?.Error?.Code;
    return typeof code === 'string' && /^[A-Za-z0-9.]{1,64}$/.test(code) ? code : null;
  } catch {
    return null;
  }
}

/**
 * @param {S3Config} config
 * @returns {Storage}
 */
export function createS3Storage(config) {
  const prefix = config.prefix ? `${config.prefix}/` : '';
  /** Whether the server refused conditional headers once (501): then they are left out. */
  let conditionsRefused = false;

  /**
   * @param {string} method
   * @param {URL} url
   * @param {Record<string, string>} [headers]
   * @param {import('./transport.mjs').Call['body']} [body]
   * @param {import('./transport.mjs').Call['sink']} [sink]
   */
  async function call(method, url, headers = {}, body, sink) {
    const inMemory = body === undefined || Buffer.isBuffer(body);
    const signed = aws4().sign(
      {
        service: 's3',
        region: config.region || 'us-east-1',
        method,
        host: url.host,
        path: `${url.pathname}${url.search}`,
        // A streamed body is not hashed ahead: its bytes are sealed, and each chunk carries its own check.
        headers: inMemory ? { ...headers } : { ...headers, 'X-Amz-Content-Sha256': 'UNSIGNED-PAYLOAD' },
        body: inMemory ? body : undefined,
      },
      { accessKeyId: config.accessKeyId, secretAccessKey: config.secretAccessKey },
    );
    /** @type {Record<string, string>} */
    const sent = {};
    for (const [name, value] of Object.entries(signed.headers ?? {})) {
      if (value !== undefined && name.toLowerCase() !== 'host' && name.toLowerCase() !== 'content-length') sent[name] = String(value);
    }
    const answer = await send({ method, url, headers: sent, body, sink });
    if (answer.status === 401 || answer.status === 403) {
      const code = errorCode(answer.body);
      throw new StorageError(
        'denied',
        `the S3 storage at ${url.host} refused the request (HTTP ${answer.status}${code ? ` ${code}` : ''}): check the keys and the bucket's rights`,
        answer.status,
      );
    }
    return answer;
  }

  /**
   * @param {string} method
   * @param {URL} url
   * @param {import('./transport.mjs').Answer} answer
   */
  function unexpected(method, url, answer) {
    const code = errorCode(answer.body);
    return new StorageError(
      'failed',
      `the S3 storage at ${url.host} answered HTTP ${answer.status}${code ? ` ${code}` : ''} to ${method}`,
      answer.status,
    );
  }

  return {
    kind: 's3',

    async get(name) {
      const url = objectUrl(config, prefix + name);
      const answer = await call('GET', url);
      if (answer.status === 404 && errorCode(answer.body) !== 'NoSuchBucket') return null;
      if (answer.status !== 200) throw unexpected('GET', url, answer);
      const etag = answer.headers.etag;
      return { data: answer.body, etag: typeof etag === 'string' ? etag : null };
    },

    async getStream(name, sink) {
      const url = objectUrl(config, prefix + name);
      const answer = await call('GET', url, {}, undefined, sink);
      if (answer.status === 404 && errorCode(answer.body) !== 'NoSuchBucket') return false;
      if (answer.status !== 200) throw unexpected('GET', url, answer);
      return true;
    },

    async putStream(name, size, open) {
      const url = objectUrl(config, prefix + name);
      const answer = await call('PUT', url, { 'content-type': 'application/octet-stream' }, { open, size });
      if (answer.status < 200 || answer.status > 299) throw unexpected('PUT', url, answer);
    },

    async put(name, data, condition = {}) {
      const url = objectUrl(config, prefix + name);
      /** @type {Record<string, string>} */
      const headers = { 'content-type': 'application/octet-stream' };
      if (!conditionsRefused) {
        if (condition.ifMatch) headers['if-match'] = condition.ifMatch;
        else if (condition.ifNoneMatch) headers['if-none-match'] = '*';
      }
      let answer = await call('PUT', url, headers, data);
      if (answer.status === 501 && (headers['if-match'] || headers['if-none-match'])) {
        conditionsRefused = true;
        delete headers['if-match'];
        delete headers['if-none-match'];
        answer = await call('PUT', url, headers, data);
      }
      if (answer.status === 412) throw new StorageError('conflict', `${name} changed on the storage meanwhile`, 412);
      if (answer.status < 200 || answer.status > 299) throw unexpected('PUT', url, answer);
    },

    async remove(name) {
      const url = objectUrl(config, prefix + name);
      const answer = await call('DELETE', url);
      if (answer.status !== 404 && (answer.status < 200 || answer.status > 299)) throw unexpected('DELETE', url, answer);
    },

    async list(dir) {
      return (await this.entries(dir)).map((e) => e.name);
    },

    async entries(dir) {
      const keyPrefix = `${prefix}${dir}/`;
      /** @type {{ name: string, size: number | null }[]} */
      const names = [];
      /** @type {string | null} */
      let token = null;
      do {
        const query = new URLSearchParams({ 'list-type': '2', prefix: keyPrefix });
        if (token) query.set('continuation-token', token);
        const url = objectUrl(config, '', `?${query.toString().replace(/\+/g, '%20')}`);
        const answer = await call('GET', url);
        if (answer.status !== 200) throw unexpected('GET', url, answer);
        /** @type {any} */
        let doc;
        try {
          doc = xml().parse(answer.body.toString('utf8'));
        } catch {
          throw new StorageError('failed', `the S3 storage at ${url.host} answered an unreadable listing`);
        }
        const result = doc?.ListBucketResult;
        const contents = result?.Contents === undefined ? [] : Array.isArray(result.Contents) ? result.Contents : [result.Contents];
        for (const item of contents) {
          const key = item?.Key;
          if (typeof key === 'string' && key.startsWith(keyPrefix) && !key.slice(keyPrefix.length).includes('/')) {
            const size = typeof item?.Size === 'string' && /^\d+$/.test(item.Size) ? Number(item.Size) : null;
            names.push({ name: key.slice(keyPrefix.length), size });
          }
        }
        token = result?.IsTruncated === 'true' && typeof result?.NextContinuationToken === 'string' ? result.NextContinuationToken : null;
      } while (token);
      return names;
    },
  };
}
