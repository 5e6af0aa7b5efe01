// The screen of one open map: toolbar, guide, the plan view (outliner and
// canvas), notices, side panels, menus, dialogs and keyboard shortcuts.
import { Suspense, lazy, useCallback, useEffect, useRef, useState, type CSSProperties, type ReactNode, type RefObject } from 'react';
import { useT } from '../core/i18n';
import { ConfirmDialog } from '../core/Modal';
import { askMemoryRelease, cancelMemoryRelease } from '../core/memory';
import { readPreference, writePreference } from '../core/storage';
import { nodeSize } from './geometry';
import { ConnectDialog, ConnectionMenu, EntityTypeDialog, NodeContextMenu, type MenuPos } from './menus';
import { Outliner } from './Outliner';
import { PlanCanvas, prepareCanvas, type PlanCanvasHandle } from './PlanCanvas';
import { primaryOf } from './state/selection';
import { commitOpenTitleEdit, focusSelected, useTitleEdit } from './titleEdit';
import { openRootId } from './state/edits';
import { useMapStore, type FlashMessage } from './store';
import { ContentPanel, saveContentDraft } from '../writing/ContentPanel';
import { DocumentView } from '../writing/DocumentView';
import { MediaPanel } from '../media/MediaPanel';
import { ResearchPanel } from '../research/ResearchPanel';
import { AssistantPanel } from '../assistant/AssistantPanel';

// The 3D view and its WebGL library load only when the view is first shown.
const CosmoView = lazy(() => import('../cosmo/CosmoView').then((m) => ({ default: m.CosmoView })));

export const GUIDE_KEY = 'velmorant.guide-dismissed';
/** How long after a click cleared the selection a double click still counts it as selected. */
export const DOUBLE_CLICK_MEMORY_MS = 600;
/** Half the title field's height, and the room kept round a node revealed in the view. */
const FIELD_HALF_HEIGHT = 17;
const REVEAL_MARGIN = 40;
const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
export const FLASH_MS = 2600;
/** The page header above the editor, and the outliner's column left of the canvas. */
const HEADER_HEIGHT = 64;
const OUTLINER_WIDTH = 280;

/** The notice last put on screen, so that a new editor does not show it again. */
let lastShownFlash: FlashMessage | null = null;

type Dialog =
  | { kind: 'connect'; nodeId: string }
  | { kind: 'entityType'; nodeId: string }
  | { kind: 'deleteNode'; nodeId: string }
  | { kind: 'closeWithProposals' }
  | null;

type Panel = 'research' | 'media' | 'content' | 'assistant';
const PANELS: ReadonlyArray<{ id: Panel; width: number }> = [
  { id: 'research', width: 340 },
  { id: 'media', width: 360 },
  { id: 'content', width: 360 },
  { id: 'assistant', width: 380 },
];

