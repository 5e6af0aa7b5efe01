/**
 * The rules that turn a map into a document, shared by the interface's
 * document view and the engine's exports so the two cannot drift apart:
 * the section order, heading levels by depth, footnote numbering, the
 * bibliography and the fixed words of each language.
 */

/** @type {Intl.Collator | undefined} */
let collator;
// Made on first use: making a collator costs the engine's start tens of milliseconds.
/** @param {string} a @param {string} b */
const compareText = (a, b) => (collator ??= new Intl.Collator()).compare(a, b);

/** The fixed words of an exported document, by language. */
export const DOCUMENT_WORDS = {
  it: {
    noteLabel: 'Nota',
    notesTitle: 'Note',
    sourceLabel: 'Fonte:',
    bibliography: 'Bibliografia',
    citedIn: 'citata in',
    quoteOpen: '«',
    quoteClose: '»',
    page: 'Pagina',
  },
  en: {
    noteLabel: 'Note',
    notesTitle: 'Notes',
    sourceLabel: 'Source:',
    bibliography: 'Bibliography',
    citedIn: 'cited in',
    quoteOpen: '"',
    quoteClose: '"',
    page: 'Page',
  },
};

/** Sections deeper than this are plain bold paragraphs instead of headings. */
export const DEEPEST_HEADING_DEPTH = 4;

/**
 * The heading level of a section at `depth` (0 at the top): 2 to 6, or null for a paragraph.
 * @param {number} depth
 * @returns {number | null}
 */
export function headingLevel(depth) {
  return depth <= DEEPEST_HEADING_DEPTH ? depth + 2 : null;
}

/**
 * @typedef {{ id: string, parentId: string | null, positionX: number, positionY: number, title: string, contentJson?: unknown }} RuleNode
 * @typedef {{ id: string, nodeId: string, sourceId: string, sourceUrl: string, sourceTitle: string, quote: string, locator: string | null, createdAt: string }} RuleCitation
 */

/**
 * Siblings (and top-level nodes) stand by y, then x, then title in the locale's collation.
 * @param {RuleNode} a
 * @param {RuleNode} b
 */
export function siblingOrder(a, b) {
  return a.positionY - b.positionY || a.positionX - b.positionX || compareText(a.title, b.title);
}

/**
 * The children of each parent (the nodes `attached` to theirs) and the
 * top-level nodes, each in sibling order, the root first among the tops.
 * @template {RuleNode} T
 * @param {readonly T[]} nodes
 * @param {string | null} rootId
 * @param {(n: T) => boolean} attached
 * @returns {{ children: Map<string, T[]>, tops: T[] }}
 */
export function sortedTree(nodes, rootId, attached) {
  /** @type {Map<string, T[]>} */
  const children = new Map();
  /** @type {T[]} */
  const tops = [];
  for (const n of nodes) {
    if (n.parentId !== null && attached(n)) {
      const list = children.get(n.parentId);
      if (list) list.push(n);
      else children.set(n.parentId, [n]);
    } else tops.push(n);
  }
  tops.sort(siblingOrder);
  for (const list of children.values()) list.sort(siblingOrder);
  if (rootId !== null) {
    const i = tops.findIndex((n) => n.id === rootId && n.parentId === null);
    if (i > 0) tops.unshift(...tops.splice(i, 1));
  }
  return { children, tops };
}

/**
 * Depth-first pre-order of the map's nodes, the root first; nodes in a parent loop are left out.
 * @template {RuleNode} T
 * @param {readonly T[]} nodes
 * @param {string | null} rootId
 * @returns {Array<{ node: T, depth: number }>}
 */
export function documentOrder(nodes, rootId) {
  const ids = new Set(nodes.map((n) => n.id));
  const { children, tops } = sortedTree(nodes, rootId, (n) => n.parentId !== null && ids.has(n.parentId));
  /** @type {Array<{ node: T, depth: number }>} */
  const out = [];
  const visited = new Set();
  /** @type {Array<{ node: T, depth: number }>} */
  const stack = [];
  for (let i = tops.length - 1; i >= 0; i--) stack.push({ node: tops[i], depth: 0 });
  while (stack.length > 0) {
    const item = /** @type {{ node: T, depth: number }} */ (stack.pop());
    if (visited.has(item.node.id)) continue;
    visited.add(item.node.id);
    out.push(item);
    const kids = children.get(item.node.id);
    if (kids) for (let i = kids.length - 1; i >= 0; i--) stack.push({ node: kids[i], depth: item.depth + 1 });
  }
  return out;
}

