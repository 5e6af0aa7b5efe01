// The indented tree of the open map: select, rename in place, open the node
// menu, and drag a row onto another to make it a child.
import { memo, useCallback, useLayoutEffect, useMemo, useRef, useState, type CSSProperties, type DragEvent, type RefObject } from 'react';
import { useT } from '../core/i18n';
import type { NodeRecord } from '../core/records';
import { onParentChain } from './state/tree';
import { useMapStore } from './store';
import { focusSelected, useTitleEdit } from './titleEdit';

export interface OutlineRow {
  node: NodeRecord;
  depth: number;
}

/** Rows in store order, each node followed by its children; nodes in a parent loop are left out. */
export function outlineRows(nodes: ReadonlyMap<string, NodeRecord>): OutlineRow[] {
  const children = new Map<string | null, NodeRecord[]>();
  for (const n of nodes.values()) {
    const key = n.parentId !== null && nodes.has(n.parentId) ? n.parentId : null;
    const list = children.get(key);
    if (list) list.push(n);
    else children.set(key, [n]);
  }
  const rows: OutlineRow[] = [];
  const stack: OutlineRow[] = [];
  const push = (list: NodeRecord[] | undefined, depth: number) => {
    if (list) for (let i = list.length - 1; i >= 0; i--) stack.push({ node: list[i]!, depth });
  };
  push(children.get(null), 0);
  const seen = new Set<string>();
  while (stack.length > 0) {
    const row = stack.pop()!;
    if (seen.has(row.node.id)) continue;
    seen.add(row.node.id);
    rows.push(row);
    push(children.get(row.node.id), row.depth + 1);
  }
  return rows;
}

/** Whether `draggedId` may become a child of `targetId`: not itself, not one of its own descendants. */
export function dropAllowed(nodes: ReadonlyMap<string, NodeRecord>, draggedId: string, targetId: string): boolean {
  return !onParentChain(nodes, targetId, draggedId);
}

export interface OutlinerRowProps {
  node: NodeRecord;
  depth: number;
  selected: boolean;
  hit: boolean;
  editing: boolean;
  isDropTarget: boolean;
  /** Every row but the map's own root can be dragged. */
  draggable: boolean;
  onSelect: (id: string, additive: boolean) => void;
  onStartEdit: (id: string) => void;
  onContextMenu: (id: string, x: number, y: number) => void;
}

/** A row shows the node's id, title, type and entity type: a move of the node changes none of them. */
function sameShown(a: NodeRecord, b: NodeRecord): boolean {
  return a === b || (a.id === b.id && a.title === b.title && a.type === b.type && a.entityType === b.entityType);
}

function sameRow(a: OutlinerRowProps, b: OutlinerRowProps): boolean {
  return (
    a.depth === b.depth &&
    a.selected === b.selected &&
    a.hit === b.hit &&
    a.editing === b.editing &&
    a.isDropTarget === b.isDropTarget &&
    a.draggable === b.draggable &&
    a.onSelect === b.onSelect &&
    a.onStartEdit === b.onStartEdit &&
    a.onContextMenu === b.onContextMenu &&
    sameShown(a.node, b.node)
  );
}

