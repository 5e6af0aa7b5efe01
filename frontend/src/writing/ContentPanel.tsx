import { useEffect, useRef, useState, type CSSProperties, type KeyboardEvent } from 'react';
import { MarkdownView } from '../core/MarkdownView';
import { onBeforeClose } from '../core/closing';
import { DIALOG_BOX_STYLE, DIALOG_LAYER_STYLE } from '../core/Modal';
import { useT } from '../core/i18n';
import type { NodeRecord } from '../core/records';
import { nodeMarkdown, nodeNotes } from '../plan/geometry';
import { useMapStore } from '../plan/store';

type Pending = NodeRecord | 'deselect' | null;

/** The open panel's save of its draft: true at once when nothing is unsaved. */
const draftSavers = new Set<() => Promise<boolean> | true>();

/**
 * Saves the content panel's unsaved draft, before the map closes: true at
 * once when there is none, else a promise of whether the engine took it.
 */
export function saveContentDraft(): Promise<boolean> | true {
  const running = [...draftSavers].map((save) => save()).filter((r): r is Promise<boolean> => r !== true);
  return running.length === 0 ? true : Promise.all(running).then((oks) => oks.every(Boolean));
}

const revOf = (node: NodeRecord) => Date.parse(node.updatedAt);

const HEADING: CSSProperties = { fontSize: 11, letterSpacing: 1, color: 'var(--text-dim)', textTransform: 'uppercase' };

