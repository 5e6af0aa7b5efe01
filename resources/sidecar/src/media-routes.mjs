/**
 * The media API: audio and video files of the workspace, queued for
 * transcription one at a time.
 *
 *   POST   /api/media        multipart form: nodeId?, title?, lang?, file
 *                            201 the MediaAssetRecord (status "pending")
 *   GET    /api/media[?nodeId]                  {items}
 *   GET    /api/media/queue/stats               {pending, running}
 *   GET    /api/media/:id                       the MediaAssetRecord
 *   DELETE /api/media/:id                       {deleted} (the file goes too; a running job stops)
 *
 * The file is written under an engine-made name inside the storage folder,
 * never under the sender's file name; its size is capped while it arrives
 * (413 MEDIA_TOO_LARGE) and only audio/* and video/* are taken (415
 * MEDIA_TYPE_UNSUPPORTED); a refused or interrupted upload leaves no file.
 */

import { randomUUID } from 'node:crypto';
import { rename, rm } from 'node:fs/promises';
import path from 'node:path';
import { HttpError, badRequest, notFound } from './errors.mjs';
import { route } from './http.mjs';
import { UPLOAD_DIR } from './media/queue.mjs';
import { mediaListItem, mediaRecord } from './media/store.mjs';
import { speechLanguage } from './media/tools.mjs';
import { MAX_MEDIA_BYTES, receiveUpload } from './media/upload.mjs';
import { MAX_TITLE, id } from './validate.mjs';

/** @typedef {import('./http.mjs').Route} Route */

/** Transcript language when the upload names none. */
const DEFAULT_LANG = 'it';

/**
 * The form's text parts, checked; throws a readable 400 or 404.
 * @param {Record<string, string>} fields
 * @param {import('./media/store.mjs').MediaStore} store
 * @returns {{ nodeId: string | null, workspaceId: string | null, title: string | null, lang: string }}
 */
function checkFields(fields, store) {
  const langText = (fields.lang ?? '').trim();
  const lang = langText === '' ? DEFAULT_LANG : speechLanguage(langText);
  if (lang === null) {
    throw badRequest(`lang must be "auto" or a language code of the speech tool such as "it" or "en", got "${langText.slice(0, 20)}"`);
  }
  const title = (fields.title ?? '').trim();
  if (title.length > MAX_TITLE) throw new HttpError('TOO_LONG', `title is longer than ${MAX_TITLE} characters`);
  const nodeText = (fields.nodeId ?? '').trim();
  let nodeId = null;
  let workspaceId = null;
  if (nodeText !== '') {
    nodeId = id(nodeText, 'nodeId');
    workspaceId = store.nodeWorkspace(nodeId) ?? null;
    if (workspaceId === null) throw notFound('node');
  }
  return { nodeId, workspaceId, title: title || null, lang };
}

/**
 * @param {object} deps
 * @param {import('./media/store.mjs').MediaStore} deps.store
 * @param {import('./media/queue.mjs').MediaQueue} deps.queue
 * @param {string} deps.storageDir
 * @param {() => string} deps.defaultWorkspace
 * @param {number} [deps.maxFileBytes]
 * @returns {Route[]}
 */
export function mediaRoutes({ store, queue, storageDir, defaultWorkspace, maxFileBytes = MAX_MEDIA_BYTES }) {
  return [
    route(
      'POST',
      '/api/media',
      async ({ req }) => {
        const upload = await receiveUpload(req, {
          dir: path.join(storageDir, UPLOAD_DIR),
          maxFileBytes,
          checkFields: (fields) => checkFields(fields, store),
        });
        const storageKey = randomUUID();
        const stored = path.join(storageDir, storageKey);
        try {
          const fields = checkFields(upload.fields, store);
          const mediaId = randomUUID();
          await rename(upload.file.path, stored);
          store.insert({
            id: mediaId,
            workspaceId: fields.workspaceId ?? defaultWorkspace(),
            nodeId: fields.nodeId,
            kind: upload.file.mimeType.startsWith('video/') ? 'video' : 'audio',
            title: fields.title,
            originalFilename: upload.file.filename,
            storageKey,
            mimeType: upload.file.mimeType,
            sizeBytes: upload.file.size,
            checksum: upload.file.sha256,
            lang: fields.lang,
            createdAt: Date.now(),
          });
          queue.wake();
          return { status: 201, body: mediaRecord(/** @type {import('./media/store.mjs').MediaRow} */ (store.get(mediaId))) };
        } catch (err) {
          // Refused after it arrived (its node went meanwhile, the row could not
          // be written): the file goes, wherever it got to.
          await Promise.all([rm(upload.file.path, { force: true }), rm(stored, { force: true })]);
          throw err;
        }
      },
      { streamBody: true },
    ),
    route('GET', '/api/media', ({ query }) => {
      const nodeText = query.get('nodeId');
      const nodeId = nodeText === null || nodeText === '' ? null : id(nodeText, 'nodeId');
      return { body: { items: store.list(nodeId).map(mediaListItem) } };
    }),
    route('GET', '/api/media/queue/stats', () => ({ body: queue.stats() })),
    route('GET', '/api/media/:id', ({ params }) => {
      const row = store.get(params.id ?? '');
      if (!row) throw notFound('media');
      return { body: mediaRecord(row) };
    }),
    route('DELETE', '/api/media/:id', ({ params }) => {
      if (!store.remove(params.id ?? '')) throw notFound('media');
      return { body: { deleted: params.id } };
    }),
  ];
}
