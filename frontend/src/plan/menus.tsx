// The node and connection menus and the connect and entity-type dialogs of the plan view.
import { useEffect, useRef, useState, type CSSProperties, type ReactNode } from 'react';
import { useT } from '../core/i18n';
import { DIALOG_FIELD_STYLE, DIALOG_PRIMARY_BUTTON_STYLE, Modal } from '../core/Modal';
import { CONNECTION_QUALIFIER_CHOICES, ENTITY_TYPE_SUGGESTIONS, QUALIFIER_CATALOGUE, qualifierInfo } from './geometry';
import { useMapStore } from './store';

/** Titles longer than 18 characters: the first 17 and "…". */
export function shortTitle(title: string): string {
  return title.length > 18 ? title.slice(0, 17) + '…' : title;
}

export interface MenuPos {
  x: number;
  y: number;
}

const MENU_STYLE: CSSProperties = {
  position: 'fixed',
  zIndex: 60,
  background: 'var(--bg-surface)',
  border: '1px solid var(--border-strong)',
  borderRadius: 8,
  boxShadow: 'var(--shadow-dialog)',
};

function MenuItem({ testId, danger, hoverBg, onClick, children }: { testId: string; danger?: boolean; hoverBg: string; onClick: () => void; children: ReactNode }) {
  const [hover, setHover] = useState(false);
  return (
    <button
      type="button"
      data-testid={testId}
      onMouseEnter={() => setHover(true)}
      onMouseLeave={() => setHover(false)}
      onClick={onClick}
      style={{
        display: 'block',
        width: '100%',
        textAlign: 'left',
        padding: '6px 14px',
        background: hover ? hoverBg : 'none',
        border: 'none',
        font: 'inherit',
        fontSize: 13,
        cursor: 'pointer',
        color: danger ? 'var(--danger)' : 'var(--text-secondary)',
      }}
    >
      {children}
    </button>
  );
}

/** Runs a dialog's submit once at a time: repeats while it is on its way are dropped. */
function useOneSubmit(submit: () => Promise<void>): { busy: boolean; run: () => void } {
  const [busy, setBusy] = useState(false);
  const inFlight = useRef(false);
  const run = () => {
    if (inFlight.current) return;
    inFlight.current = true;
    setBusy(true);
    void submit().finally(() => {
      inFlight.current = false;
      setBusy(false);
    });
  };
  return { busy, run };
}

/** Closes on a press outside the element and on Escape. */
function useDismiss(onClose: () => void) {
  const ref = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    const onDown = (e: MouseEvent) => {
      if (ref.current && e.target instanceof Node && !ref.current.contains(e.target)) close.current();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') close.current();
    };
    window.addEventListener('mousedown', onDown);
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('mousedown', onDown);
      window.removeEventListener('keydown', onKey);
    };
  }, []);
  return ref;
}

export interface NodeContextMenuProps {
  nodeId: string;
  pos: MenuPos;
  onClose: () => void;
  onConnect: (nodeId: string) => void;
  onEntityType: (nodeId: string) => void;
  onDelete: (nodeId: string) => void;
}

export function NodeContextMenu({ nodeId, pos, onClose, onConnect, onEntityType, onDelete }: NodeContextMenuProps) {
  const t = useT();
  const node = useMapStore((s) => s.nodes.get(nodeId));
  const isMapRoot = useMapStore((s) => s.map?.rootNodeId === nodeId);
  const ref = useDismiss(onClose);
  if (!node) return null;
  const choose = (action: () => void) => () => {
    onClose();
    action();
  };
  return (
    <div ref={ref} data-testid="node-context-menu" style={{ ...MENU_STYLE, left: pos.x, top: pos.y, minWidth: 180, padding: '4px 0' }}>
      <MenuItem testId="ctx-rename" hoverBg="var(--bg-hover)" onClick={choose(() => useMapStore.getState().setEditingNode(nodeId))}>
        {t('plan.rename', { title: shortTitle(node.title) })}
      </MenuItem>
      <MenuItem testId="ctx-connect" hoverBg="var(--bg-hover)" onClick={choose(() => onConnect(nodeId))}>
        {t('plan.connectTo')}
      </MenuItem>
      <MenuItem testId="ctx-entity" hoverBg="var(--bg-hover)" onClick={choose(() => onEntityType(nodeId))}>
        {t('plan.changeEntityType')}
      </MenuItem>
      {node.parentId !== null && !isMapRoot && (
        <MenuItem testId="ctx-detach" hoverBg="var(--bg-hover)" onClick={choose(() => void useMapStore.getState().detachNode(nodeId))}>
          {t('plan.detachFromParent')}
        </MenuItem>
      )}
      <div style={{ height: 1, background: 'var(--border-subtle)', margin: '4px 0' }} />
      <MenuItem testId="ctx-delete" danger hoverBg="var(--bg-hover)" onClick={choose(() => onDelete(nodeId))}>
        {t('plan.delete')}
      </MenuItem>
    </div>
  );
}

