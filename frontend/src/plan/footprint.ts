// Where a few nodes are drawn on the map: their boxes, the lines to their
// parents and children, and their connections' curves and labels, as world
// rectangles. A change of those nodes alone (a drag beginning or ending, a
// selection) redraws only these places of the last drawing instead of the
// whole map, which without a GPU costs hundreds of milliseconds at thousands
// of nodes.
import type { ConnectionRecord, NodeRecord } from '../core/records';
import { connectionCurve, cubicPoint, type Cubic } from './curve';
import { qualifierInfo } from './geometry';
import type { Rect } from './viewCache';

/** Reach beyond a box: the selection glow (10) and its outline. */
const BOX_MARGIN = 14;
/** Pieces a line or a curve is covered by: a long diagonal's one box would cover most of the map. */
const PIECES = 16;
/** Half the size a connection label may take around its place (its drawn width is not known here). */
const LABEL_HALF_HEIGHT = 12;
const labelHalfWidth = (text: string) => text.length * 3.5 + 8;

/** Boxes around a segment from (x1, y1) to (x2, y2), cut into up to `most` pieces so that a long diagonal covers little. */
function segmentRects(out: Rect[], x1: number, y1: number, x2: number, y2: number, pad: number, most = PIECES): void {
  const pieces = Math.max(1, Math.min(most, Math.ceil(Math.hypot(x2 - x1, y2 - y1) / (8 * pad))));
  for (let i = 0; i < pieces; i++) {
    const ax = x1 + ((x2 - x1) * i) / pieces;
    const ay = y1 + ((y2 - y1) * i) / pieces;
    const bx = x1 + ((x2 - x1) * (i + 1)) / pieces;
    const by = y1 + ((y2 - y1) * (i + 1)) / pieces;
    out.push({ x: Math.min(ax, bx) - pad, y: Math.min(ay, by) - pad, width: Math.abs(bx - ax) + 2 * pad, height: Math.abs(by - ay) + 2 * pad });
  }
}

/**
 * The world rectangles that the drawing of `ids` covers in `nodes`: each box
 * (its size from `boxOf`), the line to its parent and those from its
 * children, and each connection touching it with its label. `pad` is the
 * width of a line's stroke and its smoothing, in world units.
 */
export function footprint(
  nodes: ReadonlyMap<string, NodeRecord>,
  connections: Iterable<ConnectionRecord>,
  ids: ReadonlySet<string>,
  boxOf: (n: NodeRecord) => { w: number; h: number },
  pad: number,
): Rect[] {
  const out: Rect[] = [];
  if (ids.size === 0) return out;
  for (const id of ids) {
    const n = nodes.get(id);
    if (!n) continue;
    const { w, h } = boxOf(n);
    out.push({ x: n.positionX - w / 2 - BOX_MARGIN - pad, y: n.positionY - h / 2 - BOX_MARGIN - pad, width: w + 2 * (BOX_MARGIN + pad), height: h + 2 * (BOX_MARGIN + pad) });
  }
  for (const n of nodes.values()) {
    if (n.parentId === null) continue;
    if (!ids.has(n.id) && !ids.has(n.parentId)) continue;
    const parent = nodes.get(n.parentId);
    if (parent) segmentRects(out, parent.positionX, parent.positionY, n.positionX, n.positionY, pad);
  }
  for (const c of connections) {
    if (!ids.has(c.sourceId) && !ids.has(c.targetId)) continue;
    const s = nodes.get(c.sourceId);
    const t = nodes.get(c.targetId);
    if (!s || !t) continue;
    const curve = connectionCurve(s.positionX, s.positionY, t.positionX, t.positionY);
    // A piece of the cubic strays from its chord by at most an eighth of its
    // second derivative's bound times the piece's share squared: for this
    // curve 6·|((tx − sx)/2, ty − sy)| / (8 · PIECES²).
    const bend = (6 * Math.hypot((curve.tx - curve.sx) / 2, curve.ty - curve.sy)) / (8 * PIECES * PIECES);
    let prev = cubicPoint(curve, 0);
    for (let i = 1; i <= PIECES; i++) {
      const next = cubicPoint(curve, i / PIECES);
      segmentRects(out, prev.x, prev.y, next.x, next.y, pad + bend, 1);
      prev = next;
    }
    const info = qualifierInfo(c.qualifier ?? null);
    if (info) {
      const hw = labelHalfWidth(info.curve) + pad;
      const hh = LABEL_HALF_HEIGHT + pad;
      const mx = (curve.sx + curve.tx) / 2;
      const my = (curve.sy + curve.ty) / 2;
      out.push({ x: mx - hw, y: my - hh, width: 2 * hw, height: 2 * hh });
    }
  }
  return out;
}

