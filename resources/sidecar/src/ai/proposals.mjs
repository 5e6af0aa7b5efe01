/**
 * Proposals: the function tools offered to the model when a question carries
 * the map, and the checks every call passes before it reaches the user. A
 * call is dropped unless its ids name nodes of the question's map, its texts
 * are texts, and a citation's address is one of this answer's sources; the
 * parent's title comes from the map itself, and a quote is cut to 5000
 * characters.
 */

/** Longest quote of a citation proposal (characters). */
export const MAX_QUOTE = 5000;
/** Longest title of a proposed node. */
const MAX_TITLE = 1000;
/** Longest markdown or note of a proposal. */
const MAX_MARKDOWN = 200_000;

/** @typedef {import('./adapters.mjs').ToolDefinition} ToolDefinition */

/** @type {ToolDefinition} */
const NODE_TOOL = {
  name: 'propose_node',
  description: 'Propose a new node under an existing node of the map.',
  parameters: {
    type: 'object',
    properties: {
      parentNodeId: { type: 'string', description: 'id of the existing parent node' },
      title: { type: 'string', description: 'title of the new node' },
      markdown: { type: 'string', description: 'optional first content, in Markdown' },
      note: { type: 'string', description: 'optional short reason shown to the user' },
    },
    required: ['parentNodeId', 'title'],
  },
};

/** @type {ToolDefinition} */
const CONTENT_TOOL = {
  name: 'propose_content',
  description: 'Propose new Markdown content for an existing node, appended to its content or replacing it.',
  parameters: {
    type: 'object',
    properties: {
      nodeId: { type: 'string', description: 'id of the existing node' },
      markdown: { type: 'string', description: 'the content, in Markdown' },
      mode: { type: 'string', enum: ['append', 'replace'] },
      note: { type: 'string', description: 'optional short reason shown to the user' },
    },
    required: ['nodeId', 'markdown'],
  },
};

/** @type {ToolDefinition} */
const CITATION_TOOL = {
  name: 'propose_citation',
  description: 'Propose citing a passage of one of the numbered web sources on an existing node.',
  parameters: {
    type: 'object',
    properties: {
      nodeId: { type: 'string', description: 'id of the existing node' },
      sourceUrl: { type: 'string', description: 'address of the web source, exactly as listed' },
      sourceTitle: { type: 'string' },
      quote: { type: 'string', description: 'the passage quoted from the source' },
      note: { type: 'string', description: 'optional short reason shown to the user' },
    },
    required: ['nodeId', 'sourceUrl', 'quote'],
  },
};

/**
 * The tools offered: none without the map; the citation tool only when the
 * answer has sources.
 * @param {boolean} withMap
 * @param {boolean} withSources
 * @returns {ToolDefinition[]}
 */
export function proposalTools(withMap, withSources) {
  if (!withMap) return [];
  return withSources ? [NODE_TOOL, CONTENT_TOOL, CITATION_TOOL] : [NODE_TOOL, CONTENT_TOOL];
}

/**
 * @param {unknown} value
 * @param {number} max
 * @returns {value is string}
 */
const filled = (value, max) => typeof value === 'string' && value.trim() !== '' && value.length <= max;

/**
 * An optional text member: copied when it is a text within its cap.
 * @param {Record<string, unknown>} args
 * @param {string} name
 * @param {number} max
 */
function optional(args, name, max) {
  const value = args[name];
  return typeof value === 'string' && value !== '' && value.length <= max ? { [name]: value } : {};
}

/**
 * @typedef {object} ProposalScope
 * @property {Map<string, { title: string }>} nodes  the question's map, by node id
 * @property {Array<{ url: string, title: string }>} sources  this answer's sources
 */

/**
 * The proposal event of one tool call, or null when the call is invalid.
 * @param {import('./adapters.mjs').ToolCall} call
 * @param {ProposalScope} scope
 * @returns {Record<string, string | undefined> | null}
 */
export function checkProposal(call, scope) {
  const args = call.args;
  if (typeof args !== 'object' || args === null || Array.isArray(args)) return null;
  const a = /** @type {Record<string, unknown>} */ (args);
  switch (call.name) {
    case 'propose_node': {
      if (typeof a.parentNodeId !== 'string' || !filled(a.title, MAX_TITLE)) return null;
      const parent = scope.nodes.get(a.parentNodeId);
      if (!parent) return null;
      return {
        type: 'proposal',
        proposalType: 'node',
        title: a.title.trim(),
        parentTitle: parent.title,
        parentNodeId: a.parentNodeId,
        ...optional(a, 'markdown', MAX_MARKDOWN),
        ...optional(a, 'note', MAX_MARKDOWN),
      };
    }
    case 'propose_content': {
      if (typeof a.nodeId !== 'string' || !scope.nodes.has(a.nodeId) || !filled(a.markdown, MAX_MARKDOWN)) return null;
      if (a.mode !== undefined && a.mode !== 'append' && a.mode !== 'replace') return null;
      return {
        type: 'proposal',
        proposalType: 'content',
        nodeId: a.nodeId,
        markdown: a.markdown,
        mode: a.mode === 'replace' ? 'replace' : 'append',
        ...optional(a, 'note', MAX_MARKDOWN),
      };
    }
    case 'propose_citation': {
      if (typeof a.nodeId !== 'string' || !scope.nodes.has(a.nodeId) || typeof a.sourceUrl !== 'string') return null;
      const source = scope.sources.find((s) => s.url === a.sourceUrl);
      if (!source || typeof a.quote !== 'string' || a.quote.trim() === '') return null;
      const title = typeof a.sourceTitle === 'string' && a.sourceTitle.trim() ? a.sourceTitle.trim().slice(0, MAX_TITLE) : source.title;
      return {
        type: 'proposal',
        proposalType: 'citation',
        nodeId: a.nodeId,
        sourceUrl: source.url,
        ...(title ? { sourceTitle: title } : {}),
        quote: cutQuote(a.quote.trim()),
        ...optional(a, 'note', MAX_MARKDOWN),
      };
    }
    default:
      return null;
  }
}

/**
 * A quote cut to MAX_QUOTE characters, never inside a surrogate pair.
 * @param {string} quote
 */
export function cutQuote(quote) {
  if (quote.length <= MAX_QUOTE) return quote;
  const end = /[\uD800-\uDBFF]/.test(quote[MAX_QUOTE - 1] ?? '') ? MAX_QUOTE - 1 : MAX_QUOTE;
  return quote.slice(0, end);
}
