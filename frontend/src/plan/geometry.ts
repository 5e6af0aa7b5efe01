// Node boxes, title wrapping, document order, node content helpers, connection
// qualifiers and the tidy tree layout. Pure functions apart from the text-width cache.
import type { NodeContent, NodeRecord } from '../core/records';
import { translate, type TextKey } from '../core/i18n';
import * as rules from '../../../resources/sidecar/src/shared/document-rules.mjs';

export const LABEL_FONT = '13px system-ui, sans-serif';
export const LINE_HEIGHT = 17;
export const MAX_BOX_WIDTH = 280;
export const TEXT_PADDING_X = 28;
export const TEXT_PADDING_Y = 20;
/** Widest title line on one row: 280 − 28 − 2. */
export const MAX_LINE_WIDTH = MAX_BOX_WIDTH - TEXT_PADDING_X - 2;

export const MIN_BOX: Record<'root' | 'topic' | 'node', { w: number; h: number }> = {
  root: { w: 170, h: 54 },
  topic: { w: 148, h: 46 },
  node: { w: 128, h: 40 },
};

// Widths are summed from per-character widths and the kerning of adjacent
// pairs, each measured once: thousands of titles cost a few hundred
// measurements instead of one each. Texts the sum cannot stand for (marks that
// combine, scripts that are shaped, pairs of UTF-16 units) are measured whole
// and kept in a small cache of the most recently used.
const CACHE_LIMIT = 2000;
const PAIR_LIMIT = 8192;
/** One grapheme per UTF-16 unit and no shaping: Latin letters, digits, punctuation and symbols. */
const SUMMABLE = /^[\u0020-\u007e\u00a0-\u024f\u2010-\u2027\u2030-\u205e\u20a0-\u20bf]*$/;
const widthCache = new Map<string, number>();
/** Widths by character code (NaN: not measured yet); summable characters are all below 0x20c0. */
const charWidths = new Float64Array(0x20c0).fill(NaN);
const pairKerning = new Map<number, number>();
let measureContext: CanvasRenderingContext2D | null | undefined;

function context(): CanvasRenderingContext2D | null {
  if (measureContext !== undefined) return measureContext;
  try {
    const canvas = typeof document === 'undefined' ? null : document.createElement('canvas');
    measureContext = canvas ? canvas.getContext('2d') : null;
  } catch {
    measureContext = null;
  }
  if (measureContext) measureContext.font = LABEL_FONT;
  return measureContext;
}

function charWidth(ctx: CanvasRenderingContext2D, code: number): number {
  let w = charWidths[code]!;
  if (Number.isNaN(w)) {
    w = ctx.measureText(String.fromCharCode(code)).width;
    charWidths[code] = w;
  }
  return w;
}

/** How much a pair's width differs from its two characters' (kerning). */
function pairAdjust(ctx: CanvasRenderingContext2D, a: number, b: number): number {
  const key = a * 0x10000 + b;
  let k = pairKerning.get(key);
  if (k === undefined) {
    k = ctx.measureText(String.fromCharCode(a, b)).width - charWidth(ctx, a) - charWidth(ctx, b);
    // Latin text uses a few thousand pairs at most; anything beyond starts again.
    if (pairKerning.size >= PAIR_LIMIT) pairKerning.clear();
    pairKerning.set(key, k);
  }
  return k;
}

/** Width of the text in the label font, in CSS pixels (7 per character without a drawing context). */
export function measureTextWidth(text: string): number {
  const ctx = context();
  if (!ctx) return text.length * 7;
  if (SUMMABLE.test(text)) {
    let width = 0;
    let prev = -1;
    for (let i = 0; i < text.length; i++) {
      const code = text.charCodeAt(i);
      width += charWidth(ctx, code);
      if (prev >= 0) width += pairAdjust(ctx, prev, code);
      prev = code;
    }
    return width;
  }
  const cached = widthCache.get(text);
  if (cached !== undefined) {
    // Most recently used last: the oldest entry is the first to go.
    widthCache.delete(text);
    widthCache.set(text, cached);
    return cached;
  }
  const width = ctx.measureText(text).width;
  if (widthCache.size >= CACHE_LIMIT) widthCache.delete(widthCache.keys().next().value as string);
  widthCache.set(text, width);
  return width;
}

/** Test hook: forget measured widths and the drawing context. */
export function resetTextMeasure(): void {
  widthCache.clear();
  charWidths.fill(NaN);
  pairKerning.clear();
  measureContext = undefined;
}

/** Test hook: how many whole texts the cache holds. */
export function textCacheSize(): number {
  return widthCache.size;
}

