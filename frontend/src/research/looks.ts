// The looks shared by the research panel's sections.
import type { CSSProperties } from 'react';

export const section: CSSProperties = { border: '1px solid var(--border-subtle)', borderRadius: 8, padding: 10 };
export const heading: CSSProperties = { fontSize: 12, letterSpacing: 1, textTransform: 'uppercase', color: 'var(--text-dim)' };
export const button: CSSProperties = {
  background: 'var(--bg-hover)',
  border: '1px solid var(--border-strong)',
  color: 'var(--text-primary)',
  borderRadius: 6,
  padding: '5px 10px',
  cursor: 'pointer',
  font: 'inherit',
  fontSize: 13,
};
export const small = (fontSize: number, extra: CSSProperties = {}): CSSProperties => ({ ...button, fontSize, ...extra });
export const field: CSSProperties = {
  background: 'var(--bg-inset)',
  border: '1px solid var(--border-strong)',
  color: 'var(--text-primary)',
  borderRadius: 6,
  padding: '5px 8px',
  font: 'inherit',
};
export const chip: CSSProperties = {
  background: 'var(--ok-bg)',
  border: '1px solid var(--ok-border)',
  color: 'var(--ok-text)',
  borderRadius: 999,
  padding: '2px 10px',
  fontSize: 11,
  whiteSpace: 'nowrap',
};
export const card: CSSProperties = { border: '1px solid var(--border-subtle)', borderRadius: 8, padding: 8 };
export const box = (border: string, background: string): CSSProperties => ({ marginTop: 8, border: `1px solid ${border}`, background, borderRadius: 8, padding: 10 });
export const dangerButton = (fontSize = 12): CSSProperties =>
  small(fontSize, { background: 'var(--danger-fill)', color: 'var(--danger-soft)', border: '1px solid var(--danger-border)' });
export const okButton = (fontSize = 13): CSSProperties => small(fontSize, { background: 'var(--ok-bg)', color: 'var(--ok-text)', border: '1px solid var(--ok-border)' });
export const errorLine: CSSProperties = { marginTop: 8, color: 'var(--danger)', fontSize: 12 };
export const dim = (fontSize: number): CSSProperties => ({ fontSize, color: 'var(--text-dim)' });
export const oneLine: CSSProperties = { whiteSpace: 'nowrap', overflow: 'hidden', textOverflow: 'ellipsis' };
