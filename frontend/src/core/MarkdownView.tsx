import Markdown from 'react-markdown';

/**
 * Markdown shown through a CommonMark renderer with its safe defaults: raw
 * HTML appears as text, and link and image addresses are kept only when
 * relative or of the schemes http(s), irc(s), mailto and xmpp.
 */
export function MarkdownView({ text }: { text: string }) {
  return <Markdown>{text}</Markdown>;
}
