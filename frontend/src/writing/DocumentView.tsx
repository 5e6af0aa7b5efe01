import { createElement, memo, startTransition, useEffect, useMemo, useRef, useState, type CSSProperties, type DragEvent } from 'react';
import { onBeforeClose } from '../core/closing';
import { formatApiError } from '../core/errors';
import { ExternalLink } from '../core/links';
import { translate, useT } from '../core/i18n';
import type { NodeRecord } from '../core/records';
import { buildDocument } from '../../../resources/sidecar/src/shared/document-rules.mjs';
import { nodeMarkdown, nodeNotes, nodeSize } from '../plan/geometry';
import { useMapStore } from '../plan/store';
import { exportApi, type ExportFormat, type MapCitation } from './exportApi';
import { EAGER_SECTIONS, SectionMarkdown } from './SectionMarkdown';

const FORMATS: readonly ExportFormat[] = ['md', 'json', 'pdf'];
const formatLabel = (f: ExportFormat) => (f === 'md' ? 'Markdown' : f.toUpperCase());
const ANCESTOR_STEPS = 10_000;
/** No section is lower than this (pixels): a heading row and one line of text. */
const MIN_SECTION_HEIGHT = 48;
/** Sections put in the page at once when the view opens: enough to fill the window. */
const firstSections = () => Math.ceil((window.innerHeight || 800) / MIN_SECTION_HEIGHT) + 2;
/** The rest follow, this many a frame, drawn in slices between frames and input. */
const SECTIONS_PER_FRAME = 250;
/** Sections out of view are neither laid out nor painted until they come near it. */
const SECTION_STYLE: CSSProperties = { marginBottom: 18, contentVisibility: 'auto', containIntrinsicSize: 'auto 140px' };

/** True when `targetId` may receive `draggedId` as a child: not itself, and `draggedId` is none of its ancestors. */
export function mayReceive(nodes: ReadonlyMap<string, NodeRecord>, targetId: string, draggedId: string): boolean {
  if (targetId === draggedId) return false;
  let at = nodes.get(targetId)?.parentId ?? null;
  for (let i = 0; at !== null && i < ANCESTOR_STEPS; i++) {
    if (at === draggedId) return false;
    at = nodes.get(at)?.parentId ?? null;
  }
  return true;
}

/** Where a section dropped on `target`'s body goes: to the right of it, below its last child. */
export function childPosition(nodes: ReadonlyMap<string, NodeRecord>, target: NodeRecord, dragged: NodeRecord): { x: number; y: number } {
  const wT = nodeSize(target.type, target.title).w;
  const wD = nodeSize(dragged.type, dragged.title).w;
  let y = target.positionY;
  let hasChild = false;
  for (const n of nodes.values()) {
    if (n.parentId !== target.id) continue;
    y = hasChild ? Math.max(y, n.positionY) : n.positionY;
    hasChild = true;
  }
  return { x: Math.round(target.positionX + wT / 2 + wD / 2 + 60), y: Math.round(hasChild ? y + 110 : y) };
}

interface Editor {
  id: string;
  text: string;
}

