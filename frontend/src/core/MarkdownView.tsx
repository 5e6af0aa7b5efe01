import Markdown, { type Components } from 'react-markdown';
import { ExternalLink, webAddress } from './links';

/** Links only to web addresses; any other link shows as its text. */
const WEB_LINKS_ONLY: Components = {
  a: ({ href, children }) => (webAddress(href) ? <ExternalLink href={href}>{children}</ExternalLink> : <span>{children}</span>),
};

/**
 * Markdown shown through a CommonMark renderer with its safe defaults: raw
 * HTML appears as text, and link and image addresses are kept only when
 * relative or of the schemes http(s), irc(s), mailto and xmpp. With
 * `webLinksOnly` (text written by a model or found on the web) only http(s)
 * links stay links, opening a new window.
 */
export function MarkdownView({ text, webLinksOnly = false }: { text: string; webLinksOnly?: boolean }) {
  return <Markdown components={webLinksOnly ? WEB_LINKS_ONLY : undefined}>{text}</Markdown>;
}