export const OutlinerRow = memo(function OutlinerRow({ node, depth, selected, hit, editing, isDropTarget, draggable, onSelect, onStartEdit, onContextMenu }: OutlinerRowProps) {
  const t = useT();
  const { draft, setDraft, commit, onKeyDown, restart } = useTitleEdit(node.id, node.title, editing);

  const style: CSSProperties = {
    display: 'flex',
    alignItems: 'center',
    gap: 6,
    paddingLeft: 6 + 16 * depth,
    paddingRight: 6,
    height: 28,
    // Rows out of sight are not laid out: a map of thousands of nodes opens without waiting for them.
    contentVisibility: 'auto',
    cursor: 'pointer',
    fontSize: 13,
    borderBottom: '1px solid var(--border-deep)',
    background: isDropTarget || selected ? 'var(--ok-bg)' : hit ? 'var(--search-hit-bg)' : undefined,
    color: selected ? 'var(--ok-text)' : hit ? 'var(--amber-soft)' : 'var(--text-secondary)',
    ...(isDropTarget ? { outline: '2px dashed var(--accent)', outlineOffset: -2 } : {}),
  };

  return (
    <div
      data-testid={`outliner-node-${node.id}`}
      data-node-id={node.id}
      data-node-title={node.title}
      draggable={!editing && draggable}
      style={style}
      onClick={(e) => onSelect(node.id, e.ctrlKey || e.metaKey || e.shiftKey)}
      onDoubleClick={() => onStartEdit(node.id)}
      onContextMenu={(e) => {
        e.preventDefault();
        onContextMenu(node.id, e.clientX, e.clientY);
      }}
    >
      <span title={'type: ' + node.type} style={{ fontSize: 10, opacity: 0.75, width: 38, flexShrink: 0 }}>
        {node.type}
      </span>
      {editing ? (
        <input
          data-testid="outliner-rename-input"
          ref={focusSelected}
          value={draft}
          onFocus={restart}
          onChange={(e) => setDraft(e.target.value)}
          onClick={(e) => e.stopPropagation()}
          onDoubleClick={(e) => e.stopPropagation()}
          onKeyDown={onKeyDown}
          onBlur={commit}
          style={{
            flex: 1,
            minWidth: 0,
            background: 'var(--bg-inset)',
            border: '1px solid var(--accent)',
            color: 'var(--text-primary)',
            borderRadius: 4,
            padding: '2px 6px',
          }}
        />
      ) : (
        <span style={{ flex: 1, minWidth: 0, whiteSpace: 'nowrap', overflow: 'hidden', textOverflow: 'ellipsis' }}>{node.title}</span>
      )}
      {node.entityType && (
        <span title={'entityType: ' + node.entityType} style={{ fontSize: 10, color: 'var(--entity)', flexShrink: 0 }}>
          {'● ' + node.entityType}
        </span>
      )}
      {node.entityType === 'url' && (
        <span
          data-testid="url-node-chip"
          title={t('plan.sourceNodeTitle')}
          style={{
            fontSize: 10,
            background: 'var(--ok-bg)',
            border: '1px solid var(--ok-border)',
            color: 'var(--ok-text)',
            borderRadius: 999,
            padding: '1px 7px',
            flexShrink: 0,
          }}
        >
          {t('plan.sourceChip')}
        </span>
      )}
    </div>
  );
}, sameRow);

function rowIdAt(target: EventTarget | null): string | null {
  const el = target instanceof Element ? target.closest('[data-node-id]') : null;
  return el ? el.getAttribute('data-node-id') : null;
}

const onSelect = (id: string, additive: boolean) => {
  const store = useMapStore.getState();
  store.select(id, { additive });
  if (!additive) store.setFocusNode(id);
};
const onStartEdit = (id: string) => useMapStore.getState().setEditingNode(id, 'outliner');

/** The rows again when only positions changed, so that an unchanged outline keeps its rows. */
function sameRows(a: OutlineRow[], b: OutlineRow[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    const x = a[i]!;
    const y = b[i]!;
    if (x.depth !== y.depth || !sameShown(x.node, y.node)) return false;
  }
  return true;
}

/** Outlines longer than this draw only the rows in sight and a screenful either side. */
export const WINDOWED_FROM = 200;
/** A row's height until one is measured. */
const ROW_HEIGHT = 28;

interface RowWindow {
  /** The list's scroll offset and visible height, and a row's height, in CSS pixels. */
  top: number;
  height: number;
  row: number;
}

/**
 * The rows of a long outline that are drawn: those in sight with a screenful
 * either side; the rest are stood for by empty space of their height, so the
 * list scrolls as if all were there. A short outline draws every row.
 */
