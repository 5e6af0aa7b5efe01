import type { CSSProperties, ReactNode } from 'react';

/** The address when it is an absolute http(s) address, else null. */
export function webAddress(value: unknown): string | null {
  if (typeof value !== 'string') return null;
  let url: URL;
  try {
    url = new URL(value.trim());
  } catch {
    return null;
  }
  return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
}

/**
 * A link made from engine data: a link (opening a new window) only for an
 * http(s) address; anything else is shown as plain text.
 */
export function ExternalLink({ href, children, testId, style }: { href: unknown; children?: ReactNode; testId?: string; style?: CSSProperties }) {
  const address = webAddress(href);
  const content = children ?? (typeof href === 'string' ? href : '');
  if (!address) return <span data-testid={testId}>{content}</span>;
  return (
    <a href={address} target="_blank" rel="noopener noreferrer" data-testid={testId} style={style}>
      {content}
    </a>
  );
}
