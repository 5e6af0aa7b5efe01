/**
 * The sync API: the storage, the passphrase, per-map sync and the retry queue.
 *
 *   GET    /api/sync                 {storage: null | {id, masked}, keyReady, maps: [{mapId, title, syncedAt,
 *                                     pending: null | {lastError, queuedAt}, adopted,
 *                                     transfer: null | {done, total} (media bytes moved while a sync runs)}], pending: [{mapId, title, lastError, queuedAt}]}
 *   PUT    /api/sync/storage         webdav {type, url, username, password, prefix} or
 *                                     s3 {type, endpoint, region, bucket, accessKeyId, secretAccessKey, prefix, forcePathStyle}
 *                                     → {storage: {id, masked}}
 *   DELETE /api/sync/storage         → {removed: true} (the storage itself is left untouched)
 *   POST   /api/sync/test            {} → {ok: true} or {ok: false, error} (a probe object written, read back, removed)
 *   POST   /api/sync/passphrase      {passphrase} → {keyReady, adopted: [mapId], notes}
 *   POST   /api/sync/maps/:id        {passphrase} → {adopted, apply: {upsertedNodes, deletedNodes, upsertedConnections,
 *                                     deletedConnections}, conflicts, mediaPushed, mediaPulled, notes}
 *   POST   /api/sync/drain           {passphrase} → {results: [{mapId, ok, error?}]} in queue order
 *
 * Secrets (password, access key id, secret key, passphrase) never appear in
 * an answer, a log line or an error.
 */

import { route } from './http.mjs';
import { id, objectBody } from './validate.mjs';
import { passphraseOf } from './sync/service.mjs';

/** @typedef {import('./http.mjs').Route} Route */

/**
 * @param {import('./sync/service.mjs').SyncService} sync
 * @returns {Route[]}
 */
export function syncRoutes(sync) {
  return [
    route('GET', '/api/sync', () => ({ body: sync.status() })),
    route('PUT', '/api/sync/storage', ({ body }) => ({ body: sync.saveStorage(body) })),
    route('DELETE', '/api/sync/storage', () => {
      sync.clearStorage();
      return { body: { removed: true } };
    }),
    route('POST', '/api/sync/test', async ({ body }) => {
      objectBody(body, []);
      return { body: await sync.test() };
    }),
    route('POST', '/api/sync/passphrase', async ({ body }) => ({ body: await sync.activate(passphraseOf(body)) })),
    route('POST', '/api/sync/maps/:id', async ({ params, body }) => ({
      body: await sync.syncMap(id(params.id, 'map id'), passphraseOf(body)),
    })),
    route('POST', '/api/sync/drain', async ({ body }) => ({ body: await sync.drain(passphraseOf(body)) })),
  ];
}