/** The title's lines in a box at most `maxWidth` wide (at least one line). */
export function wrapTitle(title: string, maxWidth: number): string[] {
  const trimmed = title.trim();
  if (trimmed === '') return [''];
  const room = maxWidth - TEXT_PADDING_X - 2;
  const lines: string[] = [];
  let current = '';
  for (let word of trimmed.split(/\s+/)) {
    while (word.length > 1 && measureTextWidth(word) > room) {
      let cut = 1;
      for (let n = word.length - 1; n >= 1; n--) {
        if (measureTextWidth(word.slice(0, n)) <= room) {
          cut = n;
          break;
        }
      }
      if (current !== '') {
        lines.push(current);
        current = '';
      }
      lines.push(word.slice(0, cut));
      word = word.slice(cut);
    }
    if (current === '') current = word;
    else if (measureTextWidth(current + ' ' + word) <= room) current = current + ' ' + word;
    else {
      lines.push(current);
      current = word;
    }
  }
  if (current !== '') lines.push(current);
  return lines;
}

export interface Size {
  w: number;
  h: number;
}

/** Box size of a node of this type with this title. */
export function nodeSize(type: string, title: string): Size {
  const min = type === 'root' || type === 'topic' ? MIN_BOX[type] : MIN_BOX.node;
  const width = measureTextWidth(title.trim());
  if (width <= MAX_LINE_WIDTH) {
    return { w: Math.max(min.w, Math.min(width + 30, MAX_BOX_WIDTH)), h: min.h };
  }
  const lines = wrapTitle(title, MAX_BOX_WIDTH);
  return { w: MAX_BOX_WIDTH, h: Math.max(min.h, lines.length * LINE_HEIGHT + TEXT_PADDING_Y) };
}

/** round(v × 100) / 100 with halves upward; not finite → 0; −0 → 0. */
export function round2(v: number): number {
  if (!Number.isFinite(v)) return 0;
  const r = Math.floor(v * 100 + 0.5) / 100;
  return r === 0 ? 0 : r;
}

type LayoutNode = Pick<NodeRecord, 'id' | 'parentId' | 'positionX' | 'positionY' | 'title' | 'type'>;

/** The order of siblings (and of top-level nodes): by y, then x, then title in the locale's collation. */
export const siblingOrder: (a: LayoutNode, b: LayoutNode) => number = rules.siblingOrder;

/** The children of each parent (the nodes `attached` to theirs) and the top-level nodes, each in position order, the root first. */
const sortedTree: <T extends LayoutNode>(nodes: readonly T[], rootId: string | null, attached: (n: T) => boolean) => { children: Map<string, T[]>; tops: T[] } =
  rules.sortedTree;

export const TIDY_GAP_X = 70;
export const TIDY_GAP_CHILD = 26;
export const TIDY_GAP_TREE = 90;

/** Every node laid out as left-to-right trees stacked top to bottom; node id → box centre. */
export function tidyLayout(nodes: readonly LayoutNode[], rootId: string | null): Map<string, { x: number; y: number }> {
  const result = new Map<string, { x: number; y: number }>();
  if (nodes.length === 0) return result;
  const count = nodes.length;
  const indexOf = new Map<string, number>();
  for (let i = 0; i < count; i++) indexOf.set(nodes[i]!.id, i);
  const parentIndex = new Int32Array(count);
  for (let i = 0; i < count; i++) {
    const p = nodes[i]!.parentId;
    // -1: top level; -2: a parent that is not among the nodes.
    parentIndex[i] = p === null ? -1 : (indexOf.get(p) ?? -2);
  }

  // A chain that reaches a missing parent or loops is broken.
  // State per node: 0 unknown, 1 sound, 2 broken, 3 on the chain being walked.
  const state = new Uint8Array(count);
  const path: number[] = [];
  for (let i = 0; i < count; i++) {
    if (state[i] !== 0) continue;
    path.length = 0;
    let cur = i;
    let verdict = 1;
    for (;;) {
      const st = state[cur]!;
      if (st === 1 || st === 2) {
        verdict = st;
        break;
      }
      if (st === 3) {
        verdict = 2;
        break;
      }
      state[cur] = 3;
      path.push(cur);
      const p = parentIndex[cur]!;
      if (p === -1) break;
      if (p === -2) {
        verdict = 2;
        break;
      }
      cur = p;
    }
    for (const k of path) state[k] = verdict;
  }
  const broken = { get: (id: string) => state[indexOf.get(id)!] === 2 };
  const byId = indexOf;

  const { children, tops } = sortedTree(nodes, rootId, (n) => n.parentId !== null && byId.has(n.parentId) && !broken.get(n.id));

  const sizes = new Map<string, Size>();
  const sizeOf = (n: LayoutNode) => {
    let s = sizes.get(n.id);
    if (!s) {
      s = nodeSize(n.type, n.title);
      sizes.set(n.id, s);
    }
    return s;
  };

  // Places a subtree with its top at `top`; returns the bottom of its band.
  const place = (n: LayoutNode, x: number, top: number): number => {
    const { w, h } = sizeOf(n);
    const kids = children.get(n.id);
    if (!kids || kids.length === 0) {
      result.set(n.id, { x: round2(x), y: round2(top + h / 2) });
      return top + h;
    }
    let next = top;
    let firstMid = 0;
    let lastMid = 0;
    let bottom = top;
    kids.forEach((kid, i) => {
      const cx = x + w / 2 + TIDY_GAP_X + sizeOf(kid).w / 2;
      const kidBottom = place(kid, cx, next);
      const mid = (next + kidBottom) / 2;
      if (i === 0) firstMid = mid;
      lastMid = mid;
      bottom = kidBottom;
      next = kidBottom + TIDY_GAP_CHILD;
    });
    const span = bottom - top;
    const cy = span >= h ? (firstMid + lastMid) / 2 : top + h / 2;
    result.set(n.id, { x: round2(x), y: round2(cy) });
    return Math.max(top + h, top + span);
  };

  let top = 0;
  for (const t of tops) {
    const bottom = place(t, sizeOf(t).w / 2, top);
    top = bottom + TIDY_GAP_TREE;
  }
  return result;
}

