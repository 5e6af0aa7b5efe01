/**
 * A map as a document in the exported formats. The order, levels, numbering
 * and fixed words come from the rules shared with the interface.
 */
import { DOCUMENT_WORDS, buildDocument, isWebLink } from '../shared/document-rules.mjs';

/**
 * @typedef {object} MapCitation
 * @property {string} id
 * @property {string} nodeId
 * @property {string} sourceId
 * @property {string} sourceUrl
 * @property {string} sourceTitle
 * @property {string} quote
 * @property {string | null} locator
 * @property {string} createdAt
 */

/**
 * @typedef {object} ExportInput
 * @property {{ id: string, title: string, rootNodeId: string | null }} map
 * @property {any[]} nodes         node records
 * @property {any[]} connections   connection records
 * @property {MapCitation[]} citations
 * @property {'it' | 'en'} lang
 */

/** @param {ExportInput} input */
export function documentOf(input) {
  return { ...buildDocument(input.nodes, input.map.rootNodeId, input.citations), words: DOCUMENT_WORDS[input.lang] };
}

/**
 * Plain text made safe inside Markdown: the characters that would start
 * emphasis, links, code or HTML are escaped; line breaks become blanks.
 * @param {string} text
 */
export function mdText(text) {
  return text.replace(/[\r\n]+/g, ' ').replace(/[\\`*_[\]<>#|]/g, (c) => `\\${c}`);
}

/** @param {string} url */
function mdLink(url) {
  return isWebLink(url) && !/[\s<>]/.test(url) ? `<${url}>` : mdText(url);
}

/**
 * A footnote's text after its number.
 * @param {MapCitation} c
 * @param {typeof DOCUMENT_WORDS.it} w
 * @param {(s: string) => string} esc
 */
export function footnoteText(c, w, esc) {
  const locator = c.locator ? ` (${esc(c.locator)})` : '';
  return `${w.quoteOpen}${esc(c.quote)}${w.quoteClose}${locator} — ${w.sourceLabel} ${esc(c.sourceTitle || c.sourceUrl)}, `;
}

/** @param {ExportInput} input */
export function toMarkdown(input) {
  const doc = documentOf(input);
  const w = doc.words;
  const out = [`# ${mdText(input.map.title)}`, ''];
  for (const s of doc.sections) {
    const marks = s.footnotes.map((n) => ` [${n}]`).join('');
    out.push(s.level === null ? `**${mdText(s.node.title)}**${marks}` : `${'#'.repeat(s.level)} ${mdText(s.node.title)}${marks}`, '');
    if (s.markdown.trim() !== '') out.push(s.markdown.replace(/\s+$/, ''), '');
    for (const note of s.notes) out.push(`> **${w.noteLabel}** — ${mdText(note)}`, '');
  }
  if (doc.footnotes.length > 0) {
    out.push(`## ${w.notesTitle}`, '');
    for (const { n, citation } of doc.footnotes) out.push(`[${n}] ${footnoteText(citation, w, mdText)}${mdLink(citation.sourceUrl)}`, '');
  }
  if (doc.bibliography.length > 0) {
    out.push(`## ${w.bibliography}`, '');
    for (const b of doc.bibliography) out.push(`- ${mdText(b.title)} — ${mdLink(b.url)} — ${w.citedIn} ${b.fns.map((n) => `[${n}]`).join(', ')}`);
    out.push('');
  }
  return out.join('\n');
}

/** @param {ExportInput} input */
export function toJson(input) {
  const doc = documentOf(input);
  return {
    format: 'velmorant-map-export',
    version: 1,
    lang: input.lang,
    map: input.map,
    sections: doc.sections.map((s) => ({
      nodeId: s.node.id,
      title: s.node.title,
      depth: s.depth,
      level: s.level,
      markdown: s.markdown,
      notes: s.notes,
      footnotes: s.footnotes,
    })),
    footnotes: doc.footnotes.map(({ n, citation }) => ({ n, ...citation })),
    bibliography: doc.bibliography,
    nodes: input.nodes,
    connections: input.connections,
  };
}

/**
 * A map title as a file name: no separators or control characters, at most
 * 100 characters, never cut inside a character written as a surrogate pair
 * (a lone half of one is replaced too).
 * @param {string} title
 */
export function fileStem(title) {
  return Array.from(title.replace(/[\u0000-\u001f\u007f/\\:*?<>|]|\p{Cs}/gu, '_').trim()).slice(0, 100).join('').trim() || 'map';
}

/**
 * The Content-Disposition of an export: the quoted name only when the title
 * gives a safe printable ASCII one (without it the interface names the file
 * after the map's title itself), and the exact name in filename*.
 * @param {string} title
 * @param {string} ext
 */
export function exportDisposition(title, ext) {
  const name = `${fileStem(title)}.${ext}`;
  const exact = encodeURIComponent(name).replace(/['()*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`);
  const quoted = /^[\x20-\x7e]+$/.test(name) && !/["\\]/.test(name) ? `; filename="${name}"` : '';
  return `attachment${quoted}; filename*=UTF-8''${exact}`;
}
