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

/** Kerning of pairs of ASCII characters by both codes (NaN: not measured yet); other pairs are kept in `pairKerning`. */
const asciiKerning = new Float64Array(0x80 * 0x80).fill(NaN);

/** How much a pair's width differs from its two characters' (kerning). */
function pairAdjust(ctx: CanvasRenderingContext2D, a: number, b: number): number {
  const ascii = a < 0x80 && b < 0x80;
  let k = ascii ? asciiKerning[a * 0x80 + b]! : pairKerning.get(a * 0x10000 + b);
  if (k === undefined || Number.isNaN(k)) {
    k = ctx.measureText(String.fromCharCode(a, b)).width - charWidth(ctx, a) - charWidth(ctx, b);
    if (ascii) asciiKerning[a * 0x80 + b] = k;
    else {
      // Latin text uses a few thousand pairs at most; anything beyond starts again.
      if (pairKerning.size >= PAIR_LIMIT) pairKerning.clear();
      pairKerning.set(a * 0x10000 + b, k);
    }
  }
  return k;
}

/**
 * Goes on summing the widths of `text` (summable) from `from` to `to`, after
 * `width` so far whose last character was `prev` (-1: none). Summing a text in
 * pieces this way gives exactly the sum of it whole.
 */
function sumWidths(ctx: CanvasRenderingContext2D, text: string, from: number, to: number, width: number, prev: number): number {
  for (let i = from; i < to; i++) {
    const code = text.charCodeAt(i);
    width += charWidth(ctx, code);
    if (prev >= 0) width += pairAdjust(ctx, prev, code);
    prev = code;
  }
  return width;
}

/** Width of the text in the label font, in CSS pixels (7 per character without a drawing context). */
export function measureTextWidth(text: string): number {
  const ctx = context();
  if (!ctx) return text.length * 7;
  if (SUMMABLE.test(text)) return sumWidths(ctx, text, 0, text.length, 0, -1);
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
  asciiKerning.fill(NaN);
  pairKerning.clear();
  measureContext = undefined;
}

/** Test hook: how many whole texts the cache holds. */
export function textCacheSize(): number {
  return widthCache.size;
}

/** Widths of the prefixes of a word being cut: prefix[n] is the width of its first n characters. */
let prefix = new Float64Array(64);

/** Sums the widths of a summable word's prefixes into `prefix`; the whole word's width. */
function sumPrefixes(ctx: CanvasRenderingContext2D, word: string): number {
  if (prefix.length <= word.length) prefix = new Float64Array(2 * word.length);
  let width = 0;
  for (let n = 0; n < word.length; n++) {
    const code = word.charCodeAt(n);
    width += charWidth(ctx, code);
    if (n > 0) width += pairAdjust(ctx, word.charCodeAt(n - 1), code);
    prefix[n + 1] = width;
  }
  return width;
}

/**
 * The title's lines in a box at most `maxWidth` wide (at least one line). A
 * summable title's widths are summed as its lines grow (a line's width is the
 * last one's plus the word added, a long word's prefixes come from one pass),
 * which gives exactly the widths measured whole.
 */
