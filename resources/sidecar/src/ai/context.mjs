/**
 * What a question lets leave the machine, and nothing more: the map is read
 * only when the question carries the confirmed map context, and then only
 * what its scope allows ("titles": titles and ids; "titles+content": also
 * each node's markdown and notes). The cosmos summary and the document
 * outline go as the interface sent them; web sources only as found with the
 * confirmed query.
 */

import { notFound } from '../errors.mjs';

/** @typedef {import('better-sqlite3').Database} DB */

/**
 * @typedef {object} MapNode
 * @property {string} id
 * @property {string} title
 * @property {string | null} parentId
 * @property {string} [markdown]   only with scope "titles+content"
 * @property {string[]} [notes]    only with scope "titles+content"
 */

/**
 * @typedef {object} MapView
 * @property {string} id
 * @property {string} title
 * @property {MapNode[]} nodes       in the map's order
 * @property {Map<string, MapNode>} byId
 */

/**
 * Reads one map for a question: with content only when the scope allows it.
 * @param {DB} db
 * @param {string} mapId
 * @param {'titles' | 'titles+content'} include
 * @returns {MapView}
 */
export function readMap(db, mapId, include) {
  const map = /** @type {{ id: string, title: string } | undefined} */ (db.prepare('SELECT id, title FROM maps WHERE id = ?').get(mapId));
  if (!map) throw notFound('map');
  const withContent = include === 'titles+content';
  const rows = /** @type {Array<{ id: string, title: string, parent_id: string | null, content_json?: string }>} */ (
    db
      .prepare(
        withContent
          ? 'SELECT id, title, parent_id, content_json FROM nodes WHERE map_id = ? ORDER BY created_at, rowid'
          : 'SELECT id, title, parent_id FROM nodes WHERE map_id = ? ORDER BY created_at, rowid',
      )
      .all(mapId)
  );
  const nodes = rows.map((row) => {
    /** @type {MapNode} */
    const node = { id: row.id, title: row.title, parentId: row.parent_id };
    if (withContent) {
      let content = {};
      try {
        content = JSON.parse(row.content_json ?? '{}') ?? {};
      } catch {
        content = {};
      }
      const c = /** @type {{ markdown?: unknown, notes?: unknown }} */ (content);
      node.markdown = typeof c.markdown === 'string' ? c.markdown : '';
      node.notes = Array.isArray(c.notes) ? c.notes.filter((n) => typeof n === 'string') : [];
    }
    return node;
  });
  return { id: map.id, title: map.title, nodes, byId: new Map(nodes.map((n) => [n.id, n])) };
}

/**
 * @param {string} text
 * @param {string} indent
 */
const indented = (text, indent) => text.split('\n').join(`\n${indent}`);

/**
 * The map as an indented outline, each node "- [id] title", the focus node
 * marked, content and notes under their node when read.
 * @param {MapView} view
 * @param {string | null} focusNodeId
 */
export function mapOutline(view, focusNodeId) {
  /** @type {Map<string | null, MapNode[]>} */
  const children = new Map();
  for (const node of view.nodes) {
    const parent = node.parentId !== null && view.byId.has(node.parentId) ? node.parentId : null;
    const list = children.get(parent) ?? [];
    list.push(node);
    children.set(parent, list);
  }
  /** @type {string[]} */
  const lines = [];
  const seen = new Set();
  /** @param {MapNode} node @param {number} depth */
  const walk = (node, depth) => {
    if (seen.has(node.id)) return;
    seen.add(node.id);
    const pad = '  '.repeat(depth);
    lines.push(`${pad}- [${node.id}] ${node.title}${node.id === focusNodeId ? ' (focus)' : ''}`);
    if (node.markdown) lines.push(`${pad}  content: ${indented(node.markdown, `${pad}    `)}`);
    for (const note of node.notes ?? []) lines.push(`${pad}  note: ${indented(note, `${pad}    `)}`);
    for (const child of children.get(node.id) ?? []) walk(child, depth + 1);
  };
  for (const top of children.get(null) ?? []) walk(top, 0);
  return lines.join('\n');
}

/**
 * @typedef {object} PromptParts
 * @property {'it' | 'en'} lang
 * @property {{ view: MapView, include: 'titles' | 'titles+content', focusNodeId: string | null, cosmoSummary: string | null } | null} map
 * @property {string | null} documentSummary
 * @property {Array<{ title: string, url: string, snippet?: string, text?: string }>} sources
 * @property {boolean} draft
 * @property {boolean} canPropose
 */

/**
 * The system prompt of a question: instructions, then exactly the context
 * the question allows.
 * @param {PromptParts} parts
 */
export function systemPrompt(parts) {
  const blocks = [
    `You are the assistant of a knowledge-map workspace. Answer in ${parts.lang === 'en' ? 'English' : 'Italian'}, in Markdown, concisely.`,
  ];
  if (parts.canPropose) {
    blocks.push(
      'To suggest changes to the map, call the tools: propose_node for a new node under an existing one, propose_content for new content of an existing node' +
        (parts.sources.length ? ', propose_citation to cite a passage of a numbered web source on a node' : '') +
        '. Use the node ids in square brackets only in tool calls, never in the answer. The user accepts or rejects each proposal.',
    );
  }
  if (parts.draft && parts.canPropose) {
    blocks.push('First-draft mode: for each section node of the map, call propose_content once with a draft of its content.');
  }
  if (parts.map) {
    const scope = parts.map.include === 'titles+content' ? 'titles, content and notes' : 'titles only';
    blocks.push(`Map "${parts.map.view.title}" (${scope}):\n${mapOutline(parts.map.view, parts.map.focusNodeId)}`);
    if (parts.map.cosmoSummary) blocks.push(`Cosmo structure of the map:\n${parts.map.cosmoSummary}`);
  }
  if (parts.documentSummary) blocks.push(`Document outline:\n${parts.documentSummary}`);
  if (parts.sources.length) {
    const lines = parts.sources.map((s, i) => {
      const body = s.text ?? s.snippet ?? '';
      return `[${i + 1}] ${s.title} — ${s.url}${body ? `\n${body}` : ''}`;
    });
    blocks.push(`Web sources (cite them as [n]):\n${lines.join('\n\n')}`);
  }
  return blocks.join('\n\n');
}
