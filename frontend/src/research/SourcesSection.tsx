// The research panel's sources: the workspace's sources with their snapshots,
// citing passages or whole sources, deletion, pruning, archives, and the
// selected node's suggestions and citations.
import { useCallback, useEffect, useRef, useState, type ChangeEvent } from 'react';
import { formatApiError, hasErrorCode, type ErrorLike } from '../core/errors';
import { translate, useT } from '../core/i18n';
import { ExternalLink } from '../core/links';
import type { NodeCitation, SourceListItem, SourceSuggestion } from '../core/records';
import { useMapStore } from '../plan/store';
import {
  MAX_QUOTE_LENGTH,
  MIN_QUOTE_LENGTH,
  ResearchApiError,
  isQuotable,
  paragraphLocator,
  researchApi,
  snapshotParagraphs,
  type PrunePreview,
  type SourceArchive,
} from './api';
import { box, chip, dangerButton, dim, field, heading, oneLine, okButton, section, small } from './looks';
import type { SharedResearch } from './ResearchPanel';

const errorText = (err: unknown) => formatApiError(err as ErrorLike);
/** How often the suggestions are asked again while the engine embeds the sources. */
const SUGGEST_INDEXING_POLL_MS = 700;
const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

interface Deletion {
  sourceId: string;
  citations: number;
  nodes: number;
  force: boolean;
}

interface ImportPreview {
  fileName: string;
  sources: number;
  citations: number;
  data: SourceArchive;
}

