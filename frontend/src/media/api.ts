// The media client (uploads, the list, details, deletion, queue statistics),
// the size limit and the formatting of durations and sizes.
import { apiUrl } from '../core/api';
import { translate } from '../core/i18n';
import type { MediaAssetRecord, MediaListItem, MediaStatus } from '../core/records';
import { MediaApiError, engineErrorOf, mediaRequest } from '../core/request';
import { formatApiError } from '../core/errors';
import type { TextKey } from '../core/i18n';
import { formatDuration } from '../research/api';

export { MediaApiError };

/** The largest file accepted, in MiB (exactly that size is accepted). */
export const MEDIA_UPLOAD_LIMIT_MB = 2000;
export const MEDIA_UPLOAD_LIMIT_BYTES = MEDIA_UPLOAD_LIMIT_MB * 1024 * 1024;

export interface QueueStats {
  pending: number;
  running: boolean;
}

export interface UploadOptions {
  nodeId?: string | null;
  title?: string;
  lang?: string;
}

const enc = encodeURIComponent;

/** A failing answer as the media client's error. */
async function failure(res: Response): Promise<MediaApiError> {
  let error: Record<string, unknown> | null = null;
  try {
    error = engineErrorOf(await res.json());
  } catch {
    error = null;
  }
  const code = error && typeof error.code === 'string' && error.code !== '' ? error.code : 'ERROR';
  const message = error ? formatApiError(error) : translate('media.httpError', { status: res.status });
  return new MediaApiError(res.status, code, message);
}

/** fetch, with no answer at all as the client's network error. */
async function reach(url: string, init: RequestInit): Promise<Response> {
  try {
    return await fetch(url, init);
  } catch {
    throw new MediaApiError(0, 'NETWORK', translate('media.backendUnreachable'));
  }
}

export const mediaApi = {
  /** The form's parts in order: nodeId, title, lang, then the file; the form sets its own content type. */
  async upload(file: File, options: UploadOptions = {}): Promise<MediaAssetRecord> {
    const form = new FormData();
    if (options.nodeId) form.append('nodeId', options.nodeId);
    const title = (options.title ?? '').trim();
    if (title) form.append('title', title);
    const lang = (options.lang ?? '').trim();
    if (lang) form.append('lang', lang);
    form.append('file', file, file.name);
    const res = await reach(apiUrl('/api/media'), { method: 'POST', body: form });
    if (!res.ok) throw await failure(res);
    return (await res.json()) as MediaAssetRecord;
  },
  async list(nodeId?: string): Promise<MediaListItem[]> {
    const answer = await mediaRequest<{ items: MediaListItem[] }>('GET', nodeId === undefined ? '/media' : '/media?nodeId=' + enc(nodeId));
    return answer.items;
  },
  detail: (id: string) => mediaRequest<MediaAssetRecord>('GET', '/media/' + enc(id)),
  async remove(id: string): Promise<void> {
    const res = await reach(apiUrl('/api/media/' + enc(id)), { method: 'DELETE' });
    if (!res.ok) throw await failure(res);
  },
  queueStats: () => mediaRequest<QueueStats>('GET', '/media/queue/stats'),
};

export const mediaStatusStyles: Record<MediaStatus, { label: TextKey; color: string }> = {
  pending: { label: 'media.status.pending', color: 'var(--gold)' },
  transcribing: { label: 'media.status.transcribing', color: 'var(--link-alt)' },
  done: { label: 'media.status.done', color: 'var(--accent)' },
  failed: { label: 'media.status.failed', color: 'var(--error)' },
};

export function formatMediaDuration(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds)) return '—';
  return formatDuration(Math.round(seconds * 1000));
}

export function formatFileSize(bytes: number | null | undefined): string {
  if (bytes === null || bytes === undefined) return '—';
  const mib = 1024 * 1024;
  if (bytes < mib) return Math.max(1, Math.round(bytes / 1024)) + ' KB';
  return (bytes / mib).toFixed(1) + ' MB';
}

/** Why a chosen file is refused before upload, or null when it is accepted. */
export function fileRefusal(file: { size: number; type: string }): string | null {
  if (file.size > MEDIA_UPLOAD_LIMIT_BYTES) return translate('media.errorTooLarge', { max: MEDIA_UPLOAD_LIMIT_MB });
  if (!file.type.startsWith('audio/') && !file.type.startsWith('video/')) {
    return translate('media.errorUnsupportedType', { type: file.type || translate('media.unknownType') });
  }
  return null;
}
