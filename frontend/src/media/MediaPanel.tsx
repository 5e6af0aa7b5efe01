// The media side panel: upload with size and type checks, the workspace's
// media list polled while transcriptions run, the transcript with its timed
// segments, and passages cited into a node of the map.
import { useCallback, useEffect, useMemo, useRef, useState, type CSSProperties, type DragEvent, type KeyboardEvent } from 'react';
import { ConfirmDialog } from '../core/Modal';
import { formatApiError, type ErrorLike } from '../core/errors';
import { translate, useLangStore, useT } from '../core/i18n';
import type { MediaAssetRecord, MediaListItem, TranscriptSegment } from '../core/records';
import { documentOrder, nodeMarkdown, nodeNotes } from '../plan/geometry';
import { useMapStore } from '../plan/store';
import { MAX_QUOTE_LENGTH, defaultTranscriptLocator, formatDuration, isQuotable, quoteMarkdown, transcriptLocator } from '../research/api';
import { button, dim, errorLine, field, heading, oneLine, section, small } from '../research/looks';
import {
  MEDIA_UPLOAD_LIMIT_MB,
  fileRefusal,
  formatFileSize,
  formatMediaDuration,
  mediaApi,
  mediaStatusStyles,
  type QueueStats,
} from './api';

/** How often the list is asked again while something is queued or transcribing (ms). */
export const MEDIA_POLL_MS = 2500;

const errorText = (err: unknown) => formatApiError(err as ErrorLike);
const active = (status: string | undefined) => status === 'pending' || status === 'transcribing';

/** Enter or Space on an element that acts as a button (not on a control inside it). */
const onActivate = (act: () => void) => (e: KeyboardEvent) => {
  if (e.target !== e.currentTarget || (e.key !== 'Enter' && e.key !== ' ')) return;
  e.preventDefault();
  act();
};

/** The locator of one segment: "[start–end]", or "[start]" when both read the same or the text is blank. */
export function segmentLocator(segment: TranscriptSegment): string {
  const start = `[${formatDuration(segment.startMs)}]`;
  if (segment.text.trim() === '') return start;
  return transcriptLocator([segment], segment.text);
}

/** The node's markdown with the quotation appended after exactly one blank line. */
export function appendQuotation(markdown: string, quotation: string): string {
  const kept = markdown.replace(/\s+$/, '');
  return kept === '' ? quotation : `${kept}\n\n${quotation}`;
}

/** Node choice: untouched follows the map selection; '' is the explicit "no node". */
type NodeChoice = { touched: false } | { touched: true; nodeId: string };