/** @param {unknown} v */
const textOf = (v) => (typeof v === 'string' ? v : '');

/**
 * Footnotes: walking the order, each node's citations by `createdAt` then `id`
 * get the next number from 1. Citations of nodes outside the order get none.
 * @template {RuleCitation} C
 * @param {ReadonlyArray<{ node: { id: string } }>} order
 * @param {readonly C[]} citations
 * @returns {Array<{ n: number, citation: C }>}
 */
export function documentFootnotes(order, citations) {
  const sorted = [...citations].sort(
    (a, b) => compareText(textOf(a.createdAt), textOf(b.createdAt)) || compareText(textOf(a.id), textOf(b.id)),
  );
  /** @type {Map<string, C[]>} */
  const byNode = new Map();
  for (const c of sorted) {
    const list = byNode.get(c.nodeId);
    if (list) list.push(c);
    else byNode.set(c.nodeId, [c]);
  }
  /** @type {Array<{ n: number, citation: C }>} */
  const footnotes = [];
  for (const { node } of order) {
    for (const citation of byNode.get(node.id) ?? []) footnotes.push({ n: footnotes.length + 1, citation });
  }
  return footnotes;
}

/**
 * @typedef {{ sourceId: string, url: string, title: string, fns: number[] }} BibliographyEntry
 */

/**
 * One entry per cited source, in the order of its first footnote, with all its footnote numbers.
 * @param {ReadonlyArray<{ n: number, citation: RuleCitation }>} footnotes
 * @returns {BibliographyEntry[]}
 */
export function documentBibliography(footnotes) {
  /** @type {Map<string, BibliographyEntry>} */
  const bySource = new Map();
  /** @type {BibliographyEntry[]} */
  const entries = [];
  for (const { n, citation } of footnotes) {
    let entry = bySource.get(citation.sourceId);
    if (!entry) {
      const url = textOf(citation.sourceUrl);
      entry = { sourceId: citation.sourceId, url, title: textOf(citation.sourceTitle) || url, fns: [] };
      bySource.set(citation.sourceId, entry);
      entries.push(entry);
    }
    // Footnote numbers are unique: each one is added once.
    entry.fns.push(n);
  }
  return entries;
}

/**
 * A source address that may be shown as a link: http(s) only.
 * @param {unknown} url
 */
export function isWebLink(url) {
  return /^https?:\/\//i.test(textOf(url));
}

/**
 * The content's markdown, or "".
 * @param {unknown} content
 */
export function contentMarkdown(content) {
  const md = content && typeof content === 'object' ? /** @type {{ markdown?: unknown }} */ (content).markdown : undefined;
  return typeof md === 'string' ? md : '';
}

/**
 * The content's notes: non-blank texts of a list as they are, or one non-blank text trimmed.
 * @param {unknown} content
 * @returns {string[]}
 */
export function contentNotes(content) {
  const notes = content && typeof content === 'object' ? /** @type {{ notes?: unknown }} */ (content).notes : undefined;
  if (Array.isArray(notes)) return notes.filter((n) => typeof n === 'string' && n.trim() !== '');
  if (typeof notes === 'string' && notes.trim() !== '') return [notes.trim()];
  return [];
}

/**
 * The whole document of a map: sections in order with their heading level,
 * markdown, notes and footnote numbers; the footnotes; the bibliography.
 * @template {RuleNode} T
 * @template {RuleCitation} C
 * @param {readonly T[]} nodes
 * @param {string | null} rootId
 * @param {readonly C[]} citations
 */
export function buildDocument(nodes, rootId, citations) {
  const order = documentOrder(nodes, rootId);
  const footnotes = documentFootnotes(order, citations);
  /** @type {Map<string, number[]>} */
  const fnsByNode = new Map();
  for (const f of footnotes) {
    const list = fnsByNode.get(f.citation.nodeId);
    if (list) list.push(f.n);
    else fnsByNode.set(f.citation.nodeId, [f.n]);
  }
  const sections = order.map(({ node, depth }) => ({
    node,
    depth,
    level: headingLevel(depth),
    markdown: contentMarkdown(node.contentJson),
    notes: contentNotes(node.contentJson),
    footnotes: fnsByNode.get(node.id) ?? [],
  }));
  return { sections, footnotes, bibliography: documentBibliography(footnotes) };
}