export function wrapTitle(title: string, maxWidth: number): string[] {
  const trimmed = title.trim();
  if (trimmed === '') return [''];
  const room = maxWidth - TEXT_PADDING_X - 2;
  const ctx = context();
  const summed = ctx !== null && SUMMABLE.test(trimmed) ? ctx : null;
  const lines: string[] = [];
  let current = '';
  let currentWidth = 0;
  for (let word of trimmed.split(/\s+/)) {
    while (word.length > 1) {
      if ((summed ? sumPrefixes(summed, word) : measureTextWidth(word)) <= room) break;
      let cut = 1;
      for (let n = word.length - 1; n >= 1; n--) {
        if ((summed ? prefix[n]! : measureTextWidth(word.slice(0, n))) <= room) {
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
    if (current !== '') {
      const joined = summed
        ? sumWidths(summed, word, 0, word.length, sumWidths(summed, ' ', 0, 1, currentWidth, current.charCodeAt(current.length - 1)), 0x20)
        : measureTextWidth(current + ' ' + word);
      if (joined <= room) {
        current = current + ' ' + word;
        currentWidth = joined;
        continue;
      }
      lines.push(current);
    }
    current = word;
    currentWidth = summed ? sumWidths(summed, word, 0, word.length, 0, -1) : 0;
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

export const TIDY_GAP_X = 70;
export const TIDY_GAP_CHILD = 26;
export const TIDY_GAP_TREE = 90;

/**
 * Every node laid out as left-to-right trees stacked top to bottom; node id → box centre.
 * Each tree is placed depth first: a leaf takes its box's height below the
 * band's top, a parent is centred on its children's middle rows (or on its own
 * box when that is taller). Nodes are handled by index in typed arrays, so a
 * map of thousands costs no allocation per node beyond its answer.
 */
export function tidyLayout(nodes: readonly LayoutNode[], rootId: string | null): Map<string, { x: number; y: number }> {
  const result = new Map<string, { x: number; y: number }>();
  const count = nodes.length;
  if (count === 0) return result;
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
  const path = new Int32Array(count);
  for (let i = 0; i < count; i++) {
    if (state[i] !== 0) continue;
    let length = 0;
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
      path[length++] = cur;
      const p = parentIndex[cur]!;
      if (p === -1) break;
      if (p === -2) {
        verdict = 2;
        break;
      }
      cur = p;
    }
    for (let k = 0; k < length; k++) state[path[k]!] = verdict;
  }

  // A sound node hangs under its parent; every other node starts a tree of its own.
  // Children are grouped by parent (kids[first[p]] .. kids[first[p + 1] - 1]), each group and the tops in sibling order.
  const first = new Int32Array(count + 1);
  let topCount = 0;
  for (let i = 0; i < count; i++) {
    const p = parentIndex[i]!;
    if (p >= 0 && state[i] !== 2) first[p + 1]!++;
    else topCount++;
  }
  for (let i = 0; i < count; i++) first[i + 1]! += first[i]!;
  const kids = new Int32Array(first[count]!);
  const filled = first.slice(0, count);
  const tops = new Int32Array(topCount);
  topCount = 0;
  for (let i = 0; i < count; i++) {
    const p = parentIndex[i]!;
    if (p >= 0 && state[i] !== 2) kids[filled[p]!++] = i;
    else tops[topCount++] = i;
  }
  // Equal siblings keep the nodes' order.
  const bySiblingOrder = (a: number, b: number) => siblingOrder(nodes[a]!, nodes[b]!) || a - b;
  const group: number[] = [];
  const sortRange = (list: Int32Array, from: number, to: number) => {
    if (to - from < 2) return;
    group.length = 0;
    for (let k = from; k < to; k++) group.push(list[k]!);
    group.sort(bySiblingOrder);
    for (let k = from; k < to; k++) list[k] = group[k - from]!;
  };
  for (let p = 0; p < count; p++) sortRange(kids, first[p]!, first[p + 1]!);
  sortRange(tops, 0, topCount);
  if (rootId !== null) {
    // The map's root leads the tops.
    let at = -1;
    for (let k = 0; k < topCount; k++) {
      const n = nodes[tops[k]!]!;
      if (n.id === rootId && n.parentId === null) {
        at = k;
        break;
      }
    }
    if (at > 0) {
      const root = tops[at]!;
      tops.copyWithin(1, 0, at);
      tops[0] = root;
    }
  }

  const width = new Float64Array(count);
  const height = new Float64Array(count);
  for (let i = 0; i < count; i++) {
    const { w, h } = nodeSize(nodes[i]!.type, nodes[i]!.title);
    width[i] = w;
    height[i] = h;
  }

  // The walk's stack, one frame per level: the node, its x, the top of its band,
  // the top of its next child's band, the middles of its first and last child's
  // bands, the bottom of its last child's band, and how many children are placed.
  const stackNode = new Int32Array(count);
  const stackKid = new Int32Array(count);
  const stackX = new Float64Array(count);
  const stackTop = new Float64Array(count);
  const stackNext = new Float64Array(count);
  const stackFirstMid = new Float64Array(count);
  const stackLastMid = new Float64Array(count);
  const stackBottom = new Float64Array(count);

  let bandTop = 0;
  for (let k = 0; k < topCount; k++) {
    const t = tops[k]!;
    let depth = 0;
    stackNode[0] = t;
    stackKid[0] = 0;
    stackX[0] = width[t]! / 2;
    stackTop[0] = bandTop;
    stackNext[0] = bandTop;
    stackBottom[0] = bandTop;
    // The bottom of the band of the subtree placed last.
    let placed = 0;
    while (depth >= 0) {
      const n = stackNode[depth]!;
      const done = stackKid[depth]!;
      if (done > 0) {
        // Its child `done` has just been placed, down to `placed`.
        const mid = (stackNext[depth]! + placed) / 2;
        if (done === 1) stackFirstMid[depth] = mid;
        stackLastMid[depth] = mid;
        stackBottom[depth] = placed;
        stackNext[depth] = placed + TIDY_GAP_CHILD;
      }
      const kid = first[n]! + done;
      if (kid < first[n + 1]!) {
        const c = kids[kid]!;
        stackKid[depth] = done + 1;
        const cx = stackX[depth]! + width[n]! / 2 + TIDY_GAP_X + width[c]! / 2;
        depth++;
        stackNode[depth] = c;
        stackKid[depth] = 0;
        stackX[depth] = cx;
        stackTop[depth] = stackNext[depth - 1]!;
        stackNext[depth] = stackTop[depth]!;
        stackBottom[depth] = stackTop[depth]!;
        continue;
      }
      const x = stackX[depth]!;
      const top = stackTop[depth]!;
      const h = height[n]!;
      if (done === 0) {
        result.set(nodes[n]!.id, { x: round2(x), y: round2(top + h / 2) });
        placed = top + h;
      } else {
        const span = stackBottom[depth]! - top;
        const cy = span >= h ? (stackFirstMid[depth]! + stackLastMid[depth]!) / 2 : top + h / 2;
        result.set(nodes[n]!.id, { x: round2(x), y: round2(cy) });
        placed = Math.max(top + h, top + span);
      }
      depth--;
    }
    bandTop = placed + TIDY_GAP_TREE;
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