function isTextTarget(el: EventTarget | null, withButtons: boolean): boolean {
  if (!(el instanceof HTMLElement)) return false;
  const tag = el.tagName;
  if (tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT') return true;
  if (withButtons && tag === 'BUTTON') return true;
  return el.isContentEditable;
}

function guideDismissed(): boolean {
  return readPreference(GUIDE_KEY) === '1';
}

const TOGGLE_ON: CSSProperties = {
  background: 'var(--ok-bg)',
  color: 'var(--ok-text)',
  border: '1px solid var(--ok-border)',
  borderRadius: 6,
  padding: '5px 10px',
  cursor: 'pointer',
};

/** Where a side panel or a view of a later feature will be. */
function ArrivesLater({ testId, style }: { testId: string; style?: CSSProperties }) {
  const t = useT();
  return (
    <div data-testid={testId} className="muted" style={{ padding: 16, fontSize: 13, ...style }}>
      {t('plan.arrivesLater')}
    </div>
  );
}

/** The title field laid over the canvas while a node's title is edited there. */
export function InlineTitleEditor({ nodeId, area }: { nodeId: string; area?: RefObject<HTMLElement | null> }) {
  const node = useMapStore((s) => s.nodes.get(nodeId));
  const viewport = useMapStore((s) => s.viewport);
  const { draft, setDraft, commit, onKeyDown } = useTitleEdit(nodeId, node?.title ?? '', true);
  if (!node) return null;
  const { w } = nodeSize(node.type, node.title);
  const width = Math.max(w + 30, 160);
  let left = node.positionX * viewport.scale + viewport.x;
  let top = node.positionY * viewport.scale + viewport.y;
  const aw = area?.current?.clientWidth ?? 0;
  const ah = area?.current?.clientHeight ?? 0;
  if (aw > 0 && ah > 0) {
    // Kept whole inside the canvas, however far the node lies.
    left = clamp(left, Math.min(width / 2, aw / 2), Math.max(aw - width / 2, aw / 2));
    top = clamp(top, FIELD_HALF_HEIGHT, Math.max(ah - FIELD_HALF_HEIGHT, FIELD_HALF_HEIGHT));
  }
  return (
    <input
      data-testid="inline-title-input"
      ref={focusSelected}
      value={draft}
      onChange={(e) => setDraft(e.target.value)}
      onKeyDown={onKeyDown}
      onBlur={commit}
      style={{
        position: 'absolute',
        left,
        top,
        transform: 'translate(-50%, -50%)',
        width,
        boxSizing: 'border-box',
        background: 'var(--bg-inset)',
        border: '2px solid var(--accent)',
        color: 'var(--text-primary)',
        borderRadius: 8,
        padding: '6px 10px',
        font: 'inherit',
        fontSize: 13,
        zIndex: 40,
        outline: 'none',
      }}
    />
  );
}

function ToolButton({ testId, title, onClick, disabled, style, keepFocus, children }: { testId: string; title?: string; onClick: () => void; disabled?: boolean; style?: CSSProperties; keepFocus?: boolean; children: ReactNode }) {
  return (
    <button
      type="button"
      data-testid={testId}
      title={title}
      // Pressing it leaves the focus where it is: an open title field does not close under the pointer.
      onMouseDown={keepFocus ? (e) => e.preventDefault() : undefined}
      onClick={onClick}
      disabled={disabled}
      style={style}
    >
      {children}
    </button>
  );
}

export function MapEditor() {
  const t = useT();
  const map = useMapStore((s) => s.map);
  // Counts, not the maps themselves: a drag step changes the nodes' records and
  // would draw the whole editor again.
  const nodeCount = useMapStore((s) => s.nodes.size);
  const connectionCount = useMapStore((s) => s.connections.size);
  const editedNodeInMap = useMapStore((s) => s.editingNodeId !== null && s.nodes.has(s.editingNodeId));
  const editingNodeId = useMapStore((s) => s.editingNodeId);
  const editingSource = useMapStore((s) => s.editingSource);
  const canUndo = useMapStore((s) => s.canUndo);
  const canRedo = useMapStore((s) => s.canRedo);
  const pending = useMapStore((s) => s.assistantPendingProposals);
  const searchQuery = useMapStore((s) => s.searchQuery);
  const searchMatchIds = useMapStore((s) => s.searchMatchIds);
  const activeSearchIdx = useMapStore((s) => s.activeSearchIdx);
  const flash = useMapStore((s) => s.flash);
  const assistantOpenTick = useMapStore((s) => s.assistantOpenTick);
  const mediaOpenTick = useMapStore((s) => s.mediaOpenTick);
  const view = useMapStore((s) => s.view);

  const canvasRef = useRef<PlanCanvasHandle>(null);
  const [nodeMenu, setNodeMenu] = useState<{ nodeId: string; pos: MenuPos } | null>(null);
  const [connMenu, setConnMenu] = useState<{ connectionId: string; pos: MenuPos } | null>(null);
  const [dialog, setDialog] = useState<Dialog>(null);
  const [shown, setShown] = useState<FlashMessage | null>(null);
  const [panels, setPanels] = useState<Record<Panel, boolean>>({ research: false, media: false, content: false, assistant: false });
  const [guide, setGuide] = useState(() => !guideDismissed());
  const fittedMap = useRef<string | null>(null);
  // The first canvas comes with the editor, right after the map list showed the map opening.
  const firstCanvas = useRef(true);
  useEffect(() => {
    firstCanvas.current = false;
  }, []);
  const canvasArea = useRef<HTMLDivElement>(null);

  // Leaving the editor lets its views go; once they are gone the page asks for
  // their memory back (unless a map is opened again first).
  useEffect(() => {
    cancelMemoryRelease();
    return () => askMemoryRelease();
  }, []);

  // Notices: each one once, for 2600 ms; a newer one replaces it.
  useEffect(() => {
    if (!flash || flash === lastShownFlash) return;
    lastShownFlash = flash;
    setShown(flash);
  }, [flash]);
  useEffect(() => {
    if (!shown) return;
    const timer = setTimeout(() => setShown(null), FLASH_MS);
    return () => clearTimeout(timer);
  }, [shown]);

  useEffect(() => {
    if (assistantOpenTick > 0) setPanels((p) => ({ ...p, assistant: true }));
  }, [assistantOpenTick]);
  useEffect(() => {
    if (mediaOpenTick > 0) setPanels((p) => ({ ...p, media: true }));
  }, [mediaOpenTick]);

  // Fit once per opened map, when its nodes have arrived.
  useEffect(() => {
    if (!map || nodeCount === 0 || fittedMap.current === map.id) return;
    fittedMap.current = map.id;
    canvasRef.current?.fitToNodes();
  }, [map, nodeCount]);

  const primary = useCallback(() => primaryOf(useMapStore.getState().selectedIds), []);

  // The first click of a double click on empty canvas clears the selection: the
  // node selected before it is still the one the new node goes under.
  const cleared = useRef<{ id: string; at: number } | null>(null);
  useEffect(
    () =>
      useMapStore.subscribe((s, prev) => {
        if (s.selectedIds.length === 0 && prev.selectedIds.length > 0) cleared.current = { id: primaryOf(prev.selectedIds)!, at: performance.now() };
      }),
    [],
  );

  /** Pans to a node (new, with its title field open) when it is not wholly in view. */
  const reveal = useCallback((nodeId: string) => {
    const area = canvasArea.current;
    const store = useMapStore.getState();
    const node = store.nodes.get(nodeId);
    if (!area || !node || area.clientWidth === 0 || area.clientHeight === 0) return;
    const { x, y, scale } = store.viewport;
    const { w, h } = nodeSize(node.type, node.title);
    const sx = node.positionX * scale + x;
    const sy = node.positionY * scale + y;
    const halfW = Math.max(Math.max(w + 30, 160) / 2, (w * scale) / 2) + REVEAL_MARGIN;
    const halfH = Math.max(FIELD_HALF_HEIGHT, (h * scale) / 2) + REVEAL_MARGIN;
    if (sx - halfW < 0 || sx + halfW > area.clientWidth || sy - halfH < 0 || sy + halfH > area.clientHeight) store.setFocusNode(nodeId);
  }, []);

  /** A new node with its title field open, kept in view. A map holds one root: only a map without one gets a new root. */
  const newNode = useCallback(
    async (parentId: string | null, at?: { positionX: number; positionY: number }) => {
      const store = useMapStore.getState();
      const type = parentId === null && openRootId(store) === null ? 'root' : 'node';
      const created = await store.createNode({ parentId, title: t('plan.newNode'), type, startEditing: true, ...at });
      if (created) reveal(created.id);
    },
    [reveal, t],
  );

  const addChild = () => {
    // What the open title field holds is saved first; the click still adds its node.
    commitOpenTitleEdit();
    void newNode(primary() ?? openRootId(useMapStore.getState()));
  };

  const onCreateNodeAt = (x: number, y: number) => {
    const recent = cleared.current !== null && performance.now() - cleared.current.at <= DOUBLE_CLICK_MEMORY_MS ? cleared.current.id : null;
    const before = primary() ?? (recent !== null && useMapStore.getState().nodes.has(recent) ? recent : null);
    void newNode(before, { positionX: Math.round(x), positionY: Math.round(y) });
  };

  const blocked = dialog !== null || nodeMenu !== null;

  useEffect(() => {
    if (view !== 'plan' || !map || blocked) return;
    const onKey = (e: KeyboardEvent) => {
      const store = useMapStore.getState();
      if (e.ctrlKey || e.metaKey) {
        if (e.altKey || isTextTarget(e.target, false)) return;
        const key = e.key.toLowerCase();
        if (key === 'z' && !e.shiftKey) {
          e.preventDefault();
          if (store.canUndo) void store.undo();
        } else if (key === 'y' || (key === 'z' && e.shiftKey)) {
          e.preventDefault();
          if (store.canRedo) void store.redo();
        }
        return;
      }
      if (e.altKey || isTextTarget(e.target, true)) return;
      const rootId = openRootId(store);
      const sel = primary();
      if (e.key === 'Tab') {
        e.preventDefault();
        void newNode(sel ?? rootId);
      } else if (e.key === 'Enter') {
        e.preventDefault();
        void newNode(sel === null ? rootId : (store.nodes.get(sel)?.parentId ?? rootId));
      } else if (e.key === 'Delete' || e.key === 'Backspace') {
        if (sel === null) return;
        const node = store.nodes.get(sel);
        if (!node) return;
        if (node.id === store.map?.rootNodeId) {
          store.notify(t('plan.rootNotDeletable'));
          return;
        }
        e.preventDefault();
        void store.deleteNode(sel);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [view, map, blocked, primary, newNode, t]);

  if (!map) return null;

  // A draft open in the content panel is saved first; a refused save keeps the map open.
  const leave = () => {
    const saved = saveContentDraft();
    if (saved === true) useMapStore.getState().closeMap();
    else void saved.then((ok) => ok && useMapStore.getState().closeMap());
  };
  const back = () => {
    if (pending > 0) setDialog({ kind: 'closeWithProposals' });
    else leave();
  };
  const closeGuide = () => {
    writePreference(GUIDE_KEY, '1');
    setGuide(false);
  };
  const togglePanel = (id: Panel) => setPanels((p) => ({ ...p, [id]: !p[id] }));
  const plan = view === 'plan';
  const trimmedQuery = searchQuery.trim();
  const editingOnCanvas = editingSource === 'canvas' && editedNodeInMap ? editingNodeId : null;

  const viewButton = (id: 'plan' | 'cosmo' | 'document', testId: string, label: string, title: string) => {
    const current = view === id;
    return (
      <button
        type="button"
        data-testid={testId}
        title={title}
        aria-pressed={current}
        onClick={() => useMapStore.getState().setView(id)}
        style={
          current
            ? { background: 'var(--ok-bg)', color: 'var(--ok-text)', border: 'none', cursor: 'default', borderRadius: 0 }
            : { border: 'none', background: 'none', color: 'var(--text-secondary)', cursor: 'pointer', borderRadius: 0 }
        }
      >
        {label}
      </button>
    );
  };

  const panelToggle = (id: Panel, label: string, title: string) => (
    <ToolButton testId={`${id}-toggle`} title={title} onClick={() => togglePanel(id)} style={panels[id] ? TOGGLE_ON : undefined}>
      {label}
    </ToolButton>
  );

  return (
    <div data-testid="map-editor" style={{ display: 'flex', flexDirection: 'column', height: `calc(100vh - ${HEADER_HEIGHT}px)`, minHeight: 420 }}>
      <div
        data-testid="plan-toolbar"
        style={{ display: 'flex', alignItems: 'center', gap: 8, padding: '8px 12px', borderBottom: '1px solid var(--border-subtle)', flexWrap: 'wrap' }}
      >
        <ToolButton testId="back-to-maps" title={t('plan.backToMapsTitle')} onClick={back}>
          {'← ' + t('plan.backToMaps')}
        </ToolButton>
        <strong data-testid="map-title" style={{ maxWidth: 220, whiteSpace: 'nowrap', overflow: 'hidden', textOverflow: 'ellipsis' }}>
          {map.title}
        </strong>
        {plan && (
          <ToolButton testId="add-child-node" title={t('plan.addChildTitle')} onClick={addChild} keepFocus>
            {'+ ' + t('plan.addChild')}
          </ToolButton>
        )}
        <div style={{ display: 'flex', gap: 4, marginLeft: 4 }}>
          <ToolButton testId="undo-btn" title={t('plan.undoTitle')} disabled={!canUndo} onClick={() => void useMapStore.getState().undo()}>
            {'↶ ' + t('plan.undo')}
          </ToolButton>
          <ToolButton testId="redo-btn" title={t('plan.redoTitle')} disabled={!canRedo} onClick={() => void useMapStore.getState().redo()}>
            {'↷ ' + t('plan.redo')}
          </ToolButton>
        </div>
        <div style={{ display: 'flex', gap: 4, marginLeft: 'auto', alignItems: 'center' }}>
          {plan && (
            <>
              <input
                data-testid="title-search-input"
                placeholder={t('plan.searchPlaceholder')}
                value={searchQuery}
                onChange={(e) => useMapStore.getState().setSearchQuery(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter') useMapStore.getState().stepSearch(1);
                  else if (e.key === 'Escape') useMapStore.getState().setSearchQuery('');
                }}
                style={{
                  width: 190,
                  background: 'var(--bg-inset)',
                  border: '1px solid var(--border-strong)',
                  color: 'var(--text-primary)',
                  borderRadius: 6,
                  padding: '5px 8px',
                  fontSize: 13,
                }}
              />
              {trimmedQuery !== '' && (
                <span data-testid="title-search-aux" style={{ display: 'flex', gap: 4, alignItems: 'center' }}>
                  <span data-testid="title-search-count" style={{ fontSize: 12, color: 'var(--text-dim)', minWidth: 44, textAlign: 'center' }}>
                    {searchMatchIds.length > 0 ? `${activeSearchIdx + 1}/${searchMatchIds.length}` : '0'}
                  </span>
                  {searchMatchIds.length > 0 && (
                    <>
                      <ToolButton testId="search-prev" title={t('plan.searchPrevTitle')} onClick={() => useMapStore.getState().stepSearch(-1)}>
                        ↑
                      </ToolButton>
                      <ToolButton testId="search-next" title={t('plan.searchNextTitle')} onClick={() => useMapStore.getState().stepSearch(1)}>
                        ↓
                      </ToolButton>
                    </>
                  )}
                </span>
              )}
              <div style={{ display: 'flex', gap: 4 }}>
                <ToolButton testId="zoom-out" title={t('plan.zoomOutTitle')} onClick={() => canvasRef.current?.zoomBy(1 / 1.25)}>
                  −
                </ToolButton>
                <ToolButton testId="zoom-in" title={t('plan.zoomInTitle')} onClick={() => canvasRef.current?.zoomBy(1.25)}>
                  +
                </ToolButton>
                <ToolButton testId="zoom-fit" title={t('plan.zoomFitTitle')} onClick={() => canvasRef.current?.fitToNodes()}>
                  ⤢
                </ToolButton>
                <ToolButton
                  testId="tidy-layout"
                  title={t('plan.tidyTitle')}
                  onClick={() => void useMapStore.getState().applyTidyLayout().then(() => canvasRef.current?.fitToNodes())}
                >
                  {'⋐ ' + t('plan.tidy')}
                </ToolButton>
              </div>
            </>
          )}
          {panelToggle('research', t('plan.research'), t('plan.researchTitle'))}
          {panelToggle('media', t('plan.media'), t('plan.mediaTitle'))}
          {panelToggle('content', t('plan.content'), t('plan.contentTitle'))}
          {panelToggle('assistant', t('plan.assistant'), t('plan.assistantTitle'))}
          <div style={{ display: 'flex', border: '1px solid var(--border-subtle)', borderRadius: 6, overflow: 'hidden' }}>
            {viewButton('plan', 'plan-toggle', 'Plan', t('plan.planViewTitle'))}
            {viewButton('cosmo', 'cosmo-toggle', 'Cosmo', t('plan.cosmoViewTitle'))}
            {viewButton('document', 'document-toggle', t('plan.documentView'), t('plan.documentViewTitle'))}
          </div>
          <ToolButton testId="guide-toggle" title={t('plan.guideReopenTitle')} onClick={() => setGuide(true)}>
            ?
          </ToolButton>
          <span data-testid="status-counts" style={{ fontSize: 12, color: 'var(--text-dim)' }}>
            {t('plan.statusNodes', { count: nodeCount })} · {t('plan.statusConnections', { count: connectionCount })}
          </span>
        </div>
      </div>
      {guide && (
        <div
          data-testid="guide-bar"
          style={{
            display: 'flex',
            alignItems: 'center',
            gap: 10,
            padding: '6px 12px',
            borderBottom: '1px solid var(--border-subtle)',
            fontSize: 12,
            color: 'var(--text-soft-lo)',
            background: 'var(--bg-inset)',
          }}
        >
          <span aria-hidden="true">📖</span>
          <span data-testid="guide-text">
            {t('plan.guidePrefix')}
            <b>Plan</b>
            {t('plan.guidePlan')}
            <b>{t('plan.content')}</b>
            {t('plan.guideContent')}
            <b>{t('plan.assistant')}</b>
            {t('plan.guideAssistant')}
            <b>{t('plan.documentView')}</b>
            {t('plan.guideDocument')}
          </span>
          <button type="button" data-testid="guide-close" title={t('plan.guideCloseTitle')} onClick={closeGuide} style={{ marginLeft: 'auto', fontSize: 12, padding: '2px 8px' }}>
            {'✕ ' + t('plan.close')}
          </button>
        </div>
      )}
      <div style={{ display: 'flex', flex: 1, minHeight: 0, position: 'relative' }}>
        {view === 'plan' ? (
          <>
            <div style={{ width: OUTLINER_WIDTH, flexShrink: 0, borderRight: '1px solid var(--border-subtle)', overflowY: 'auto' }}>
              <div style={{ padding: '8px 12px', fontSize: 11, letterSpacing: 1, color: 'var(--text-dim)', textTransform: 'uppercase' }}>{t('plan.structure')}</div>
              <Outliner onContextMenu={(nodeId, x, y) => setNodeMenu({ nodeId, pos: { x, y } })} />
            </div>
            <div ref={canvasArea} style={{ position: 'relative', flex: 1, minWidth: 0, overflow: 'hidden' }}>
              <PlanCanvas
                ref={canvasRef}
                openingShown={firstCanvas.current}
                onNodeContextMenu={(nodeId, x, y) => setNodeMenu({ nodeId, pos: { x, y } })}
                onConnectionClick={(connectionId, x, y) => setConnMenu({ connectionId, pos: { x, y } })}
                onCreateNodeAt={onCreateNodeAt}
              />
              {editingOnCanvas !== null && <InlineTitleEditor key={editingOnCanvas} nodeId={editingOnCanvas} area={canvasArea} />}
            </div>
          </>
        ) : (
          view === 'document' ? (
            <DocumentView />
          ) : (
            <Suspense fallback={null}>
              <CosmoView />
            </Suspense>
          )
        )}
        {shown && (
          <div
            data-testid="status-flash"
            data-flash-kind={shown.kind}
            style={{
              position: 'absolute',
              bottom: 56,
              left: '50%',
              transform: 'translateX(-50%)',
              background: 'var(--bg-surface)',
              border: `1px solid ${shown.kind === 'error' ? 'var(--danger-bg)' : 'var(--border-strong)'}`,
              borderRadius: 8,
              padding: '6px 14px',
              fontSize: 13,
              color: shown.kind === 'error' ? 'var(--danger)' : 'var(--text-secondary)',
              pointerEvents: 'none',
              zIndex: 30,
            }}
          >
            {shown.message}
          </div>
        )}
        {PANELS.filter((p) => panels[p.id]).map((p) => (
          <div key={p.id} style={{ width: p.width, flexShrink: 0, borderLeft: '1px solid var(--border-subtle)', overflowY: 'auto' }}>
            {p.id === 'content' ? (
              <ContentPanel />
            ) : p.id === 'research' ? (
              <ResearchPanel />
            ) : p.id === 'assistant' ? (
              <AssistantPanel />
            ) : p.id === 'media' ? (
              <MediaPanel />
            ) : (
              <ArrivesLater testId={`${p.id}-panel`} />
            )}
          </div>
        ))}
      </div>
      {nodeMenu && (
        <NodeContextMenu
          nodeId={nodeMenu.nodeId}
          pos={nodeMenu.pos}
          onClose={() => setNodeMenu(null)}
          onConnect={(nodeId) => setDialog({ kind: 'connect', nodeId })}
          onEntityType={(nodeId) => setDialog({ kind: 'entityType', nodeId })}
          onDelete={(nodeId) => setDialog({ kind: 'deleteNode', nodeId })}
        />
      )}
      {connMenu && <ConnectionMenu connectionId={connMenu.connectionId} pos={connMenu.pos} onClose={() => setConnMenu(null)} />}
      {dialog?.kind === 'connect' && <ConnectDialog sourceId={dialog.nodeId} onClose={() => setDialog(null)} />}
      {dialog?.kind === 'closeWithProposals' && (
        <ConfirmDialog
          title={t('plan.closeWithProposalsTitle')}
          message={t('plan.closeWithProposalsMessage', { count: pending })}
          confirmLabel={t('plan.closeAnyway')}
          testId="confirm-close-with-proposals"
          onConfirm={leave}
          onClose={() => setDialog(null)}
        />
      )}
      {dialog?.kind === 'entityType' && <EntityTypeDialog nodeId={dialog.nodeId} onClose={() => setDialog(null)} />}
      {dialog?.kind === 'deleteNode' && (
        <ConfirmDialog
          title={t('plan.deleteNodeTitle')}
          message={t('plan.deleteNodeMessage')}
          confirmLabel={t('plan.delete')}
          testId="confirm-delete-node"
          onConfirm={() => void useMapStore.getState().deleteNode(dialog.nodeId)}
          onClose={() => setDialog(null)}
        />
      )}
    </div>
  );
}

/** The editor's text sizes and weights, and the signs its buttons and guide show. */
const WARM_SIZES = [10, 11, 12, 13, 16];
const WARM_TEXT = 'Aa 09 ← ↶ ↷ ⤢ ⋐ ✕ − ↑ ↓ · 📖';

/**
 * Gets the editor ready while the maps list shows: the canvas's renderer, and
 * the fonts of its texts. The web view looks a font up the first time a size,
 * a weight or a sign needs one (a dozen milliseconds each without a GPU): done
 * here, it no longer holds up the first layout of an opened map.
 */
export function prepareEditor(): void {
  // The canvas's view: the window less the page header and the outliner (and less the toolbar, not counted: a little larger is safe).
  prepareCanvas({ width: window.innerWidth - OUTLINER_WIDTH, height: window.innerHeight - HEADER_HEIGHT });
  const probe = document.createElement('div');
  probe.setAttribute('aria-hidden', 'true');
  probe.style.cssText = 'position:absolute;left:-10000px;top:0;visibility:hidden;white-space:nowrap;pointer-events:none';
  for (const size of WARM_SIZES) {
    for (const weight of ['400', '700']) {
      const span = document.createElement('span');
      span.style.fontSize = `${size}px`;
      span.style.fontWeight = weight;
      span.textContent = WARM_TEXT;
      probe.appendChild(span);
    }
  }
  document.body.appendChild(probe);
  probe.getBoundingClientRect();
  probe.remove();
  // The canvas measures titles with a font of its own.
  nodeSize('node', WARM_TEXT);
}

/** Test hook: forget which notice was last shown. */
export function resetShownFlash(): void {
  lastShownFlash = null;
}