export function ConnectionMenu({ connectionId, pos, onClose }: { connectionId: string; pos: MenuPos; onClose: () => void }) {
  const t = useT();
  const conn = useMapStore((s) => s.connections.get(connectionId));
  const nodes = useMapStore((s) => s.nodes);
  const ref = useDismiss(onClose);
  if (!conn) return null;
  const titleOf = (id: string) => {
    const n = nodes.get(id);
    return n ? shortTitle(n.title) : '?';
  };
  const info = qualifierInfo(conn.qualifier ?? null);
  return (
    <div ref={ref} data-testid="connection-menu" style={{ ...MENU_STYLE, left: pos.x, top: pos.y, minWidth: 200, padding: '6px 0 4px' }}>
      <div style={{ padding: '0 14px 6px', fontSize: 12, color: 'var(--text-soft-hi)', maxWidth: 260 }}>
        <div style={{ whiteSpace: 'nowrap', overflow: 'hidden', textOverflow: 'ellipsis' }}>
          {titleOf(conn.sourceId)} <span style={{ color: 'var(--link-teal)' }}>↔</span> {titleOf(conn.targetId)}
        </div>
        <div style={{ color: 'var(--text-dim)' }} data-testid="connection-menu-kind">
          {info ? `${t('plan.link')} ${info.chip.toLowerCase()}` : t('plan.linkNoQuestion')}
        </div>
      </div>
      <div style={{ height: 1, background: 'var(--border-subtle)', margin: '0 0 4px' }} />
      <MenuItem
        testId="conn-remove"
        danger
        hoverBg="var(--warn-bg)"
        onClick={() => {
          onClose();
          void useMapStore.getState().deleteConnection(connectionId);
        }}
      >
        {t('plan.removeLink')}
      </MenuItem>
    </div>
  );
}

const BUTTON_ROW: CSSProperties = { display: 'flex', gap: 8, justifyContent: 'flex-end', marginTop: 16 };

export function ConnectDialog({ sourceId, onClose }: { sourceId: string; onClose: () => void }) {
  const t = useT();
  const nodes = useMapStore((s) => s.nodes);
  const connections = useMapStore((s) => s.connections);
  const source = nodes.get(sourceId);
  const joined = new Set<string>();
  for (const c of connections.values()) {
    if (c.sourceId === sourceId) joined.add(c.targetId);
    if (c.targetId === sourceId) joined.add(c.sourceId);
  }
  const candidates = [...nodes.values()].filter((n) => n.id !== sourceId && !joined.has(n.id));
  const [target, setTarget] = useState<string | null>(() => candidates[0]?.id ?? null);
  const [qualifier, setQualifier] = useState<string>('relates');
  const confirm = useOneSubmit(async () => {
    if (target === null) return;
    await useMapStore.getState().createConnection(sourceId, target, qualifier);
    onClose();
  });
  if (!source) return null;
  return (
    <Modal title={t('plan.connectTitle', { title: shortTitle(source.title) })} onClose={onClose}>
      {candidates.length === 0 ? (
        <p style={{ color: 'var(--text-dim)', fontSize: 13 }}>{t('plan.connectEmpty')}</p>
      ) : (
        <select data-testid="connect-target" style={DIALOG_FIELD_STYLE} value={target ?? ''} onChange={(e) => setTarget(e.target.value)}>
          {candidates.map((n) => (
            <option key={n.id} value={n.id}>
              {n.title}
            </option>
          ))}
        </select>
      )}
      <div style={{ marginTop: 12 }}>
        <div style={{ fontSize: 12, color: 'var(--text-dim)', marginBottom: 6 }}>{t('plan.connectQuestion')}</div>
        <div data-testid="connect-qualifier" style={{ display: 'flex', gap: 4, flexWrap: 'wrap' }}>
          {CONNECTION_QUALIFIER_CHOICES.map((id) => {
            const chosen = id === qualifier;
            const entry = QUALIFIER_CATALOGUE[id];
            return (
              <button
                key={id}
                type="button"
                data-testid={`connect-qualifier-${id}`}
                aria-pressed={chosen}
                title={entry.hint}
                onClick={() => setQualifier(id)}
                style={{
                  padding: '3px 10px',
                  fontSize: 12,
                  cursor: 'pointer',
                  borderRadius: 999,
                  border: chosen ? '1px solid var(--accent)' : '1px solid var(--border-strong)',
                  background: chosen ? 'var(--ok-bg)' : 'none',
                  color: chosen ? 'var(--ok-text)' : 'var(--text-secondary)',
                }}
              >
                {entry.chip}
              </button>
            );
          })}
        </div>
      </div>
      <div style={BUTTON_ROW}>
        <button type="button" onClick={onClose}>
          {t('plan.cancel')}
        </button>
        <button type="button" data-testid="connect-confirm" style={DIALOG_PRIMARY_BUTTON_STYLE} disabled={target === null || confirm.busy} onClick={confirm.run}>
          {t('plan.connect')}
        </button>
      </div>
    </Modal>
  );
}

export function EntityTypeDialog({ nodeId, onClose }: { nodeId: string; onClose: () => void }) {
  const t = useT();
  const node = useMapStore((s) => s.nodes.get(nodeId));
  const [draft, setDraft] = useState(() => node?.entityType ?? '');
  const save = useOneSubmit(async () => {
    const value = draft.trim();
    await useMapStore.getState().setEntityType(nodeId, value === '' ? null : value);
    onClose();
  });
  if (!node) return null;
  return (
    <Modal title={t('plan.entityTypeTitle', { title: shortTitle(node.title) })} onClose={onClose}>
      <p style={{ color: 'var(--text-dim)', fontSize: 12, margin: '0 0 8px' }}>{t('plan.entityTypeDescription')}</p>
      <input
        data-testid="entity-type-input"
        autoFocus
        list="entity-suggestions"
        style={DIALOG_FIELD_STYLE}
        value={draft}
        onChange={(e) => setDraft(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') save.run();
        }}
      />
      <datalist id="entity-suggestions">
        {ENTITY_TYPE_SUGGESTIONS.map((s) => (
          <option key={s} value={s} />
        ))}
      </datalist>
      <div style={BUTTON_ROW}>
        <button type="button" onClick={onClose}>
          {t('plan.cancel')}
        </button>
        <button type="button" data-testid="entity-type-confirm" style={DIALOG_PRIMARY_BUTTON_STYLE} disabled={save.busy} onClick={save.run}>
          {t('plan.save')}
        </button>
      </div>
    </Modal>
  );
}
