// A node's title being edited in a field: Enter saves, Escape cancels, and the
// blur that follows either one does nothing more. The field opens with its
// title selected, so typing replaces it, and focusing it never scrolls the page.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { onBeforeClose } from '../core/closing';
import { useMapStore } from './store';

/** The save of the title field now open, if any. */
let openEdit: (() => Promise<boolean> | undefined) | null = null;

/**
 * Saves the title field that is open (an add button's press must not lose what
 * was typed); resolves once the engine has answered.
 */
export function commitOpenTitleEdit(): Promise<boolean> | undefined {
  return openEdit?.();
}

// Closing the window saves a title being typed, Enter or not.
onBeforeClose(commitOpenTitleEdit);

/** Focuses a field as it appears, its text selected, without scrolling anything to it. */
export function focusSelected(field: HTMLInputElement | null): void {
  if (!field) return;
  field.focus({ preventScroll: true });
  field.select();
}

/** The edit of one node's title; `open` while its field is shown. */
export function useTitleEdit(nodeId: string, title: string, open: boolean) {
  const [draft, setDraft] = useState(title);
  const settled = useRef(false);
  const draftRef = useRef(draft);
  draftRef.current = draft;
  const end = useCallback(
    (save: boolean): Promise<boolean> | undefined => {
      if (settled.current) return undefined;
      settled.current = true;
      const store = useMapStore.getState();
      store.setEditingNode(null);
      const next = draftRef.current.trim();
      if (save && next !== '' && next !== title) return store.renameNode(nodeId, next);
      return undefined;
    },
    [nodeId, title],
  );
  useEffect(() => {
    if (!open) return;
    const save = () => end(true);
    openEdit = save;
    return () => {
      if (openEdit === save) openEdit = null;
    };
  }, [open, end]);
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
