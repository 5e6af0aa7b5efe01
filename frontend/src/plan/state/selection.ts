// Selection, title editing and the title search of the open map.
import type { NodeRecord } from '../../core/records';
import type { GetState, MapState, SetState } from './types';

/** The selection after a click: alone, or toggled in when additive. */
export function nextSelection(current: readonly string[], nodeId: string | null, additive = false): string[] {
  if (nodeId === null) return [];
  if (!additive) return [nodeId];
  return current.includes(nodeId) ? current.filter((s) => s !== nodeId) : [...current, nodeId];
}

/** The primary selection: the last one selected, or null. */
export function primaryOf(selectedIds: readonly string[]): string | null {
  return selectedIds.length > 0 ? selectedIds[selectedIds.length - 1]! : null;
}

/** The search members for a query: matches in store order, the first active (−1 when none match). */
export function searchFor(nodes: ReadonlyMap<string, NodeRecord>, text: string): Pick<MapState, 'searchQuery' | 'searchMatchIds' | 'activeSearchIdx'> {
  const q = text.trim().toLowerCase();
  if (q === '') return { searchQuery: text, searchMatchIds: [], activeSearchIdx: 0 };
  const matches: string[] = [];
  for (const n of nodes.values()) if (n.title.toLowerCase().includes(q)) matches.push(n.id);
  return { searchQuery: text, searchMatchIds: matches, activeSearchIdx: matches.length > 0 ? 0 : -1 };
}

/** The match index one step on, wrapping round; null without matches. */
export function steppedIndex(index: number, step: 1 | -1, count: number): number | null {
  if (count === 0) return null;
  return (((index + step + count) % count) + count) % count;
}

export function selectionActions(get: GetState, set: SetState): Pick<MapState, 'select' | 'setEditingNode' | 'setFocusNode' | 'setSearchQuery' | 'stepSearch'> {
  return {
    select: (nodeId, options) => set({ selectedIds: nextSelection(get().selectedIds, nodeId, options?.additive) }),
    setEditingNode: (nodeId, source = 'canvas') => set({ editingNodeId: nodeId, editingSource: nodeId === null ? null : source }),
    setFocusNode: (nodeId) => set({ focusNodeId: nodeId }),
    setSearchQuery: (text) => set(searchFor(get().nodes, text)),
    stepSearch: (step) => {
      const { searchMatchIds, activeSearchIdx } = get();
      const idx = steppedIndex(activeSearchIdx, step, searchMatchIds.length);
      if (idx === null) return;
      const id = searchMatchIds[idx]!;
      set({ activeSearchIdx: idx, selectedIds: [id], focusNodeId: id });
    },
  };
}