export function MediaPanel() {
  const t = useT();
  const map = useMapStore((s) => s.map);
  const nodes = useMapStore((s) => s.nodes);
  const selectedIds = useMapStore((s) => s.selectedIds);
  const mediaFocusId = useMapStore((s) => s.mediaFocusId);

  const [items, setItems] = useState<MediaListItem[]>([]);
  const [listError, setListError] = useState<string | null>(null);
  const [stats, setStats] = useState<QueueStats | null>(null);
  const [detail, setDetail] = useState<MediaAssetRecord | null>(null);
  const [detailError, setDetailError] = useState<string | null>(null);
  const [file, setFile] = useState<File | null>(null);
  const [title, setTitle] = useState('');
  const [lang, setLang] = useState<string>(() => useLangStore.getState().lang);
  const [nodeChoice, setNodeChoice] = useState<NodeChoice>({ touched: false });
  const [dragOver, setDragOver] = useState(false);
  const [uploading, setUploading] = useState(false);
  const [uploadError, setUploadError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState<string | null>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const alive = useRef(true);
  const detailRef = useRef<MediaAssetRecord | null>(null);
  detailRef.current = detail;

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const primaryId = selectedIds[selectedIds.length - 1] ?? null;
  const targetId = primaryId ?? detail?.nodeId ?? null;
  const targetNode = targetId ? nodes.get(targetId) : undefined;

  const load = useCallback(() => {
    mediaApi.list().then(
      (list) => {
        if (!alive.current) return;
        setItems(list);
        setListError(null);
      },
      (err) => alive.current && setListError(errorText(err)),
    );
    mediaApi.queueStats().then(
      (s) => alive.current && setStats(s),
      () => alive.current && setStats(null),
    );
  }, []);

  // Only the answer to the latest detail asked for is shown: an earlier one arriving late is dropped.
  const detailAsked = useRef(0);
  const openDetail = useCallback((id: string) => {
    setDetailError(null);
    const asked = ++detailAsked.current;
    const current = () => alive.current && asked === detailAsked.current;
    mediaApi.detail(id).then(
      (d) => current() && setDetail(d),
      (err) => {
        if (!current()) return;
        setDetail(null);
        setDetailError(errorText(err));
      },
    );
  }, []);

  const mapId = map?.id;
  useEffect(() => {
    if (mapId) load();
  }, [mapId, load]);

  // Polling while anything is queued or transcribing.
  const polling = items.some((i) => active(i.status)) || active(detail?.status);
  useEffect(() => {
    if (!polling) return undefined;
    const timer = setInterval(load, MEDIA_POLL_MS);
    return () => clearInterval(timer);
  }, [polling, load]);

  // An open detail still in progress is read again when the list shows it moved.
  useEffect(() => {
    const open = detailRef.current;
    if (!open || open.status === 'done' || open.status === 'failed') return;
    const item = items.find((i) => i.id === open.id);
    if (item && item.status !== open.status) openDetail(open.id);
  }, [items, openDetail]);

  useEffect(() => {
    if (!mediaFocusId) return;
    useMapStore.getState().consumeMediaFocus();
    openDetail(mediaFocusId);
  }, [mediaFocusId, openDetail]);

  const nodeOptions = useMemo(
    () => (map ? documentOrder([...nodes.values()], map.rootNodeId) : []),
    [map, nodes],
  );

  if (!map) {
    return (
      <div data-testid="media-panel" style={{ padding: 12, color: 'var(--text-dim)' }}>
        {t('media.openMap')}
      </div>
    );
  }

  const choose = (chosen: File | undefined) => {
    setUploadError(null);
    if (!chosen) return;
    const refusal = fileRefusal(chosen);
    if (refusal) {
      setUploadError(refusal);
      return;
    }
    setFile(chosen);
  };

  const upload = async () => {
    if (!file) return;
    setUploading(true);
    setUploadError(null);
    try {
      const nodeId = nodeChoice.touched ? nodeChoice.nodeId || null : primaryId;
      const created = await mediaApi.upload(file, { nodeId, title, lang });
      if (!alive.current) return;
      setFile(null);
      setTitle('');
      if (fileInput.current) fileInput.current.value = '';
      useMapStore.getState().notify(translate('media.uploaded'));
      load();
      openDetail(created.id);
    } catch (err) {
      if (alive.current) setUploadError(errorText(err));
    } finally {
      if (alive.current) setUploading(false);
    }
  };

  const remove = async (id: string) => {
    setBusy(true);
    try {
      await mediaApi.remove(id);
      if (!alive.current) return;
      if (detailRef.current?.id === id) setDetail(null);
      useMapStore.getState().notify(translate('media.deleted'));
      load();
    } catch (err) {
      useMapStore.getState().notify(translate('media.deleteFailed', { message: errorText(err) }), 'error');
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const cite = async (quote: string, locator: string) => {
    if (!detail || !targetId) return;
    setBusy(true);
    try {
      const store = useMapStore.getState();
      const node = store.nodes.get(targetId);
      if (!node) {
        store.notify(translate('media.citationNotCreated', { message: translate('media.nodeMissing') }), 'error');
        return;
      }
      const who = detail.title?.trim() || detail.originalFilename;
      const markdown = appendQuotation(nodeMarkdown(node.contentJson), quoteMarkdown(who, quote, locator));
      const saved = await store.saveNodeContent(node.id, markdown, nodeNotes(node.contentJson));
      if (saved) {
        const name = useMapStore.getState().nodes.get(node.id)?.title ?? translate('media.nodeFallback');
        useMapStore.getState().notify(translate('media.passageCited', { locator, node: name }));
      }
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const citeSelection = () => {
    if (!detail) return;
    const text = (window.getSelection()?.toString() ?? '').trim();
    if (!isQuotable(text)) return;
    const segments = detail.segments ?? [];
    const locator = segments.length > 0 ? transcriptLocator(segments, text) : defaultTranscriptLocator();
    void cite(text.slice(0, MAX_QUOTE_LENGTH), locator);
  };

  const citeSegment = (segment: TranscriptSegment) => void cite(segment.text.slice(0, MAX_QUOTE_LENGTH), segmentLocator(segment));

  const nodeTitle = (id: string | null | undefined) => (id ? nodes.get(id)?.title : undefined);
  const selectValue = nodeChoice.touched ? nodeChoice.nodeId : (primaryId ?? '');
  const dropStyle: CSSProperties = {
    border: `1px dashed ${dragOver ? 'var(--accent)' : file ? 'var(--ok-border)' : 'var(--border-strong)'}`,
    background: dragOver ? 'var(--ok-bg)' : 'var(--bg-inset)',
    borderRadius: 8,
    padding: 14,
    fontSize: 12,
    textAlign: 'center',
    cursor: 'pointer',
  };
  const targetName = targetId ? (targetNode?.title ?? translate('media.selectedNodeFallback')) : null;
  const citeTitle = (withNode: string) => (targetId ? withNode : t('media.selectNodeInMapFirst'));

  return (
    <div
      data-testid="media-panel"
      style={{ display: 'flex', flexDirection: 'column', gap: 14, padding: '10px 12px', height: '100%', overflowY: 'auto', fontSize: 13, boxSizing: 'border-box' }}
    >
      <section data-testid="media-upload" style={{ ...section, display: 'flex', flexDirection: 'column', gap: 8 }}>
        <div style={heading}>{t('media.upload')}</div>
        <div
          data-testid="media-dropzone"
          role="button"
          tabIndex={0}
          title={t('media.dropzoneTitle')}
          style={dropStyle}
          onClick={() => fileInput.current?.click()}
          onKeyDown={onActivate(() => fileInput.current?.click())}
          onDragOver={(e: DragEvent) => {
            e.preventDefault();
            setDragOver(true);
          }}
          onDragLeave={() => setDragOver(false)}
          onDrop={(e: DragEvent) => {
            e.preventDefault();
            setDragOver(false);
            choose(e.dataTransfer.files[0]);
          }}
        >
          {file ? `${file.name} · ${formatFileSize(file.size)}` : t('media.dropzone', { max: MEDIA_UPLOAD_LIMIT_MB })}
        </div>
        <input
          ref={fileInput}
          data-testid="media-file-input"
          type="file"
          accept="audio/*,video/*"
          style={{ display: 'none' }}
          onChange={(e) => choose(e.target.files?.[0])}
        />
        <label style={dim(12)}>
          {t('media.titleLabel')}
          <input
            data-testid="media-title-input"
            style={{ ...field, display: 'block', width: '100%', boxSizing: 'border-box', marginTop: 4 }}
            placeholder={t('media.titlePlaceholder')}
            value={title}
            onChange={(e) => setTitle(e.target.value)}
          />
        </label>
        <div style={{ display: 'flex', gap: 8 }}>
          <label style={{ ...dim(12), flex: 1 }}>
            {t('media.langLabel')}
            <input
              data-testid="media-lang-input"
              style={{ ...field, display: 'block', width: '100%', boxSizing: 'border-box', marginTop: 4 }}
              placeholder={t('media.langPlaceholder')}
              value={lang}
              onChange={(e) => setLang(e.target.value)}
            />
          </label>
          <label style={{ ...dim(12), flex: 2 }}>
            {t('media.nodeLabel')}
            <select
              data-testid="media-node-select"
              title={t('media.nodeTitle')}
              style={{ ...field, display: 'block', width: '100%', boxSizing: 'border-box', marginTop: 4 }}
              value={selectValue}
              onChange={(e) => setNodeChoice({ touched: true, nodeId: e.target.value })}
            >
              <option value="">{t('media.noNode')}</option>
              {nodeOptions.map(({ node, depth }) => (
                <option key={node.id} value={node.id}>
                  {'— '.repeat(depth) + node.title}
                </option>
              ))}
            </select>
          </label>
        </div>
        <div style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
          <button type="button" data-testid="media-upload-btn" style={button} disabled={!file || uploading} onClick={() => void upload()}>
            {uploading ? t('media.uploading') : t('media.uploadBtn')}
          </button>
          {stats && (
            <span data-testid="media-queue-stats" title={t('media.queueTitle')} style={dim(11)}>
              {t('media.queueStats', { pending: stats.pending })}
              {stats.running ? ' · ' + t('media.queueRunning') : ''}
            </span>
          )}
        </div>
        {uploadError && (
          <div data-testid="media-error" style={{ color: 'var(--danger)', fontSize: 12 }}>
            {uploadError}
          </div>
        )}
      </section>

      <section data-testid="media-list-section" style={section}>
        <div style={{ display: 'flex', alignItems: 'center', gap: 6, marginBottom: 8 }}>
          <span style={heading}>{t('media.list')}</span>
          <span style={dim(11)}>{items.length}</span>
          <button type="button" data-testid="media-refresh" style={small(11, { marginLeft: 'auto' })} onClick={load}>
            {t('media.refresh')}
          </button>
        </div>
        <div style={{ display: 'flex', flexDirection: 'column', gap: 8 }}>
          {listError && (
            <div data-testid="media-list-error" style={{ color: 'var(--danger)', fontSize: 12 }}>
              {t('media.listNotLoaded', { message: listError })}{' '}
              <button type="button" data-testid="media-list-retry" style={small(11)} onClick={load}>
                {t('media.retry')}
              </button>
            </div>
          )}
          {!listError && items.length === 0 && <div style={dim(12)}>{t('media.empty')}</div>}
          {items.map((item) => {
            const look = mediaStatusStyles[item.status as keyof typeof mediaStatusStyles];
            const owner = nodeTitle(item.nodeId);
            return (
              <div
                key={item.id}
                data-testid="media-item"
                data-media-status={item.status}
                role="button"
                tabIndex={0}
                title={t('media.itemTitle')}
                onClick={() => openDetail(item.id)}
                onKeyDown={onActivate(() => openDetail(item.id))}
                style={{
                  border: `1px solid ${detail?.id === item.id ? 'var(--accent)' : 'var(--border-subtle)'}`,
                  borderRadius: 8,
                  padding: 8,
                  cursor: 'pointer',
                }}
              >
                <div style={{ fontWeight: 600, ...oneLine }}>{item.title || item.originalFilename}</div>
                <div style={dim(11)}>
                  {item.kind === 'video' ? 'video' : 'audio'} · {formatMediaDuration(item.durationSec)} · {formatFileSize(item.sizeBytes)}
                </div>
                <div style={{ display: 'flex', alignItems: 'center', gap: 6, marginTop: 4 }}>
                  <span data-testid="media-status" style={{ color: look?.color ?? 'var(--text-dim)', fontSize: 12 }}>
                    {look ? t(look.label) : item.status}
                  </span>
                  {owner !== undefined && <span style={dim(11)}>→ {owner}</span>}
                  <button
                    type="button"
                    data-testid="media-delete"
                    title={t('media.deleteTitle')}
                    style={small(11, { marginLeft: 'auto' })}
                    onClick={(e) => {
                      e.stopPropagation();
                      setConfirmDelete(item.id);
                    }}
                  >
                    {t('media.delete')}
                  </button>
                </div>
                {item.error && (
                  <div data-testid="media-item-error" style={{ color: 'var(--danger)', fontSize: 11, marginTop: 4 }}>
                    {item.error}
                  </div>
                )}
              </div>
            );
          })}
        </div>
      </section>

      {detailError && (
        <section data-testid="media-detail-error" style={{ ...section, color: 'var(--danger)' }}>
          {t('media.detailNotLoaded', { message: detailError })}{' '}
          <button type="button" style={small(11)} onClick={load}>
            {t('media.retry')}
          </button>
        </section>
      )}

      {detail && (
        <section data-testid="media-detail" style={{ ...section, display: 'flex', flexDirection: 'column', gap: 6 }}>
          <div style={{ display: 'flex', gap: 8, alignItems: 'baseline' }}>
            <strong style={oneLine}>{detail.title || detail.originalFilename}</strong>
            <span data-testid="media-detail-status" style={{ color: mediaStatusStyles[detail.status]?.color, fontSize: 12 }}>
              {mediaStatusStyles[detail.status] ? t(mediaStatusStyles[detail.status].label) : detail.status}
            </span>
          </div>
          <div style={dim(11)}>
            {detail.originalFilename} · {formatMediaDuration(detail.durationSec)} · {formatFileSize(detail.sizeBytes)}
            {detail.transcriptEngine ? ' · ' + detail.transcriptEngine : ''}
            {detail.transcriptLang ? ' · ' + t('media.transcriptLang', { lang: detail.transcriptLang }) : ''}
          </div>
          {detail.error && (
            <div data-testid="media-detail-error-text" style={errorLine}>
              {detail.error}
            </div>
          )}
          {detail.status === 'done' && (
            <>
              <div style={dim(11)}>
                {targetName !== null ? t('media.transcriptHintWithNode', { node: targetName }) : t('media.transcriptHintNoNode')}
              </div>
              <div
                data-testid="media-transcript"
                style={{ maxHeight: 200, overflowY: 'auto', userSelect: 'text', whiteSpace: 'pre-wrap', background: 'var(--bg-inset)', borderRadius: 6, padding: 8, fontSize: 12 }}
              >
                {detail.transcriptText?.trim() ? detail.transcriptText : t('media.noSpeech')}
              </div>
              <button
                type="button"
                data-testid="media-cite-selection-btn"
                style={button}
                title={citeTitle(t('media.citeSelectionTitle'))}
                disabled={!targetId || busy}
                onMouseDown={(e) => e.preventDefault()}
                onClick={citeSelection}
              >
                {t('media.citeSelection')}
              </button>
              {(detail.segments?.length ?? 0) > 0 && (
                <>
                  <div style={dim(11)}>{t('media.segments', { count: detail.segments?.length ?? 0 })}</div>
                  <div style={{ maxHeight: 240, overflowY: 'auto', display: 'flex', flexDirection: 'column', gap: 4 }}>
                    {(detail.segments ?? []).map((segment, i) => (
                      <div key={i} data-testid="media-segment" style={{ display: 'flex', gap: 6, alignItems: 'baseline' }}>
                        <span data-testid="media-segment-time" style={{ color: 'var(--gold)', fontSize: 11, fontFamily: 'monospace' }}>
                          [{formatDuration(segment.startMs)}–{formatDuration(segment.endMs)}]
                        </span>
                        <span data-testid="media-segment-text" style={{ flex: 1 }}>
                          {segment.text}
                        </span>
                        <button
                          type="button"
                          data-testid="media-segment-cite"
                          style={small(11)}
                          title={citeTitle(t('media.segmentCiteTitle', { node: targetNode?.title ?? translate('media.nodeFallback') }))}
                          disabled={!targetId || busy}
                          onClick={() => citeSegment(segment)}
                        >
                          {t('media.cite')}
                        </button>
                      </div>
                    ))}
                  </div>
                </>
              )}
            </>
          )}
          {active(detail.status) && <div style={dim(11)}>{t('media.pendingHint')}</div>}
        </section>
      )}

      {confirmDelete !== null && (
        <ConfirmDialog
          title={t('media.deleteDialogTitle')}
          message={t('media.deleteDialogMessage')}
          confirmLabel={t('media.deleteDialogConfirm')}
          testId="confirm-delete-media"
          onConfirm={() => {
            const id = confirmDelete;
            setConfirmDelete(null);
            void remove(id);
          }}
          onClose={() => setConfirmDelete(null)}
        />
      )}
    </div>
  );
}
