import { useEffect, type CSSProperties, type ReactNode } from 'react';
import { useT } from './i18n';

export const DIALOG_FIELD_STYLE: CSSProperties = {
  width: '100%',
  boxSizing: 'border-box',
  background: 'var(--bg-inset)',
  border: '1px solid var(--border-strong)',
  color: 'var(--text-primary)',
  borderRadius: 6,
  padding: '8px 10px',
  fontFamily: 'inherit',
  fontSize: 13,
};

export const DIALOG_PRIMARY_BUTTON_STYLE: CSSProperties = {
  background: 'var(--accent)',
  color: 'var(--accent-ink)',
  border: 'none',
  borderRadius: 6,
  padding: '8px 16px',
  fontWeight: 600,
  cursor: 'pointer',
};

/** The dimmed layer over the whole window that centres a dialog. */
export const DIALOG_LAYER_STYLE: CSSProperties = {
  position: 'fixed',
  inset: 0,
  background: 'var(--backdrop)',
  display: 'flex',
  alignItems: 'center',
  justifyContent: 'center',
  zIndex: 70,
};

/** A dialog's box. */
export const DIALOG_BOX_STYLE: CSSProperties = {
  background: 'var(--bg-surface)',
  border: '1px solid var(--border-strong)',
  borderRadius: 10,
  padding: 18,
  minWidth: 340,
  maxWidth: 480,
  boxShadow: 'var(--shadow-pop)',
};

export interface ModalProps {
  title: string;
  children?: ReactNode;
  onClose: () => void;
}

/** The frame of every dialog: closes on Escape and on a press on the dimmed layer. */
export function Modal({ title, children, onClose }: ModalProps) {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);

  return (
    <div
      role="dialog"
      aria-label={title}
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
      style={DIALOG_LAYER_STYLE}
    >
      <div style={DIALOG_BOX_STYLE}>
        <h3 style={{ margin: '0 0 12px', fontSize: 15, color: 'var(--text-primary)' }}>{title}</h3>
        {children}
      </div>
    </div>
  );
}

export interface ConfirmDialogProps {
  title: string;
  message: string;
  confirmLabel: string;
  testId: string;
  onConfirm: () => void;
  onClose: () => void;
}

export function ConfirmDialog({ title, message, confirmLabel, testId, onConfirm, onClose }: ConfirmDialogProps) {
  const t = useT();
  return (
    <Modal title={title} onClose={onClose}>
      <p style={{ color: 'var(--text-secondary)', fontSize: 13, margin: 0 }}>{message}</p>
      <div style={{ display: 'flex', justifyContent: 'flex-end', gap: 8, marginTop: 16 }}>
        <button type="button" onClick={onClose}>
          {t('plan.cancel')}
        </button>
        <button
          type="button"
          data-testid={testId}
          style={{ ...DIALOG_PRIMARY_BUTTON_STYLE, background: 'var(--danger-bg)' }}
          onClick={() => {
            onConfirm();
            onClose();
          }}
        >
          {confirmLabel}
        </button>
      </div>
    </Modal>
  );
}
