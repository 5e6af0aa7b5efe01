import { useEffect, useLayoutEffect, useRef, type CSSProperties, type ReactNode, type RefObject } from 'react';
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

/**
 * Keeps the keyboard inside a confirmation while it is shown: focus starts on the first of
 * `buttons`, Tab and Shift+Tab cycle through them, and when the dialog goes away focus returns to
 * the element that had it before, unless something else has taken it meanwhile.
 */
function useFocusTrap(buttons: readonly RefObject<HTMLButtonElement | null>[]) {
  useLayoutEffect(() => {
    const before = document.activeElement;
    const order = buttons.map((ref) => ref.current).filter((el): el is HTMLButtonElement => el !== null);
    order[0]?.focus();
    // Capture on the window, so that no shortcut of the page behind acts on this Tab.
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Tab' || event.ctrlKey || event.altKey || event.metaKey || order.length === 0) return;
      event.preventDefault();
      event.stopPropagation();
      const at = order.indexOf(document.activeElement as HTMLButtonElement);
      const next = event.shiftKey ? (at <= 0 ? order.length - 1 : at - 1) : (at + 1) % order.length;
      order[next]?.focus();
    };
    // A press inside the dialog but off its buttons (the padding, the dimmed layer) would move focus
    // to the page, and after the dialog has closed on such a press it would undo the hand-back below.
    const layer = order[0]?.closest('[role="dialog"]');
    const onPress = (event: MouseEvent) => {
      const target = event.target as Node | null;
      if (layer && target && layer.contains(target) && !order.some((el) => el.contains(target))) event.preventDefault();
    };
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('mousedown', onPress, true);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('mousedown', onPress, true);
      const now = document.activeElement;
      const ours = now === null || now === document.body || order.includes(now as HTMLButtonElement);
      if (ours && before instanceof HTMLElement && before !== document.body && before.isConnected) before.focus();
    };
    // The buttons live as long as the dialog: the trap is set once per showing.
  }, []);
}

export function ConfirmDialog({ title, message, confirmLabel, testId, onConfirm, onClose }: ConfirmDialogProps) {
  const t = useT();
  const cancelRef = useRef<HTMLButtonElement>(null);
  const confirmRef = useRef<HTMLButtonElement>(null);
  // The step being confirmed is destructive: the keyboard starts on Cancel, so Enter alone loses nothing.
  useFocusTrap([cancelRef, confirmRef]);
  return (
    <Modal title={title} onClose={onClose}>
      <p style={{ color: 'var(--text-secondary)', fontSize: 13, margin: 0 }}>{message}</p>
      <div style={{ display: 'flex', justifyContent: 'flex-end', gap: 8, marginTop: 16 }}>
        <button type="button" ref={cancelRef} onClick={onClose}>
          {t('plan.cancel')}
        </button>
        <button
          type="button"
          ref={confirmRef}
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