function useRowWindow(list: RefObject<HTMLDivElement | null>, count: number, keepIndex: number): { start: number; end: number; row: number; onScroll?: () => void } {
  const windowed = count > WINDOWED_FROM;
  const [view, setView] = useState<RowWindow>(() => ({ top: 0, height: (typeof window !== 'undefined' && window.innerHeight) || 800, row: ROW_HEIGHT }));
  const measure = useCallback(() => {
    const el = list.current;
    if (!el) return;
    const row = el.querySelector('[data-node-id]')?.getBoundingClientRect().height || 0;
    setView((v) => {
      // Without layout (no height measured) the first guess stays.
      const next = { top: el.scrollTop, height: el.clientHeight || v.height, row: row > 0 ? row : v.row };
      return next.top === v.top && next.height === v.height && next.row === v.row ? v : next;
    });
  }, [list]);
  useLayoutEffect(() => {
    if (!windowed) return;
    measure();
    const el = list.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [windowed, measure, list]);
  // A row that must be seen (its title being edited) is scrolled into the window.
  useLayoutEffect(() => {
    const el = list.current;
    if (!windowed || !el || keepIndex < 0) return;
    const y = keepIndex * view.row;
    if (y >= el.scrollTop && y + view.row <= el.scrollTop + view.height) return;
    el.scrollTop = Math.max(0, y - view.height / 2);
    measure();
  }, [windowed, keepIndex, list, measure, view.row, view.height]);
  if (!windowed) return { start: 0, end: count, row: view.row };
  const start = Math.max(0, Math.floor((view.top - view.height) / view.row));
  const end = Math.min(count, Math.ceil((view.top + 2 * view.height) / view.row));
  return { start, end, row: view.row, onScroll: measure };
}

export function Outliner({ onContextMenu }: { onContextMenu: (id: string, x: number, y: number) => void }) {
  const t = useT();
  const nodes = useMapStore((s) => s.nodes);
  const rootId = useMapStore((s) => s.map?.rootNodeId ?? null);
  // The rows hold on to the latest handler without being drawn again for a new one.
  const contextMenu = useRef(onContextMenu);
  contextMenu.current = onContextMenu;
  const onRowContextMenu = useCallback((id: string, x: number, y: number) => contextMenu.current(id, x, y), []);
  const selectedIds = useMapStore((s) => s.selectedIds);
  const searchMatchIds = useMapStore((s) => s.searchMatchIds);
  const editingNodeId = useMapStore((s) => s.editingNodeId);
  const editingSource = useMapStore((s) => s.editingSource);
  const lastRows = useRef<OutlineRow[]>([]);
  const rows = useMemo(() => {
    const next = outlineRows(nodes);
    if (!sameRows(lastRows.current, next)) lastRows.current = next;
    return lastRows.current;
  }, [nodes]);
  const selected = useMemo(() => new Set(selectedIds), [selectedIds]);
  const hits = useMemo(() => new Set(searchMatchIds), [searchMatchIds]);
  const [dropTarget, setDropTarget] = useState<string | null>(null);
  const dragged = useRef<string | null>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const editingIndex = useMemo(
    () => (editingNodeId === null || editingSource !== 'outliner' ? -1 : rows.findIndex((r) => r.node.id === editingNodeId)),
    [rows, editingNodeId, editingSource],
  );
  const { start, end, row, onScroll } = useRowWindow(listRef, rows.length, editingIndex);

  const onDragStart = (e: DragEvent) => {
    const id = rowIdAt(e.target);
    const node = id === null ? undefined : useMapStore.getState().nodes.get(id);
    if (!node || node.id === rootId) {
      e.preventDefault();
      return;
    }
    dragged.current = node.id;
    e.dataTransfer.effectAllowed = 'move';
    e.dataTransfer.setData('text/plain', node.id);
  };
  const onDragOver = (e: DragEvent) => {
    const from = dragged.current;
    if (from === null) return;
    const id = rowIdAt(e.target);
    if (id === null || !dropAllowed(useMapStore.getState().nodes, from, id)) {
      setDropTarget(null);
      return;
    }
    e.preventDefault();
    e.dataTransfer.dropEffect = 'move';
    setDropTarget(id);
  };
  const onDragLeave = (e: DragEvent) => {
    if (rowIdAt(e.relatedTarget) === null) setDropTarget(null);
  };
  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    const from = dragged.current ?? (e.dataTransfer.getData('text/plain') || null);
    const id = rowIdAt(e.target);
    setDropTarget(null);
    dragged.current = null;
    if (from !== null && id !== null && dropAllowed(useMapStore.getState().nodes, from, id)) void useMapStore.getState().moveNode(from, id);
  };
  const onDragEnd = () => {
    dragged.current = null;
    setDropTarget(null);
  };

  return (
    <div
      ref={listRef}
      data-testid="outliner"
      style={{ overflowY: 'auto', height: '100%', padding: '0.25rem 0' }}
      onScroll={onScroll}
      onDragStart={onDragStart}
      onDragOver={onDragOver}
      onDragLeave={onDragLeave}
      onDrop={onDrop}
      onDragEnd={onDragEnd}
    >
      {rows.length === 0 ? (
        <div style={{ color: 'var(--text-dim)', fontSize: 12, padding: '0.75rem' }}>{t('plan.outlinerEmpty')}</div>
      ) : (
        <>
          {start > 0 && <div style={{ height: start * row }} />}
          {rows.slice(start, end).map(({ node, depth }) => (
            <OutlinerRow
              key={node.id}
              node={node}
              depth={depth}
              selected={selected.has(node.id)}
              hit={hits.has(node.id)}
              editing={editingNodeId === node.id && editingSource === 'outliner'}
              isDropTarget={dropTarget === node.id}
              draggable={node.id !== rootId}
              onSelect={onSelect}
              onStartEdit={onStartEdit}
              onContextMenu={onRowContextMenu}
            />
          ))}
          {end < rows.length && <div style={{ height: (rows.length - end) * row }} />}
        </>
      )}
    </div>
  );
}