/** The ids whose records differ between two node maps (changed, added or removed). */
export function changedNodeIds(prev: ReadonlyMap<string, NodeRecord>, next: ReadonlyMap<string, NodeRecord>, limit: number): Set<string> | null {
  const ids = new Set<string>();
  if (prev === next) return ids;
  let added = 0;
  for (const [id, n] of next) {
    const old = prev.get(id);
    if (old === n) continue;
    if (old === undefined) added++;
    ids.add(id);
    if (ids.size > limit) return null;
  }
  // Some went when fewer came than the sizes differ by.
  if (prev.size + added !== next.size) {
    for (const id of prev.keys()) {
      if (next.has(id)) continue;
      ids.add(id);
      if (ids.size > limit) return null;
    }
  }
  return ids;
}

/** A nodes' former places drawn again as the map now is there, over a drawing that still shows them. */
export interface Patch {
  /** The places, in world units. */
  rects: Rect[];
  /** Parent lines within them: x1, y1, x2, y2. */
  lines: Array<[number, number, number, number]>;
  curves: Cubic[];
  /** Connection labels within them: text, x, y. */
  labels: Array<[string, number, number]>;
  nodes: NodeRecord[];
}

/**
 * What covers the former places of `moving` (where `before` had them): the
 * lines, curves, labels (when `labels`) and nodes of `nodes` that reach into
 * them, the moving nodes and everything joined to them left out.
 */
export function patchOver(
  before: ReadonlyMap<string, NodeRecord>,
  nodes: ReadonlyMap<string, NodeRecord>,
  connections: Iterable<ConnectionRecord>,
  moving: ReadonlySet<string>,
  boxOf: (n: NodeRecord) => { w: number; h: number },
  pad: number,
  labels: boolean,
): Patch {
  const list = [...connections];
  const rects = footprint(before, list, moving, boxOf, pad);
  const touches = (x1: number, y1: number, x2: number, y2: number) =>
    rects.some((r) => x2 >= r.x - pad && x1 <= r.x + r.width + pad && y2 >= r.y - pad && y1 <= r.y + r.height + pad);
  const patch: Patch = { rects, lines: [], curves: [], labels: [], nodes: [] };
  if (rects.length === 0) return patch;
  for (const n of nodes.values()) {
    if (moving.has(n.id)) continue;
    const parent = n.parentId === null ? undefined : nodes.get(n.parentId);
    if (parent && !moving.has(parent.id)) {
      const [x1, y1, x2, y2] = [parent.positionX, parent.positionY, n.positionX, n.positionY];
      if (touches(Math.min(x1, x2), Math.min(y1, y2), Math.max(x1, x2), Math.max(y1, y2))) patch.lines.push([x1, y1, x2, y2]);
    }
    const { w, h } = boxOf(n);
    if (touches(n.positionX - w / 2 - BOX_MARGIN, n.positionY - h / 2 - BOX_MARGIN, n.positionX + w / 2 + BOX_MARGIN, n.positionY + h / 2 + BOX_MARGIN)) patch.nodes.push(n);
  }
  for (const c of list) {
    if (moving.has(c.sourceId) || moving.has(c.targetId)) continue;
    const s = nodes.get(c.sourceId);
    const t = nodes.get(c.targetId);
    if (!s || !t) continue;
    const k = connectionCurve(s.positionX, s.positionY, t.positionX, t.positionY);
    // The curve lies within its control points' box.
    if (touches(Math.min(k.sx, k.tx), Math.min(k.sy, k.ty), Math.max(k.sx, k.tx), Math.max(k.sy, k.ty))) patch.curves.push(k);
    const info = labels ? qualifierInfo(c.qualifier ?? null) : null;
    if (info) {
      const mx = (k.sx + k.tx) / 2;
      const my = (k.sy + k.ty) / 2;
      const hw = labelHalfWidth(info.curve);
      if (touches(mx - hw, my - LABEL_HALF_HEIGHT, mx + hw, my + LABEL_HALF_HEIGHT)) patch.labels.push([info.curve, mx, my]);
    }
  }
  return patch;
}