export interface OrderedNode<T> {
  node: T;
  depth: number;
}

/** Depth-first pre-order of the map's nodes; nodes in a parent loop are left out. */
export function documentOrder<T extends LayoutNode>(nodes: readonly T[], rootId: string | null): OrderedNode<T>[] {
  return rules.documentOrder(nodes, rootId);
}

/** The content's markdown, or "". */
export function nodeMarkdown(content: NodeContent | null | undefined): string {
  return rules.contentMarkdown(content);
}

/** The content's notes: non-blank texts of a list as they are, or one non-blank text trimmed. */
export function nodeNotes(content: NodeContent | null | undefined): string[] {
  return rules.contentNotes(content);
}

export const QUESTION_QUALIFIERS = ['who', 'what', 'where', 'when', 'how', 'need'] as const;
/** The choices for a new connection. */
export const CONNECTION_QUALIFIER_CHOICES = [...QUESTION_QUALIFIERS, 'relates'] as const;

export const QUALIFIER_IDS = [
  'who',
  'what',
  'where',
  'when',
  'how',
  'need',
  'relates',
  'supports',
  'refutes',
  'causes',
  'part-of',
  'unverified',
] as const;
export type QualifierId = (typeof QUALIFIER_IDS)[number];

export interface QualifierInfo {
  chip: string;
  hint: string;
  curve: string;
}

function catalogueEntry(id: QualifierId): QualifierInfo {
  // Text keys name the qualifier in camel case ("part-of" → "partOf").
  const name = id.replace(/-([a-z])/g, (_m, c: string) => c.toUpperCase());
  return {
    get chip() {
      return translate(`plan.qualifier.${name}.chip` as TextKey);
    },
    get hint() {
      return translate(`plan.qualifier.${name}.hint` as TextKey);
    },
    get curve() {
      return translate(`plan.qualifier.${name}.curve` as TextKey);
    },
  };
}

/** Qualifier id → its texts, looked up at every read. */
export const QUALIFIER_CATALOGUE: Readonly<Record<QualifierId, QualifierInfo>> = Object.fromEntries(
  QUALIFIER_IDS.map((id) => [id, catalogueEntry(id)]),
) as Record<QualifierId, QualifierInfo>;

export const ENTITY_TYPE_SUGGESTIONS = ['paper', 'person', 'event', 'url', 'note', 'concept', 'place', 'organization'] as const;

export function isCatalogueQualifier(q: string): q is QualifierId {
  return (QUALIFIER_IDS as readonly string[]).includes(q);
}

/** A qualifier's texts; a text outside the catalogue shows as itself with the custom hint. */
export function qualifierInfo(qualifier: string | null | undefined): QualifierInfo | null {
  if (qualifier === null || qualifier === undefined || qualifier === '') return null;
  if (isCatalogueQualifier(qualifier)) return QUALIFIER_CATALOGUE[qualifier];
  return { chip: qualifier, hint: translate('plan.qualifier.custom.hint'), curve: qualifier };
}