/** The open map as one document, with inline editing, drag to reorder and re-parent, and exports. */
export function DocumentView() {
  const t = useT();
  const map = useMapStore((s) => s.map);
  const nodes = useMapStore((s) => s.nodes);
  const focusId = useMapStore((s) => s.docFocusNodeId);
  const [citations, setCitations] = useState<MapCitation[]>([]);
  const [citationsError, setCitationsError] = useState<string | null>(null);
  const [exporting, setExporting] = useState<ExportFormat | null>(null);
  const [editor, setEditor] = useState<Editor | null>(null);
  // Texts whose save the engine refused, by node: the editor reopens with them.
  const [failed, setFailed] = useState<ReadonlyMap<string, string>>(new Map());
  const dragged = useRef<string | null>(null);
  const [titleMark, setTitleMark] = useState<{ id: string; place: 'before' | 'after' } | null>(null);
  const [bodyMark, setBodyMark] = useState<string | null>(null);
  const column = useRef<HTMLDivElement>(null);
  const actions = useRef<SectionActions>(null!);
  const stableActions = useMemo(() => stableProxy(actions), []);
  // Closing the window saves the text of an open section editor first.
  const closeSave = useRef<() => Promise<boolean>>(async () => true);
  useEffect(() => onBeforeClose(() => closeSave.current()), []);

  useEffect(() => {
    setCitations([]);
    setCitationsError(null);
    if (!map) return;
    let live = true;
    exportApi.mapCitations(map.id).then(
      (answer) => live && setCitations(answer.citations),
      (err: unknown) => live && setCitationsError(formatApiError(err as Error)),
    );
    return () => {
      live = false;
    };
  }, [map]);

  const doc = useMemo(() => buildDocument([...nodes.values()], map?.rootNodeId ?? null, citations), [nodes, map, citations]);

  // A long document is put in the page a part at a time: the first screen at
  // once, the rest once it has been painted, a part a frame, as updates that
  // give way to painting and input, so the view opens without waiting for
  // every section and stays responsive while the rest arrive.
  const [drawnCount, setDrawnCount] = useState(firstSections);
  const total = doc.sections.length;
  useEffect(() => {
    if (drawnCount >= total) return;
    const frame = requestAnimationFrame(() => startTransition(() => setDrawnCount((n) => n + SECTIONS_PER_FRAME)));
    return () => cancelAnimationFrame(frame);
  }, [drawnCount, total]);
  // A section asked for (outline, "see in document") is put in the page first.
  const [scrollTarget, setScrollTarget] = useState<string | null>(null);
  const reveal = (id: string) => {
    const index = doc.sections.findIndex((sec) => sec.node.id === id);
    if (index < 0) return;
    if (index >= drawnCount) setDrawnCount(index + 1);
    setScrollTarget(id);
  };

  useEffect(() => {
    if (focusId === null) return;
    reveal(focusId);
    useMapStore.getState().consumeDocFocus();
    // `reveal` reads the current document and count.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [focusId, doc]);

  useEffect(() => {
    if (scrollTarget === null) return;
    const el = document.getElementById(`doc-node-${scrollTarget}`);
    if (!el) return;
    el.scrollIntoView?.({ behavior: 'smooth', block: 'start' });
    setScrollTarget(null);
  }, [scrollTarget, drawnCount]);

  if (!map) return null;
  const st = () => useMapStore.getState();

  const openEditor = (id: string) => {
    const node = st().nodes.get(id);
    if (!node) return;
    setEditor({ id, text: failed.get(id) ?? nodeMarkdown(node.contentJson) });
  };

  /** Ends the inline editor, saving a change; false when the engine refused it (the editor opens again with the text). */
  const closeEditor = async (): Promise<boolean> => {
    const open = editor;
    if (!open) return true;
    setEditor(null);
    const node = st().nodes.get(open.id);
    if (!node || open.text === nodeMarkdown(node.contentJson)) {
      setFailed((m) => without(m, open.id));
      return true;
    }
    const ok = await st().saveNodeContent(open.id, open.text, nodeNotes(node.contentJson));
    setFailed((m) => (ok ? without(m, open.id) : new Map(m).set(open.id, open.text)));
    if (!ok) setEditor((current) => current ?? open);
    return ok;
  };
  closeSave.current = closeEditor;

  const runExport = async (format: ExportFormat) => {
    setExporting(format);
    try {
      // The engine reads the order from stored positions: send any waiting ones first.
      await useMapStore.flushPositions();
      await exportApi.downloadExport(map.id, format, map.title);
      st().notify(translate('writing.exportDone', { format: formatLabel(format) }));
    } catch (err) {
      st().notify(formatApiError(err as Error), 'error');
    } finally {
      setExporting(null);
    }
  };

  const draggedId = (e: DragEvent) => dragged.current ?? (e.dataTransfer?.getData('text/plain') || null);
  const endDrag = () => {
    dragged.current = null;
    setTitleMark(null);
    setBodyMark(null);
  };

  const scrollTo = reveal;

  // The sections' handlers, read at the time of the event: each section is
  // drawn again only when what it shows changes.
  actions.current = {
    openEditor,
    closeEditor: () => void closeEditor(),
    setEditorText: (id, text) => setEditor({ id, text }),
    startDrag: (e, node) => {
      if (node.type === 'root') {
        e.preventDefault();
        return;
      }
      dragged.current = node.id;
      e.dataTransfer.effectAllowed = 'move';
      e.dataTransfer.setData('text/plain', node.id);
    },
    endDrag,
    titleDragOver: (e, node) => {
      const id = dragged.current;
      const d = id === null ? undefined : st().nodes.get(id);
      if (!d || id === node.id || d.parentId !== node.parentId) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = 'move';
      const rect = e.currentTarget.getBoundingClientRect();
      setTitleMark({ id: node.id, place: e.clientY < rect.top + rect.height / 2 ? 'before' : 'after' });
    },
    titleDragLeave: (id) => setTitleMark((m) => (m?.id === id ? null : m)),
    titleDrop: (e, node) => {
      e.preventDefault();
      const id = draggedId(e);
      const place = titleMark?.id === node.id ? titleMark.place : null;
      endDrag();
      if (id !== null && place !== null) st().reorderSection(id, node.id, place);
    },
    bodyDragOver: (e, node) => {
      const id = dragged.current;
      if (id === null || !mayReceive(st().nodes, node.id, id)) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = 'move';
      setBodyMark(node.id);
    },
    bodyDragLeave: (id) => setBodyMark((m) => (m === id ? null : m)),
    bodyDrop: (e, node) => {
      e.preventDefault();
      const id = draggedId(e);
      endDrag();
      const nodes = st().nodes;
      const d = id === null ? undefined : nodes.get(id);
      const target = nodes.get(node.id);
      if (!d || !target || !mayReceive(nodes, target.id, d.id)) return;
      const { x, y } = childPosition(nodes, target, d);
      void st().moveNode(d.id, target.id, { positionX: x, positionY: y });
    },
    askAi: (node) => {
      st().select(node.id);
      st().openAssistant({ question: translate('writing.sectionQuestion', { title: node.title }), note: translate('writing.sectionNote') });
    },
  };

  return (
    <div data-testid="document-view" style={{ display: 'flex', flex: 1, minHeight: 0 }}>
      <aside style={{ width: 260, flexShrink: 0, borderRight: '1px solid var(--border-subtle)', overflowY: 'auto', padding: '10px 8px' }}>
        <div style={{ fontSize: 11, letterSpacing: 1, color: 'var(--text-dim)', textTransform: 'uppercase', padding: '0 6px 8px' }}>{t('writing.outlineHeader')}</div>
        <div data-testid="doc-outline">
          {doc.sections.length === 0 && <div style={{ fontSize: 12, color: 'var(--text-dim)' }}>{t('writing.emptyMap')}</div>}
          {doc.sections.slice(0, drawnCount).map(({ node, depth }) => (
            <a
              key={node.id}
              data-testid="doc-outline-item"
              href={`#doc-node-${node.id}`}
              onClick={(e) => {
                e.preventDefault();
                scrollTo(node.id);
              }}
              style={{
                display: 'block',
                fontSize: 12,
                color: 'var(--text-secondary)',
                textDecoration: 'none',
                borderRadius: 4,
                padding: '4px 6px',
                paddingLeft: 6 + 14 * depth,
                whiteSpace: 'nowrap',
                overflow: 'hidden',
                textOverflow: 'ellipsis',
              }}
            >
              {node.title}
            </a>
          ))}
        </div>
      </aside>
      <div ref={column} style={{ flex: 1, minWidth: 0, overflowY: 'auto', padding: '18px 28px 60px' }}>
        <div
          aria-busy={exporting !== null}
          style={{ display: 'flex', justifyContent: 'center', alignItems: 'center', gap: 10, marginBottom: 14, flexWrap: 'wrap', cursor: exporting !== null ? 'progress' : undefined }}
        >
          <button
            type="button"
            data-testid="doc-draft-btn"
            title={t('writing.draftBtnTitle')}
            onClick={() => st().openAssistant({ question: t('writing.draftQuestion'), note: t('writing.draftNote'), draft: true })}
          >
            {t('writing.draftBtn')}
          </button>
          {FORMATS.map((f) => (
            <button key={f} type="button" data-testid={`download-${f}-btn`} disabled={exporting !== null} aria-busy={exporting === f} onClick={() => void runExport(f)}>
              {exporting === f ? t('writing.exporting') : t('writing.downloadBtn', { format: formatLabel(f) })}
            </button>
          ))}
          <span style={{ fontSize: 12, color: 'var(--text-dim)' }}>
            {t('writing.nodeCount', { count: doc.sections.length })} · {t('writing.citationCount', { count: doc.footnotes.length })}
          </span>
          {citationsError !== null && (
            <span data-testid="doc-citations-error" style={{ fontSize: 12, color: 'var(--error)' }}>
              {t('writing.citationsError', { error: citationsError })}
            </span>
          )}
        </div>
        <h1 data-testid="doc-title" style={{ fontSize: 24, margin: '0 0 4px', color: 'var(--text-primary)' }}>
          {map.title}
        </h1>
        <div data-testid="doc-subtitle" style={{ fontSize: 12, color: 'var(--text-dim)', marginBottom: 20 }}>
          {t('writing.subtitle')}
        </div>
        {doc.sections.slice(0, drawnCount).map(({ node, level, markdown, notes, footnotes }, index) => (
          <DocSection
            key={node.id}
            node={node}
            level={level}
            markdown={markdown}
            notes={notes}
            footnotes={footnotes}
            eager={index < EAGER_SECTIONS}
            mark={titleMark?.id === node.id ? titleMark.place : null}
            bodyMarked={bodyMark === node.id}
            editorText={editor?.id === node.id ? editor.text : null}
            saveFailed={failed.has(node.id)}
            actions={stableActions}
          />
        ))}
        {doc.footnotes.length > 0 && (
          <div data-testid="doc-footnotes" style={{ marginTop: 28, borderTop: '1px solid var(--border-subtle)', paddingTop: 12 }}>
            <h2 style={{ fontSize: 17 }}>{t('writing.notesTitle')}</h2>
            {doc.footnotes.map(({ n, citation: c }) => (
              <p key={n} id={`doc-fn-${n}`} data-testid="doc-footnote" style={{ fontSize: 13, color: 'var(--text-soft-lo)', margin: '4px 0' }}>
                <a href={`#doc-node-${c.nodeId}`} style={{ color: 'var(--accent)', textDecoration: 'none', marginRight: 4 }}>
                  [{n}]
                </a>
                {t('writing.quote', { text: c.quote })}
                {c.locator ? ` (${c.locator})` : ''}
                {' — '}
                {t('writing.sourceLabel')} {c.sourceTitle || c.sourceUrl}, <ExternalLink href={c.sourceUrl}>{c.sourceUrl}</ExternalLink>
              </p>
            ))}
          </div>
        )}
        {doc.bibliography.length > 0 && (
          <div data-testid="doc-bibliography" style={{ marginTop: 24, borderTop: '1px solid var(--border-subtle)', paddingTop: 12 }}>
            <h2 style={{ fontSize: 17 }}>{t('writing.bibliography')}</h2>
            {doc.bibliography.map((b) => (
              <p key={b.sourceId} data-testid="doc-bib-entry" style={{ fontSize: 13, color: 'var(--text-soft-lo)' }}>
                {b.title} — <ExternalLink href={b.url}>{b.url}</ExternalLink> — {t('writing.citedIn')} {b.fns.map((n) => `[${n}]`).join(', ')}
              </p>
            ))}
          </div>
        )}
      </div>
    </div>
  );
}


interface SectionActions {
  openEditor: (id: string) => void;
  closeEditor: () => void;
  setEditorText: (id: string, text: string) => void;
  startDrag: (e: DragEvent, node: NodeRecord) => void;
  endDrag: () => void;
  titleDragOver: (e: DragEvent<HTMLDivElement>, node: NodeRecord) => void;
  titleDragLeave: (id: string) => void;
  titleDrop: (e: DragEvent, node: NodeRecord) => void;
  bodyDragOver: (e: DragEvent, node: NodeRecord) => void;
  bodyDragLeave: (id: string) => void;
  bodyDrop: (e: DragEvent, node: NodeRecord) => void;
  askAi: (node: NodeRecord) => void;
}

/** An object of the same functions that always calls the latest ones held by `ref`. */
function stableProxy(ref: { current: SectionActions }): SectionActions {
  const call =
    <K extends keyof SectionActions>(key: K) =>
    (...args: Parameters<SectionActions[K]>) =>
      (ref.current[key] as (...a: Parameters<SectionActions[K]>) => void)(...args);
  return {
    openEditor: call('openEditor'),
    closeEditor: call('closeEditor'),
    setEditorText: call('setEditorText'),
    startDrag: call('startDrag'),
    endDrag: call('endDrag'),
    titleDragOver: call('titleDragOver'),
    titleDragLeave: call('titleDragLeave'),
    titleDrop: call('titleDrop'),
    bodyDragOver: call('bodyDragOver'),
    bodyDragLeave: call('bodyDragLeave'),
    bodyDrop: call('bodyDrop'),
    askAi: call('askAi'),
  };
}

interface SectionProps {
  node: NodeRecord;
  level: number | null;
  markdown: string;
  notes: string[];
  footnotes: number[];
  eager: boolean;
  mark: 'before' | 'after' | null;
  bodyMarked: boolean;
  /** The inline editor's text when this section is being edited, else null. */
  editorText: string | null;
  saveFailed: boolean;
  actions: SectionActions;
}

const sameList = <T,>(a: readonly T[], b: readonly T[]) => a.length === b.length && a.every((v, i) => v === b[i]);

/** One section of the document; drawn again only when what it shows changes. */
const DocSection = memo(
  function DocSection({ node, level, markdown, notes, footnotes, eager, mark, bodyMarked, editorText, saveFailed, actions }: SectionProps) {
    const t = useT();
    const headingStyle: CSSProperties = { color: 'var(--text-primary)', margin: '14px 0 6px', fontWeight: 600, cursor: 'grab', ...(level === null ? { fontSize: 15 } : {}) };
    const heading = createElement(
      level === null ? 'p' : `h${level}`,
      {
        id: `doc-node-${node.id}`,
        'data-drag-section': node.title,
        title: t('writing.dragTitleHint'),
        style: headingStyle,
        draggable: node.type !== 'root',
        onDragStart: (e: DragEvent) => actions.startDrag(e, node),
        onDragEnd: actions.endDrag,
      },
      node.title,
      ...footnotes.map((n) => (
        <sup key={n}>
          <a data-testid="doc-fn-ref" href={`#doc-fn-${n}`} style={{ fontSize: 11, color: 'var(--accent)', marginLeft: 3, textDecoration: 'none' }}>
            [{n}]
          </a>
        </sup>
      )),
    );
    return (
      <div data-testid="doc-section" style={SECTION_STYLE}>
        <div
          data-section-title={node.title}
          data-drop-mark={mark ?? undefined}
          style={{
            display: 'flex',
            alignItems: 'baseline',
            gap: 8,
            borderTop: mark === 'before' ? '2px solid var(--accent)' : '2px solid transparent',
            borderBottom: mark === 'after' ? '2px solid var(--accent)' : '2px solid transparent',
          }}
          onDragOver={(e) => actions.titleDragOver(e, node)}
          onDragLeave={() => actions.titleDragLeave(node.id)}
          onDrop={(e) => actions.titleDrop(e, node)}
        >
          {heading}
          <span style={{ marginLeft: 'auto', display: 'flex', gap: 6 }}>
            <button type="button" data-testid="doc-section-edit" title={t('writing.editSectionTitle')} style={{ fontSize: 11, padding: '2px 8px' }} onClick={() => actions.openEditor(node.id)}>
              {t('writing.editSection')}
            </button>
            <button type="button" data-testid="doc-section-ask-ai" title={t('writing.askAiTitle')} style={{ fontSize: 11, padding: '2px 8px' }} onClick={() => actions.askAi(node)}>
              {t('writing.askAi')}
            </button>
          </span>
        </div>
        {editorText !== null ? (
          <div data-testid="doc-section-editor">
            <textarea
              data-testid="doc-section-textarea"
              autoFocus
              value={editorText}
              placeholder={t('writing.sectionPlaceholder')}
              onChange={(e) => actions.setEditorText(node.id, e.target.value)}
              onBlur={actions.closeEditor}
              onKeyDown={(e) => {
                if (e.key === 'Escape') {
                  e.preventDefault();
                  actions.closeEditor();
                }
              }}
              style={{
                width: '100%',
                boxSizing: 'border-box',
                minHeight: 160,
                resize: 'vertical',
                background: 'var(--bg-inset)',
                border: '1px solid var(--accent)',
                borderRadius: 6,
                padding: 10,
                fontSize: 14,
                lineHeight: 1.6,
              }}
            />
            <div style={{ display: 'flex', gap: 8, marginTop: 6, alignItems: 'center' }}>
              <button type="button" data-testid="doc-section-done" onMouseDown={(e) => e.preventDefault()} onClick={actions.closeEditor}>
                {t('writing.done')}
              </button>
              <span style={{ fontSize: 12, color: 'var(--text-dim)' }}>{t('writing.editHint')}</span>
            </div>
            {saveFailed && (
              <div data-testid="doc-section-save-failed" style={{ fontSize: 12, color: 'var(--error)', marginTop: 4 }}>
                {t('writing.sectionSaveFailed')}
              </div>
            )}
          </div>
        ) : (
          <div
            data-testid="doc-section-body"
            className="doc-markdown"
            data-body-title={node.title}
            title={t('writing.dragBodyHint')}
            onDoubleClick={() => actions.openEditor(node.id)}
            onDragOver={(e) => actions.bodyDragOver(e, node)}
            onDragLeave={() => actions.bodyDragLeave(node.id)}
            onDrop={(e) => actions.bodyDrop(e, node)}
            style={{
              color: 'var(--text-secondary)',
              lineHeight: 1.6,
              ...(bodyMarked ? { outline: '2px dashed var(--entity)', outlineOffset: 6, background: 'var(--drop-bg)', borderRadius: 6 } : {}),
            }}
          >
            {markdown !== '' ? <SectionMarkdown text={markdown} eager={eager} /> : <em style={{ fontSize: 13, color: 'var(--text-dim)' }}>{t('writing.emptySection')}</em>}
          </div>
        )}
        {notes.map((note, i) => (
          <div key={i} data-testid="doc-note" style={{ borderLeft: '3px solid var(--border-strong)', margin: '6px 0', padding: '2px 10px', color: 'var(--text-soft-lo)', fontSize: 13 }}>
            <b>{t('writing.noteLabel')}</b> — {note}
          </div>
        ))}
      </div>
    );
  },
  (a, b) =>
    a.node === b.node &&
    a.level === b.level &&
    a.markdown === b.markdown &&
    sameList(a.notes, b.notes) &&
    sameList(a.footnotes, b.footnotes) &&
    a.eager === b.eager &&
    a.mark === b.mark &&
    a.bodyMarked === b.bodyMarked &&
    a.editorText === b.editorText &&
    a.saveFailed === b.saveFailed &&
    a.actions === b.actions,
);

function without(m: ReadonlyMap<string, string>, id: string): ReadonlyMap<string, string> {
  if (!m.has(id)) return m;
  const next = new Map(m);
  next.delete(id);
  return next;
}
