// A node's title being edited in a field: Enter saves, Escape cancels, and the
// blur that follows either one does nothing more.
import { useRef, useState, type KeyboardEvent } from 'react';
import { useMapStore } from './store';

export function useTitleEdit(nodeId: string, title: string) {
  const [draft, setDraft] = useState(title);
  const settled = useRef(false);
  const end = (save: boolean) => {
    if (settled.current) return;
    settled.current = true;
    const store = useMapStore.getState();
    store.setEditingNode(null);
    const next = draft.trim();
    if (save && next !== '' && next !== title) void store.renameNode(nodeId, next);
  };
  return {
    draft,
    setDraft,
    commit: () => end(true),
    onKeyDown: (e: KeyboardEvent) => {
      if (e.key === 'Enter') end(true);
      else if (e.key === 'Escape') end(false);
    },
    /** Starts a new edit from the current title. */
    restart: () => {
      settled.current = false;
      setDraft(title);
    },
  };
}
