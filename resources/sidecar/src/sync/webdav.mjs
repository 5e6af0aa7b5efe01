/**
 * A WebDAV folder as sync storage, through plain HTTP: GET, PUT (with
 * If-Match / If-None-Match, which servers that support them enforce),
 * PROPFIND, MKCOL and DELETE.
 */

import { createRequire } from 'node:module';
import { StorageError, send } from './transport.mjs';

/** @typedef {import('./storage.mjs').Storage} Storage */

const require = createRequire(import.meta.url);
/** @type {import('fast-xml-parser').XMLParser | undefined} */
let parser;
// Loaded on first use: only a sync needs it, and loading it slows the engine's start.
const xml = () => (parser ??= new (/** @type {typeof import('fast-xml-parser')} */ (require('fast-xml-parser')).XMLParser)({ removeNSPrefix: true, ignoreAttributes: true, parseTagValue: false }));

/**
 * @param {unknown} value
 * @returns {unknown[]}
 */
const list = (value) => (value === undefined || value === null ? [] : Array.isArray(value) ? value : [value]);

/**
 * @param {{ url: string, username: string, password: string, prefix: string }} config
 * @returns {Storage}
 */
export function createWebdavStorage(config) {
  const root = new URL(config.url);
  if (!root.pathname.endsWith('/')) root.pathname += '/';
  const base = new URL(config.prefix ? `${config.prefix.split('/').map(encodeURIComponent).join('/')}/` : '', root);
  /** @type {Record<string, string>} */
  const auth =
    config.username || config.password
      ? { authorization: `Basic ${Buffer.from(`${config.username}:${config.password}`).toString('base64')}` }
      : {};
  /** Folders known to exist. */
  const made = new Set();

  /**
   * @param {string} method
   * @param {URL} url
   * @param {Record<string, string>} [headers]
   * @param {import('./transport.mjs').Call['body']} [body]
   * @param {import('./transport.mjs').Call['sink']} [sink]
   */
  async function call(method, url, headers = {}, body, sink) {
    const answer = await send({ method, url, headers: { ...auth, ...headers }, body, sink });
    if (answer.status === 401 || answer.status === 403) {
      throw new StorageError('denied', `the WebDAV server at ${url.host} refused the credentials (HTTP ${answer.status})`, answer.status);
    }
    return answer;
  }

  /**
   * @param {string} method
   * @param {URL} url
   * @param {number} status
   */
  function unexpected(method, url, status) {
    return new StorageError('failed', `the WebDAV server at ${url.host} answered HTTP ${status} to ${method}`, status);
  }

  /**
   * Creates the prefix folders and `dir` below them, top down.
   * @param {string} dir  "" or a folder such as "maps"
   */
  async function ensureFolder(dir) {
    const parts = [...(config.prefix ? config.prefix.split('/') : []), ...(dir ? dir.split('/') : [])];
    let url = new URL(root);
    for (const part of parts) {
      url = new URL(`${encodeURIComponent(part)}/`, url);
      if (made.has(url.href)) continue;
      const answer = await call('MKCOL', url);
      // 405: the folder exists already.
      if (answer.status !== 201 && answer.status !== 200 && answer.status !== 405) throw unexpected('MKCOL', url, answer.status);
      made.add(url.href);
    }
  }

  /** @param {string} name */
  const at = (name) => new URL(name.split('/').map(encodeURIComponent).join('/'), base);

  /**
   * @param {string} name
   * @param {Buffer | { open: () => import('node:stream').Readable, size: number }} data
   * @param {{ ifMatch?: string | null, ifNoneMatch?: boolean }} [condition]
   */
  async function write(name, data, condition = {}) {
    const url = at(name);
    const dir = name.includes('/') ? name.slice(0, name.lastIndexOf('/')) : '';
    /** @type {Record<string, string>} */
    const headers = { 'content-type': 'application/octet-stream' };
    if (condition.ifMatch) headers['if-match'] = condition.ifMatch;
    else if (condition.ifNoneMatch) headers['if-none-match'] = '*';
    await ensureFolder(dir);
    let answer = await call('PUT', url, headers, data);
    if (answer.status === 404 || answer.status === 409) {
      // The folder went away since it was made: make it again once.
      made.clear();
      await ensureFolder(dir);
      answer = await call('PUT', url, headers, data);
    }
    if (answer.status === 412) throw new StorageError('conflict', `${name} changed on the storage meanwhile`, 412);
    if (answer.status < 200 || answer.status > 299) throw unexpected('PUT', url, answer.status);
  }

  return {
    kind: 'webdav',

    async get(name) {
      const url = at(name);
      const answer = await call('GET', url);
      if (answer.status === 404) return null;
      if (answer.status !== 200) throw unexpected('GET', url, answer.status);
      const etag = answer.headers.etag;
      return { data: answer.body, etag: typeof etag === 'string' ? etag : null };
    },

    async getStream(name, sink) {
      const url = at(name);
      const answer = await call('GET', url, {}, undefined, sink);
      if (answer.status === 404) return false;
      if (answer.status !== 200) throw unexpected('GET', url, answer.status);
      return true;
    },

    async putStream(name, size, open) {
      await write(name, { open, size });
    },

    put: write,

    async remove(name) {
      const url = at(name);
      const answer = await call('DELETE', url);
      if (answer.status !== 404 && (answer.status < 200 || answer.status > 299)) throw unexpected('DELETE', url, answer.status);
    },

    async list(dir) {
      return (await this.entries(dir)).map((e) => e.name);
    },

    async entries(dir) {
      const url = new URL(`${dir.split('/').map(encodeURIComponent).join('/')}/`, base);
      const answer = await call('PROPFIND', url, { depth: '1', 'content-type': 'application/xml' }, Buffer.from(
        '<?xml version="1.0" encoding="utf-8"?><propfind xmlns="DAV:"><prop><resourcetype/><getcontentlength/></prop></propfind>',
      ));
      if (answer.status === 404) return [];
      if (answer.status !== 207) throw unexpected('PROPFIND', url, answer.status);
      /** @type {any} */
      let doc;
      try {
        doc = xml().parse(answer.body.toString('utf8'));
      } catch {
        throw new StorageError('failed', `the WebDAV server at ${url.host} answered an unreadable folder listing`);
      }
      /** @type {{ name: string, size: number | null }[]} */
      const names = [];
      for (const response of list(doc?.multistatus?.response)) {
        const href = /** @type {any} */ (response)?.href;
        if (typeof href !== 'string') continue;
        const props = list(/** @type {any} */ (response)?.propstat).map((p) => /** @type {any} */ (p)?.prop);
        const isFolder = props.some((p) => p?.resourcetype?.collection !== undefined);
        if (isFolder || href.endsWith('/')) continue;
        const length = props.map((p) => p?.getcontentlength).find((v) => typeof v === 'string' && /^\d+$/.test(v));
        const last = href.slice(href.lastIndexOf('/') + 1);
        try {
          names.push({ name: decodeURIComponent(last), size: length === undefined ? null : Number(length) });
        } catch {
          // A name we did not write.
        }
      }
      return names;
    },
  };
}