export function SourcesSection({ shared }: { shared: SharedResearch }) {
  const t = useT();
  const map = useMapStore((s) => s.map);
  const selected = useMapStore((s) => s.selectedIds[s.selectedIds.length - 1] ?? null);
  const { busy, setBusy, setError, cited, addCited, reloadCount, raiseReload, sourcesReload } = shared;

  const [sources, setSources] = useState<SourceListItem[]>([]);
  const [listError, setListError] = useState<string | null>(null);
  const [nodeCitations, setNodeCitations] = useState<NodeCitation[]>([]);
  const [suggestions, setSuggestions] = useState<SourceSuggestion[]>([]);
  const [suggestError, setSuggestError] = useState<string | null>(null);
  const [suggestIndexing, setSuggestIndexing] = useState<{ done: number; total: number } | null>(null);
  const [openId, setOpenId] = useState<string | null>(null);
  const [snapshotText, setSnapshotText] = useState<string | null>(null);
  const [snapshotError, setSnapshotError] = useState<string | null>(null);
  const [deletion, setDeletion] = useState<Deletion | null>(null);
  const [pruneOpen, setPruneOpen] = useState(false);
  const [daysText, setDaysText] = useState('30');
  const [preview, setPreview] = useState<PrunePreview | null>(null);
  const [pruning, setPruning] = useState(false);
  const [pruneError, setPruneError] = useState<string | null>(null);
  const [importPreview, setImportPreview] = useState<ImportPreview | null>(null);
  const [importing, setImporting] = useState(false);
  const [archiveError, setArchiveError] = useState<string | null>(null);
  const [exporting, setExporting] = useState(false);
  const fileInput = useRef<HTMLInputElement>(null);
  // Answers to an earlier request than the latest are dropped, so that the
  // lists of a node selected before never show under the current one.
  const listSeq = useRef(0);
  const nodeSeq = useRef(0);
  const snapshotSeq = useRef(0);
  // The node whose lists are shown: another node's lists are never shown under it.
  const listedNode = useRef<string | null>(null);

  const mapId = map?.id ?? null;
  const loadSources = useCallback(() => {
    if (!mapId) return;
    const seq = ++listSeq.current;
    researchApi.listSources(mapId).then(
      (answer) => {
        if (seq !== listSeq.current) return;
        setSources(answer.sources);
        setListError(null);
      },
      (err: unknown) => seq === listSeq.current && setListError(errorText(err)),
    );
  }, [mapId]);

  useEffect(loadSources, [loadSources, map, sourcesReload]);

  useEffect(() => {
    const seq = ++nodeSeq.current;
    if (selected !== listedNode.current) {
      listedNode.current = selected;
      setNodeCitations([]);
      setSuggestions([]);
      setSuggestError(null);
      setSuggestIndexing(null);
    }
    if (selected === null) return;
    researchApi.citations(selected).then(
      (answer) => {
        if (seq !== nodeSeq.current) return;
        setNodeCitations(answer.citations);
        setListError(null);
      },
      (err: unknown) => seq === nodeSeq.current && setListError(errorText(err)),
    );
    // While the engine embeds many sources it says how far it has come instead:
    // asked again until it is done.
    let again: ReturnType<typeof setTimeout> | undefined;
    let live = true;
    const loadSuggestions = () =>
      researchApi.suggest(selected).then(
        (answer) => {
          if (seq !== nodeSeq.current) return;
          setSuggestions(answer.sources);
          setSuggestError(null);
          setSuggestIndexing(answer.indexing ?? null);
          if (answer.indexing && live) again = setTimeout(loadSuggestions, SUGGEST_INDEXING_POLL_MS);
        },
        (err: unknown) => {
          if (seq !== nodeSeq.current) return;
          setSuggestError(errorText(err));
          setSuggestIndexing(null);
        },
      );
    void loadSuggestions();
    return () => {
      live = false;
      clearTimeout(again);
    };
  }, [selected, cited, reloadCount]);

  const closeSnapshot = () => {
    snapshotSeq.current++;
    setOpenId(null);
    setSnapshotText(null);
    setSnapshotError(null);
  };

  const toggleSnapshot = (id: string) => {
    if (openId === id) {
      closeSnapshot();
      return;
    }
    const seq = ++snapshotSeq.current;
    setOpenId(id);
    setSnapshotText(null);
    setSnapshotError(null);
    if (!mapId) return;
    researchApi.snapshot(id, mapId).then(
      (answer) => seq === snapshotSeq.current && setSnapshotText(answer.snapshotText),
      (err: unknown) => seq === snapshotSeq.current && setSnapshotError(err instanceof Error ? err.message : errorText(err)),
    );
  };

  const cite = async (sourceId: string, quote: string, locator: string | null, notice: () => string) => {
    if (selected === null) return;
    setBusy(true);
    setError(null);
    try {
      await researchApi.cite({ nodeId: selected, sourceId, quote: quote.slice(0, MAX_QUOTE_LENGTH), locator });
      addCited(sourceId);
      // A source cited before changes nothing in `cited`: the node's lists are asked again all the same.
      raiseReload();
      useMapStore.getState().notify(notice());
    } catch (err) {
      setError(translate('research.citationNotCreated', { message: err instanceof Error ? err.message : errorText(err) }));
    } finally {
      setBusy(false);
    }
  };

  const citeSelection = (sourceId: string) => {
    const quote = (window.getSelection()?.toString() ?? '').trim();
    if (selected === null || !isQuotable(quote) || snapshotText === null) return;
    const locator = paragraphLocator(snapshotText, quote);
    void cite(sourceId, quote, locator, () => translate('research.passageCited', { locator }));
  };

  const citeWhole = (source: { id: string; title: string; url: string }) =>
    void cite(source.id, translate('research.citationQuote', { title: source.title || source.url }), source.url, () => translate('research.citationAdded'));

  const sendDeletion = async (sourceId: string, force: boolean) => {
    if (!mapId) return;
    setBusy(true);
    setError(null);
    try {
      const { cascadedCitations } = await researchApi.remove(sourceId, mapId, force);
      setDeletion(null);
      if (openId === sourceId) closeSnapshot();
      useMapStore
        .getState()
        .notify(cascadedCitations > 0 ? translate('research.deletedCascade', { count: cascadedCitations }) : translate('research.deleted'));
      loadSources();
      raiseReload();
    } catch (err) {
      if (err instanceof ResearchApiError && hasErrorCode(err, 'SOURCE_HAS_CITATIONS')) {
        setDeletion({ sourceId, citations: err.citations ?? 0, nodes: err.nodes ?? 0, force: true });
      } else {
        setError(translate('research.deleteNotDone', { message: errorText(err) }));
      }
    } finally {
      setBusy(false);
    }
  };

  const startDeletion = (source: SourceListItem) => {
    if ((source.citationCount ?? 0) > 0) void sendDeletion(source.id, false);
    else setDeletion({ sourceId: source.id, citations: 0, nodes: 0, force: false });
  };

  const runPreview = async () => {
    if (!mapId) return;
    setPruning(true);
    setPruneError(null);
    try {
      setPreview(await researchApi.prunePreview(mapId, parseInt(daysText, 10)));
    } catch (err) {
      setPreview(null);
      setPruneError(errorText(err));
    } finally {
      setPruning(false);
    }
  };

  const runPrune = async () => {
    if (!mapId || !preview) return;
    setPruning(true);
    setPruneError(null);
    try {
      const { pruned } = await researchApi.prune(mapId, preview.days);
      setPruneOpen(false);
      setPreview(null);
      useMapStore.getState().notify(pruned > 0 ? translate('research.pruned', { count: pruned }) : translate('research.pruneNothing'));
      loadSources();
      raiseReload();
    } catch (err) {
      setPruneError(errorText(err));
    } finally {
      setPruning(false);
    }
  };

  const runExport = async () => {
    if (!mapId) return;
    setExporting(true);
    setArchiveError(null);
    try {
      const name = await researchApi.downloadArchive(mapId);
      useMapStore.getState().notify(translate('research.exported', { name }));
    } catch (err) {
      setArchiveError(errorText(err));
    } finally {
      setExporting(false);
    }
  };

  const chooseFile = async (e: ChangeEvent<HTMLInputElement>) => {
    const file = e.target.files?.[0];
    e.target.value = '';
    setArchiveError(null);
    if (!file) return;
    let data: unknown;
    try {
      data = JSON.parse(await file.text());
    } catch {
      data = null;
    }
    if (!isObject(data) || !Array.isArray(data.sources)) {
      setImportPreview(null);
      setArchiveError(translate('research.importBadFile'));
      return;
    }
    setImportPreview({
      fileName: file.name,
      sources: data.sources.length,
      citations: Array.isArray(data.citations) ? data.citations.length : 0,
      data: data as SourceArchive,
    });
  };

  const runImport = async () => {
    if (!mapId || !importPreview) return;
    setImporting(true);
    setArchiveError(null);
    try {
      const answer = await researchApi.importArchive(mapId, importPreview.data);
      setImportPreview(null);
      useMapStore
        .getState()
        .notify(
          answer.citationsUnlinked > 0
            ? translate('research.importedUnlinked', { linked: answer.citationsLinked, unlinked: answer.citationsUnlinked })
            : translate('research.imported', { linked: answer.citationsLinked }),
        );
      loadSources();
      raiseReload();
    } catch (err) {
      setArchiveError(translate('research.importNotDone', { message: errorText(err) }));
    } finally {
      setImporting(false);
    }
  };

  const frame = box('var(--border-strong)', 'var(--bg-surface)');
  const rowTop = { borderTop: '1px solid var(--border-deep)', padding: '6px 0', fontSize: 12 } as const;

  return (
    <div data-testid="research-sources" style={section}>
      <div style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
        <span style={heading}>{t('research.sources')}</span>
        <span style={dim(11)}>{sources.length}</span>
        <button
          type="button"
          data-testid="research-prune-btn"
          title={t('research.pruneBtnTitle')}
          style={small(11, { marginLeft: 'auto' })}
          onClick={() => {
            setPruneOpen(true);
            setPreview(null);
            setPruneError(null);
          }}
        >
          {t('research.pruneBtn')}
        </button>
        <button type="button" data-testid="research-export-btn" title={t('research.exportBtnTitle')} style={small(11)} disabled={exporting} onClick={() => void runExport()}>
          {t('research.exportBtn')}
        </button>
        <button type="button" data-testid="research-import-btn" title={t('research.importBtnTitle')} style={small(11)} onClick={() => fileInput.current?.click()}>
          {t('research.importBtn')}
        </button>
        <input ref={fileInput} data-testid="research-import-input" type="file" accept="application/json,.json" hidden onChange={(e) => void chooseFile(e)} />
        <button type="button" data-testid="research-refresh-sources" style={small(11)} onClick={loadSources}>
          {t('research.refresh')}
        </button>
      </div>

      {importPreview && (
        <div data-testid="research-import-box" style={frame}>
          <div style={{ fontWeight: 600, color: 'var(--text-primary)' }}>{t('research.importBoxTitle')}</div>
          <div data-testid="research-import-count" style={{ fontSize: 12, color: 'var(--text-secondary)' }}>
            {t('research.importBoxText', { name: importPreview.fileName, sources: importPreview.sources, citations: importPreview.citations })}
          </div>
          <div style={{ display: 'flex', gap: 8, marginTop: 8 }}>
            <button type="button" data-testid="research-import-confirm-btn" style={okButton(12)} disabled={importing} onClick={() => void runImport()}>
              {t(importing ? 'research.prunePreviewing' : 'research.importConfirmBtn')}
            </button>
            <button
              type="button"
              data-testid="research-import-cancel-btn"
              style={small(12)}
              onClick={() => {
                setImportPreview(null);
                setArchiveError(null);
              }}
            >
              {t('research.cancel')}
            </button>
          </div>
        </div>
      )}
      {archiveError && (
        <div data-testid="research-import-error" role="alert" style={{ marginTop: 8, color: 'var(--danger)', fontSize: 12 }}>
          {archiveError}
        </div>
      )}

      {pruneOpen && (
        <div data-testid="research-prune-box" style={frame}>
          <div style={{ fontWeight: 600 }}>{t('research.pruneTitle')}</div>
          <div style={dim(11)}>{t('research.pruneHint')}</div>
          <div style={{ display: 'flex', alignItems: 'center', gap: 8, marginTop: 6 }}>
            <label style={{ fontSize: 12 }}>
              {t('research.pruneDaysLabel')}{' '}
              <input data-testid="research-prune-days" type="number" min={1} max={3650} style={{ ...field, width: 80 }} value={daysText} onChange={(e) => setDaysText(e.target.value)} />
            </label>
            <button type="button" data-testid="research-prune-preview-btn" style={small(12)} disabled={pruning} onClick={() => void runPreview()}>
              {t(pruning && !preview ? 'research.prunePreviewing' : 'research.prunePreviewBtn')}
            </button>
            <button
              type="button"
              data-testid="research-prune-close-btn"
              style={small(12, { marginLeft: 'auto' })}
              onClick={() => {
                setPruneOpen(false);
                setPreview(null);
                setPruneError(null);
              }}
            >
              {t('research.cancel')}
            </button>
          </div>
          {pruneError ? (
            <div data-testid="research-prune-error" role="alert" style={{ color: 'var(--danger)', fontSize: 12, marginTop: 6 }}>
              {t('research.pruneNotDone', { message: pruneError })}
            </div>
          ) : (
            preview && (
              <div data-testid="research-prune-preview" style={{ marginTop: 6 }}>
                {preview.candidates === 0 ? (
                  <div style={dim(12)}>{t('research.prunePreviewEmpty', { days: preview.days })}</div>
                ) : (
                  <>
                    <div data-testid="research-prune-count" style={{ color: 'var(--amber-soft)', fontSize: 12 }}>
                      {t('research.prunePreviewResult', { count: preview.candidates })}
                    </div>
                    {preview.sample.map((s) => (
                      <div key={s.id} data-testid="research-prune-sample-row" style={{ ...oneLine, fontSize: 12 }}>
                        {s.title || s.url}
                      </div>
                    ))}
                    {preview.sample.length < preview.candidates && (
                      <div style={dim(12)}>{t('research.pruneMoreOthers', { count: preview.candidates - preview.sample.length })}</div>
                    )}
                    <button type="button" data-testid="research-prune-confirm-btn" style={{ ...dangerButton(), marginTop: 6 }} disabled={pruning} onClick={() => void runPrune()}>
                      {t(pruning ? 'research.prunePreviewing' : 'research.pruneConfirmBtn')}
                    </button>
                  </>
                )}
              </div>
            )
          )}
        </div>
      )}

      <div style={{ marginTop: 8, display: 'flex', flexDirection: 'column', gap: 8 }}>
        {listError && (
          <div data-testid="research-list-error" role="alert" style={{ color: 'var(--danger)', fontSize: 12 }}>
            {t('research.listNotLoaded', { message: listError })}{' '}
            <button type="button" data-testid="research-list-retry" style={small(11)} onClick={loadSources}>
              {t('research.retry')}
            </button>
          </div>
        )}
        {!listError && sources.length === 0 && <div style={dim(12)}>{t('research.noSources')}</div>}
        {sources.map((s) => {
          const count = s.citationCount ?? 0;
          const open = openId === s.id;
          return (
            <div key={s.id} data-testid="research-source-row" style={{ border: '1px solid var(--border-subtle)', borderRadius: 8, padding: 8 }}>
              <div style={{ fontWeight: 600, color: 'var(--text-primary)' }}>{s.title || s.url}</div>
              <div style={{ ...dim(11), wordBreak: 'break-all' }}>{s.url}</div>
              <div style={{ fontSize: 11, color: s.hasSnapshot ? 'var(--accent)' : 'var(--text-dim)' }}>
                {s.hasSnapshot ? t('research.snapshot', { extractor: s.extractor ?? '?' }) : t('research.noSnapshot')}
              </div>
              <div style={{ display: 'flex', flexWrap: 'wrap', alignItems: 'center', gap: 8, marginTop: 6 }}>
                <span
                  data-testid="research-source-citations"
                  title={t('research.sourceCitationsTitle')}
                  style={{ fontSize: 11, whiteSpace: 'nowrap', color: count > 0 ? 'var(--amber-soft)' : 'var(--text-dim)' }}
                >
                  {t('research.sourceCitations', { count })}
                </span>
                <button
                  type="button"
                  data-testid="research-cite-btn"
                  style={small(12)}
                  disabled={selected === null || busy}
                  title={t(selected === null ? 'research.selectNodeFirst' : 'research.citeTitle')}
                  onClick={() => citeWhole(s)}
                >
                  {t('research.citeOnNode')}
                </button>
                {s.hasSnapshot && (
                  <button type="button" data-testid="research-snapshot-toggle" style={small(12)} title={t('research.snapshotToggleTitle')} onClick={() => toggleSnapshot(s.id)}>
                    {t(open ? 'research.closeText' : 'research.showText')}
                  </button>
                )}
                {cited.has(s.id) && (
                  <span data-testid="research-cite-chip" style={chip}>
                    {t('research.citationChip')}
                  </span>
                )}
                <button
                  type="button"
                  data-testid="research-delete-btn"
                  style={small(12, { marginLeft: 'auto', color: 'var(--danger-soft)', border: '1px solid var(--danger-border-deep)' })}
                  disabled={busy}
                  title={t('research.deleteTitle')}
                  onClick={() => startDeletion(s)}
                >
                  {t('research.delete')}
                </button>
              </div>
              {deletion?.sourceId === s.id && (
                <div data-testid="research-delete-confirm" style={box('var(--gold-border)', 'var(--search-hit-bg)')}>
                  <div data-testid="research-delete-confirm-text" style={{ color: 'var(--amber-soft)' }}>
                    {deletion.citations > 0
                      ? t('research.deleteWarnCitations', { count: deletion.citations, citations: deletion.citations, nodes: deletion.nodes })
                      : t('research.deleteAsk')}
                  </div>
                  <div style={{ display: 'flex', gap: 8, marginTop: 8 }}>
                    <button
                      type="button"
                      data-testid="research-delete-confirm-btn"
                      style={dangerButton()}
                      disabled={busy}
                      onClick={() => void sendDeletion(s.id, deletion.force)}
                    >
                      {t(deletion.force ? 'research.deleteForce' : 'research.deleteConfirm')}
                    </button>
                    <button type="button" data-testid="research-delete-cancel-btn" style={small(12)} onClick={() => setDeletion(null)}>
                      {t('research.cancel')}
                    </button>
                  </div>
                </div>
              )}
              {open && (
                <div data-testid="research-snapshot" style={{ marginTop: 8, borderTop: '1px solid var(--border-deep)', paddingTop: 8 }}>
                  {snapshotError ? (
                    <div style={{ color: 'var(--danger)', fontSize: 12 }}>{t('research.snapshotNotLoaded', { message: snapshotError })}</div>
                  ) : snapshotText === null ? (
                    <div style={{ color: 'var(--text-dim)' }}>{t('research.loading')}</div>
                  ) : (
                    <>
                      <div style={dim(11)}>{t('research.selectPassageHint', { min: MIN_QUOTE_LENGTH, max: MAX_QUOTE_LENGTH })}</div>
                      <div
                        data-testid="research-snapshot-text"
                        style={{
                          maxHeight: 240,
                          overflowY: 'auto',
                          background: 'var(--bg-inset)',
                          border: '1px solid var(--border-strong)',
                          borderRadius: 6,
                          padding: 8,
                          fontSize: 12,
                          color: 'var(--text-secondary)',
                          userSelect: 'text',
                        }}
                      >
                        {snapshotParagraphs(snapshotText).map((p, i) => (
                          <div key={i} data-testid="snapshot-para" style={{ marginBottom: 6 }}>
                            {p}
                          </div>
                        ))}
                      </div>
                      <button
                        type="button"
                        data-testid="research-cite-selection-btn"
                        style={small(12, { marginTop: 6 })}
                        disabled={selected === null || busy}
                        title={t(selected === null ? 'research.selectNodeFirst' : 'research.citeSelectionTitle')}
                        // Keep the page's selection: a click would otherwise clear it first.
                        onMouseDown={(e) => e.preventDefault()}
                        onClick={() => citeSelection(s.id)}
                      >
                        {t('research.citeSelection')}
                      </button>
                    </>
                  )}
                </div>
              )}
            </div>
          );
        })}
      </div>

      {selected !== null && (
        <div data-testid="research-suggest" style={{ marginTop: 10 }}>
          <div style={dim(11)}>{t('research.suggestTitle', { count: suggestions.length })}</div>
          {suggestError && (
            <div data-testid="research-suggest-error" style={{ color: 'var(--danger)', fontSize: 12 }}>
              {t('research.suggestUnavailable', { message: suggestError })}
            </div>
          )}
          {suggestIndexing && !suggestError && (
            <div data-testid="research-suggest-indexing" role="status" style={{ ...dim(11), display: 'flex', alignItems: 'center', gap: 6 }}>
              <progress value={suggestIndexing.done} max={Math.max(1, suggestIndexing.total)} style={{ width: 60, flexShrink: 0 }} />
              {t('research.suggestIndexing', { done: suggestIndexing.done, total: suggestIndexing.total })}
            </div>
          )}
          {!suggestError && !suggestIndexing && suggestions.length === 0 && <div style={dim(12)}>{t('research.suggestEmpty')}</div>}
          {suggestions.map((s) => (
            <div key={s.id} data-testid="research-suggest-row" style={rowTop}>
              <div style={{ ...oneLine, color: 'var(--text-secondary)' }}>{s.title || s.url}</div>
              <div style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
                <span style={dim(11)}>{t('research.affinity', { score: s.score.toFixed(3) })}</span>
                {s.citedOnNode ? (
                  <span data-testid="research-suggest-cited" style={chip}>
                    {t('research.alreadyCited')}
                  </span>
                ) : (
                  <button type="button" data-testid="research-suggest-cite-btn" style={small(11)} disabled={busy} onClick={() => citeWhole(s)}>
                    {t('research.citeOnNodeShort')}
                  </button>
                )}
              </div>
            </div>
          ))}
        </div>
      )}

      {selected !== null && (
        <div data-testid="research-citations" style={{ marginTop: 10 }}>
          <div style={dim(11)}>{t('research.citationsTitle', { count: nodeCitations.length })}</div>
          {nodeCitations.map((c) => (
            <div key={c.id} data-testid="research-citation-row" style={rowTop}>
              <span style={{ color: 'var(--text-secondary)' }}>{c.quote}</span>{' '}
              <span style={{ fontSize: 11, wordBreak: 'break-all', color: 'var(--accent)' }}>
                <ExternalLink href={c.sourceUrl}>{c.sourceTitle || c.sourceUrl}</ExternalLink>
              </span>
              {c.locator ? <span style={dim(11)}>{' — ' + c.locator}</span> : null}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