/** The side panel that edits the selected node's markdown and notes, guarding an unsaved draft. */
export function ContentPanel() {
  const t = useT();
  const selected = useMapStore((s) => {
    const id = s.selectedIds.length > 0 ? s.selectedIds[s.selectedIds.length - 1]! : null;
    return id === null ? null : (s.nodes.get(id) ?? null);
  });
  const [loaded, setLoaded] = useState<NodeRecord | null>(null);
  const loadedGone = useMapStore((s) => loaded !== null && !s.nodes.has(loaded.id));
  const [rev, setRev] = useState<number | null>(null);
  const [markdown, setMarkdown] = useState('');
  const [notes, setNotes] = useState<string[]>([]);
  const [newNote, setNewNote] = useState('');
  const [preview, setPreview] = useState(false);
  const [dirty, setDirty] = useState(false);
  const [saving, setSaving] = useState(false);
  const [savedOnce, setSavedOnce] = useState(false);
  const [failed, setFailed] = useState(false);
  const [pending, setPending] = useState<Pending>(null);
  // The user chose to stay on a draft whose node was deleted elsewhere: it
  // stays on screen (to be copied) until they discard it or pick another node.
  const [keepGone, setKeepGone] = useState(false);
  // Bumped on every edit: a save only cleans the draft it sent.
  const edits = useRef(0);

  const load = (node: NodeRecord | null) => {
    setLoaded(node);
    setRev(node ? revOf(node) : null);
    setMarkdown(node ? nodeMarkdown(node.contentJson) : '');
    setNotes(node ? nodeNotes(node.contentJson) : []);
    setDirty(false);
    setFailed(false);
    setKeepGone(false);
    edits.current++;
  };

  useEffect(() => {
    if (selected === null) {
      if (dirty && loaded) setPending(keepGone ? null : 'deselect');
      else {
        setPending(null);
        if (loaded) load(null);
      }
      return;
    }
    if (loaded && selected.id === loaded.id) {
      if (dirty) {
        setPending(null);
        return;
      }
      if (revOf(selected) !== rev) load(selected);
      return;
    }
    if (dirty && loaded) {
      setPending(selected);
      return;
    }
    setPending(null);
    load(selected);
    // `load` only sets state; the draft's own fields are not inputs here.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [selected, dirty]);

  const edit = () => {
    edits.current++;
    setDirty(true);
    setFailed(false);
  };

  /** Saves the draft of `node`; true when the engine took it. */
  const save = async (node: NodeRecord): Promise<boolean> => {
    const sent = edits.current;
    setSaving(true);
    let ok = false;
    try {
      ok = await useMapStore.getState().saveNodeContent(node.id, markdown, notes);
    } finally {
      setSaving(false);
    }
    if (ok) {
      setSavedOnce(true);
      if (edits.current === sent) setDirty(false);
    } else setFailed(true);
    return ok;
  };

  // Closing the window (or installing an update) saves a draft still open
  // here; a refused save stops an update from ending the program. Closing
  // the panel saves it too, and the map editor saves it before the map
  // closes, so typed text is never dropped.
  const closeSave = useRef<() => Promise<boolean> | true>(() => true);
  closeSave.current = () => (dirty && loaded !== null && !loadedGone ? save(loaded) : true);
  useEffect(() => {
    const off = onBeforeClose(() => closeSave.current());
    const saver = () => closeSave.current();
    draftSavers.add(saver);
    return () => {
      off();
      draftSavers.delete(saver);
      void closeSave.current();
    };
  }, []);

  const continueTo = (target: Pending) => {
    setPending(null);
    load(target === 'deselect' || target === null ? null : (useMapStore.getState().nodes.get(target.id) ?? target));
  };

  const shown = pending !== null || keepGone ? loaded : selected === null ? null : loaded && loaded.id === selected.id ? selected : null;

  if (!shown) {
    return (
      <div data-testid="content-panel" style={{ padding: '14px 16px', fontSize: 13 }}>
        <div style={{ ...HEADING, marginBottom: 8 }}>{t('writing.contentTitle')}</div>
        <div style={{ color: 'var(--text-dim)' }}>{t('writing.contentEmpty')}</div>
      </div>
    );
  }

  const addNote = () => {
    const text = newNote.trim();
    if (text === '') return;
    setNotes((list) => [...list, text]);
    setNewNote('');
    edit();
  };

  return (
    <div data-testid="content-panel" style={{ padding: '12px 14px', fontSize: 13 }}>
      <div style={HEADING}>{t('writing.nodeContentTitle')}</div>
      <div style={{ display: 'flex', alignItems: 'center', gap: 8, marginTop: 6 }}>
        <span
          data-testid="content-node-title"
          style={{ fontWeight: 600, color: 'var(--text-primary)', overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap', flex: 1, minWidth: 0 }}
        >
          {shown.title}
        </span>
        <button type="button" data-testid="content-see-doc" title={t('writing.seeDocTitle')} style={{ fontSize: 12 }} onClick={() => useMapStore.getState().openDocumentAt(shown.id)}>
          {t('writing.seeDoc')}
        </button>
      </div>
      <div data-testid="content-role-line" style={{ fontSize: 12, color: 'var(--text-dim)', margin: '6px 0' }}>
        {t('writing.roleLine')}
      </div>
      <div style={{ display: 'flex', alignItems: 'center', marginBottom: 4 }}>
        <span style={{ fontSize: 12, color: 'var(--text-dim)' }}>Markdown</span>
        <button type="button" data-testid="content-preview-toggle" style={{ fontSize: 12, marginLeft: 'auto' }} onClick={() => setPreview((p) => !p)}>
          {preview ? t('writing.edit') : t('writing.preview')}
        </button>
      </div>
      {preview ? (
        <div
          data-testid="content-preview"
          style={{
            minHeight: 180,
            maxHeight: 340,
            overflowY: 'auto',
            background: 'var(--bg-inset)',
            border: '1px solid var(--border-strong)',
            borderRadius: 6,
            padding: 10,
            color: 'var(--text-secondary)',
          }}
        >
          <MarkdownView text={markdown === '' ? t('writing.noContent') : markdown} />
        </div>
      ) : (
        <textarea
          data-testid="content-textarea"
          value={markdown}
          placeholder={t('writing.contentPlaceholder')}
          onChange={(e) => {
            setMarkdown(e.target.value);
            edit();
          }}
          style={{ width: '100%', boxSizing: 'border-box', minHeight: 180, resize: 'vertical', fontSize: 13, lineHeight: 1.5 }}
        />
      )}
      <div style={{ marginTop: 12 }}>
        <div>{`${t('writing.notesLabel')} (${notes.length})`}</div>
        {notes.map((note, i) => (
          <div key={i} data-testid="content-note-row" style={{ display: 'flex', gap: 6, marginTop: 4 }}>
            <input
              data-testid="content-note-edit"
              value={note}
              style={{ flex: 1 }}
              onChange={(e) => {
                const text = e.target.value;
                setNotes((list) => list.map((n, j) => (j === i ? text : n)));
                edit();
              }}
            />
            <button
              type="button"
              data-testid="content-note-remove"
              title={t('writing.removeNoteTitle')}
              onClick={() => {
                setNotes((list) => list.filter((_, j) => j !== i));
                edit();
              }}
            >
              ✕
            </button>
          </div>
        ))}
        <div style={{ display: 'flex', gap: 6, marginTop: 6 }}>
          <input
            data-testid="content-note-input"
            value={newNote}
            placeholder={t('writing.newNotePlaceholder')}
            style={{ flex: 1 }}
            onChange={(e) => setNewNote(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') addNote();
            }}
          />
          <button type="button" data-testid="content-note-add" title={t('writing.addNoteTitle')} onClick={addNote}>
            {t('writing.addNote')}
          </button>
        </div>
      </div>
      <div style={{ display: 'flex', alignItems: 'center', gap: 8, marginTop: 12 }}>
        <button type="button" data-testid="content-save" disabled={saving || !dirty || loadedGone} onClick={() => void save(shown)}>
          {saving ? t('writing.saving') : t('writing.saveContent')}
        </button>
        {dirty ? (
          <span data-testid={failed ? 'content-save-failed' : 'content-unsaved'} style={{ fontSize: 12, color: failed ? 'var(--error)' : 'var(--amber)' }}>
            {failed ? t('writing.saveFailed') : t('writing.unsavedChanges')}
          </span>
        ) : (
          savedOnce && (
            <span data-testid="content-status" style={{ fontSize: 12, color: 'var(--accent)' }}>
              {t('writing.saved')}
            </span>
          )
        )}
      </div>
      {keepGone && loadedGone && (
        <div data-testid="content-gone" style={{ marginTop: 10, fontSize: 12, color: 'var(--error)' }}>
          <div>{t('writing.guardDeleted', { from: shown.title })}</div>
          <button type="button" data-testid="content-discard" style={{ marginTop: 6 }} onClick={() => continueTo(selected ?? 'deselect')}>
            {t('writing.guardDiscard')}
          </button>
        </div>
      )}
      {pending !== null && loaded && (
        <DraftGuard
          from={loaded.title}
          action={pending === 'deselect' ? t('writing.guardActionDeselect') : t('writing.guardActionSwitch', { to: pending.title })}
          gone={loadedGone}
          saving={saving}
          onStay={() => {
            setPending(null);
            // A deleted node cannot be selected again: its draft stays shown instead.
            if (loadedGone) setKeepGone(true);
            else useMapStore.getState().select(loaded.id);
          }}
          onDiscard={() => continueTo(pending)}
          onSave={async () => {
            const target = pending;
            if (await save(loaded)) continueTo(target);
          }}
        />
      )}
    </div>
  );
}

interface GuardProps {
  from: string;
  action: string;
  gone: boolean;
  saving: boolean;
  onStay: () => void;
  onDiscard: () => void;
  onSave: () => void;
}

/**
 * The stay / discard / save question; only its buttons close it. It holds the
 * keyboard while open: Tab moves among its buttons, and no key reaches the
 * map's shortcuts behind it (which would add or delete nodes).
 */
function DraftGuard({ from, action, gone, saving, onStay, onDiscard, onSave }: GuardProps) {
  const t = useT();
  const layer = useRef<HTMLDivElement>(null);
  useEffect(() => {
    layer.current?.querySelector('button')?.focus();
  }, []);
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    e.stopPropagation();
    if (e.key !== 'Tab') return;
    e.preventDefault();
    const buttons = [...e.currentTarget.querySelectorAll('button')].filter((b) => !b.disabled);
    const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
    const next = at < 0 ? (e.shiftKey ? buttons.length - 1 : 0) : (at + (e.shiftKey ? -1 : 1) + buttons.length) % buttons.length;
    buttons[next]?.focus();
  };
  return (
    <div
      ref={layer}
      data-testid="content-draft-guard"
      role="dialog"
      aria-modal="true"
      aria-label={t('writing.guardAria')}
      tabIndex={-1}
      onKeyDown={onKeyDown}
      style={DIALOG_LAYER_STYLE}
    >
      <div style={DIALOG_BOX_STYLE}>
        <div style={{ fontSize: 15, marginBottom: 8 }}>{t('writing.guardTitle')}</div>
        <div style={{ fontSize: 13, color: 'var(--text-secondary)' }}>{t('writing.guardMessage', { from, action })}</div>
        {gone && (
          <div data-testid="content-draft-gone" style={{ fontSize: 13, color: 'var(--error)', marginTop: 8 }}>
            {t('writing.guardDeleted', { from })}
          </div>
        )}
        <div style={{ display: 'flex', justifyContent: 'flex-end', gap: 8, marginTop: 16, flexWrap: 'wrap' }}>
          <button type="button" data-testid="content-draft-stay" onClick={onStay}>
            {t('writing.guardStay')}
          </button>
          <button type="button" data-testid="content-draft-discard" onClick={onDiscard}>
            {t('writing.guardDiscard')}
          </button>
          <button
            type="button"
            data-testid="content-draft-save"
            disabled={saving || gone}
            onClick={onSave}
            style={{ background: 'var(--ok-border)' }}
          >
            {saving ? t('writing.saving') : t('writing.guardSave')}
          </button>
        </div>
      </div>
    </div>
  );
}
