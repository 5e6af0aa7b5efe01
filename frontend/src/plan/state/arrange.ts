// Position edits: dragging nodes with their subtrees, reordering document
// sections among siblings, and the tidy layout. All change on screen first.
import { translate as t } from '../../core/i18n';
import type { NodeRecord } from '../../core/records';
import { siblingOrder, tidyLayout } from '../geometry';
import type { EditKit } from './edits';
import type { MapState, Move, Point } from './types';

const Y_LIMIT = 1_000_000;
const SECTION_GAP = 110;
const clampY = (v: number) => Math.min(Y_LIMIT, Math.max(-Y_LIMIT, v));
const round2 = (v: number) => Math.round(v * 100) / 100;

/**
 * The y a node takes when moved `where` the target among its siblings, or null
 * when it would not move (either is not a sibling, or it is already there).
 */
export function reorderedY(siblings: readonly NodeRecord[], nodeId: string, targetId: string, where: 'before' | 'after'): number | null {
  const sorted = [...siblings].sort(siblingOrder);
  const others = sorted.filter((n) => n.id !== nodeId);
  const m = sorted.findIndex((n) => n.id === nodeId);
  const k = others.findIndex((n) => n.id === targetId);
  if (m < 0 || k < 0) return null;
  const g = where === 'before' ? k : k + 1;
  if (g === m) return null;
  let y: number;
  if (g === 0) y = others[0]!.positionY - SECTION_GAP;
  else if (g >= others.length) y = others[others.length - 1]!.positionY + SECTION_GAP;
  else y = Math.round((others[g - 1]!.positionY + others[g]!.positionY) / 2);
  return clampY(y);
}

type ArrangeActions = Pick<MapState, 'beginDrag' | 'dragBy' | 'endDrag' | 'reorderSection' | 'applyTidyLayout'>;

export function arrangeActions(kit: EditKit): ArrangeActions {
  const { get, set, history, notify } = kit;
  return {
    beginDrag: (nodeIds) => {
      const nodes = get().nodes;
      const start: Record<string, Point> = {};
      for (const id of kit.withDescendants(nodeIds)) {
        const n = nodes.get(id);
        if (n) start[id] = { x: n.positionX, y: n.positionY };
      }
      set({ dragStart: start });
    },

    dragBy: (dx, dy) => {
      const start = get().dragStart;
      const ids = Object.keys(start);
      if (ids.length === 0) return;
      kit.applyPositions(ids.map((id): Move => [id, { x: round2(start[id]!.x + dx), y: round2(start[id]!.y + dy) }]));
    },

    endDrag: () => {
      const start = get().dragStart;
      const ids = Object.keys(start);
      if (ids.length === 0) return;
      const nodes = get().nodes;
      const before: Move[] = [];
      const after: Move[] = [];
      let moved = 0;
      for (const id of ids) {
        const n = nodes.get(id);
        const s = start[id]!;
        before.push([id, s]);
        if (!n) continue;
        after.push([id, { x: n.positionX, y: n.positionY }]);
        if (n.positionX !== s.x || n.positionY !== s.y) moved++;
      }
      set({ dragStart: {} });
      kit.lastDrag = null;
      if (moved === 0) return;
      const entry = history.push(t('plan.undoLabel.moveNodes', { count: moved }), kit.writePositionsStep(before), kit.writePositionsStep(after));
      kit.lastDrag = { entry, before, after };
    },

    reorderSection: (nodeId, targetId, where) => {
      const nodes = get().nodes;
      const node = nodes.get(nodeId);
      const target = nodes.get(targetId);
      if (!node || !target || nodeId === targetId) return;
      if (node.parentId !== target.parentId) {
        notify(t('plan.reorderSiblingsOnly'));
        return;
      }
      const siblings = [...nodes.values()].filter((n) => n.parentId === node.parentId);
      const newY = reorderedY(siblings, nodeId, targetId, where);
      if (newY === null) return;
      const dy = newY - node.positionY;
      if (dy === 0) return;
      const before: Move[] = [];
      const after: Move[] = [];
      for (const id of kit.withDescendants([nodeId])) {
        const n = nodes.get(id);
        if (!n) continue;
        before.push([id, { x: n.positionX, y: n.positionY }]);
        after.push([id, { x: n.positionX, y: id === nodeId ? newY : clampY(n.positionY + dy) }]);
      }
      kit.applyPositions(after);
      history.push(t('plan.undoLabel.reorder'), kit.writePositionsStep(before), kit.writePositionsStep(after));
      notify(t('plan.reordered', { title: node.title }));
    },

    applyTidyLayout: async () => {
      const st = get();
      if (!st.map) return;
      const layout = tidyLayout([...st.nodes.values()], kit.rootId());
      const before: Move[] = [];
      const after: Move[] = [];
      for (const n of st.nodes.values()) {
        const p = layout.get(n.id);
        if (!p || (p.x === n.positionX && p.y === n.positionY)) continue;
        before.push([n.id, { x: n.positionX, y: n.positionY }]);
        after.push([n.id, p]);
      }
      if (after.length === 0) {
        notify(t('plan.alreadyTidy'));
        return;
      }
      kit.applyPositions(after);
      history.push(t('plan.undoLabel.tidy'), kit.writePositionsStep(before), kit.writePositionsStep(after));
      notify(t('plan.tidyApplied', { count: after.length }));
    },
  };
}
