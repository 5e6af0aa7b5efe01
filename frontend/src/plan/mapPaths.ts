// The map's many like strokes drawn straight on a 2D context, each kind as one
// path: the parent lines, the connection curves and, at scales too small for
// titles, the node boxes a look at a time. Drawn as shapes of the 2D renderer,
// each would cost its own path, fill or stroke and state: thousands of them
// made a large map's first drawing the longest step of opening it.
import type { ConnectionRecord, NodeRecord } from '../core/records';
import { connectionCurve } from './curve';
import { CORNER_RADIUS, type PlanPalette } from './palettes';

/** Whether something within the world box from (x1, y1) to (x2, y2) is to be drawn. */
export type Touches = (x1: number, y1: number, x2: number, y2: number) => boolean;

export interface MapPathsInput {
  nodes: ReadonlyMap<string, NodeRecord>;
  connections: ReadonlyMap<string, ConnectionRecord>;
  /** Nodes drawn elsewhere (on the motion layer): neither they nor their lines are drawn. */
  skip?: ReadonlySet<string> | undefined;
  /** Only what reaches into the places drawn; everything when absent. */
  touches?: Touches | undefined;
  pal: PlanPalette;
  /** Device pixels per world unit: corners rounded by less than a pixel and a half are drawn square. */
  pixels?: number;
}

type BoxType = 'root' | 'topic' | 'node';
export const boxType = (t: string): BoxType => (t === 'root' || t === 'topic' ? t : 'node');

/** Adds a closed rounded rectangle to the current path. */
export function roundRectPath(ctx: CanvasRenderingContext2D, x: number, y: number, w: number, h: number, r: number): void {
  ctx.moveTo(x + r, y);
  ctx.arcTo(x + w, y, x + w, y + h, r);
  ctx.arcTo(x + w, y + h, x, y + h, r);
  ctx.arcTo(x, y + h, x, y, r);
  ctx.arcTo(x, y, x + w, y, r);
  ctx.closePath();
}

/**
 * Adds a box to the current path: rounded, or square where its corners would
 * round by less than a pixel and a half (the look is the same, and a path of
 * thousands of rounded boxes costs the software rasteriser many times more).
 */
function boxPath(ctx: CanvasRenderingContext2D, x: number, y: number, w: number, h: number, r: number, pixels: number): void {
  if (r * pixels < 1.5) ctx.rect(x, y, w, h);
  else if (typeof ctx.roundRect === 'function') ctx.roundRect(x, y, w, h, r);
  else roundRectPath(ctx, x, y, w, h, r);
}

export function fillPath(ctx: CanvasRenderingContext2D, color: string, alpha: number): void {
  ctx.globalAlpha = alpha;
  ctx.fillStyle = color;
  ctx.fill();
  ctx.globalAlpha = 1;
}

export function strokePath(ctx: CanvasRenderingContext2D, color: string, width: number, alpha: number): void {
  ctx.globalAlpha = alpha;
  ctx.strokeStyle = color;
  ctx.lineWidth = width;
  ctx.stroke();
  ctx.globalAlpha = 1;
}

/** Every parent line (node centre to its parent's centre), as one stroke. */
export function strokeParentLines(ctx: CanvasRenderingContext2D, { nodes, skip, touches, pal }: MapPathsInput): void {
  ctx.beginPath();
  let any = false;
  for (const n of nodes.values()) {
    const parent = n.parentId === null ? undefined : nodes.get(n.parentId);
    if (!parent || skip?.has(n.id) || skip?.has(parent.id)) continue;
    const x1 = parent.positionX;
    const y1 = parent.positionY;
    const x2 = n.positionX;
    const y2 = n.positionY;
    if (touches && !touches(Math.min(x1, x2), Math.min(y1, y2), Math.max(x1, x2), Math.max(y1, y2))) continue;
    ctx.moveTo(x1, y1);
    ctx.lineTo(x2, y2);
    any = true;
  }
  if (any) strokePath(ctx, pal.hier, 1, 0.45);
}

/** Every connection curve whose ends are both in the map, as one stroke. */
export function strokeCurves(ctx: CanvasRenderingContext2D, { nodes, connections, skip, touches, pal }: MapPathsInput): void {
  ctx.beginPath();
  let any = false;
  for (const c of connections.values()) {
    if (skip?.has(c.sourceId) || skip?.has(c.targetId)) continue;
    const a = nodes.get(c.sourceId);
    const b = nodes.get(c.targetId);
    if (!a || !b) continue;
    const k = connectionCurve(a.positionX, a.positionY, b.positionX, b.positionY);
    // The curve lies within its control points' box.
    if (touches && !touches(Math.min(k.sx, k.tx), Math.min(k.sy, k.ty), Math.max(k.sx, k.tx), Math.max(k.sy, k.ty))) continue;
    ctx.moveTo(k.sx, k.sy);
    ctx.bezierCurveTo(k.c1x, k.c1y, k.c2x, k.c2y, k.tx, k.ty);
    any = true;
  }
  if (any) strokePath(ctx, pal.conn, 1.5, 0.75);
}

interface Look {
  type: BoxType;
  selected: boolean;
  hit: boolean;
  boxes: number[];
}

/**
 * Every node's box without its title, as the node views draw it (glows, then
 * the boxes of each look, then entity dots), a look at a time: the map seen
 * whole at scales too small for titles.
 */
export function fillBoxes(
  ctx: CanvasRenderingContext2D,
  { nodes, skip, touches, pal, pixels = 1 }: MapPathsInput,
  selected: ReadonlySet<string>,
  hits: ReadonlySet<string>,
  boxOf: (n: NodeRecord) => { w: number; h: number },
  /** How far a box's drawing reaches beyond it (its glow). */
  reach = 0,
): void {
  const looks = new Map<string, Look>();
  const dots: number[] = [];
  for (const n of nodes.values()) {
    if (skip?.has(n.id)) continue;
    const { w, h } = boxOf(n);
    const x = n.positionX - w / 2;
    const y = n.positionY - h / 2;
    if (touches && !touches(x - reach, y - reach, x + w + reach, y + h + reach)) continue;
    const type = boxType(n.type);
    const sel = selected.has(n.id);
    const hit = !sel && hits.has(n.id);
    const key = `${type}${sel ? 1 : 0}${hit ? 1 : 0}`;
    let look = looks.get(key);
    if (!look) {
      look = { type, selected: sel, hit, boxes: [] };
      looks.set(key, look);
    }
    look.boxes.push(x, y, w, h);
    if (n.entityType) dots.push(x + 11, y + 11);
  }
  const glow = (which: 'selected' | 'hit', grow: number, color: string, alpha: number) => {
    for (const look of looks.values()) {
      if (which === 'selected' ? !look.selected : !look.hit) continue;
      const r = CORNER_RADIUS[look.type] + grow / 2;
      const b = look.boxes;
      ctx.beginPath();
      for (let i = 0; i < b.length; i += 4) boxPath(ctx, b[i]! - grow, b[i + 1]! - grow, b[i + 2]! + 2 * grow, b[i + 3]! + 2 * grow, r, pixels);
      fillPath(ctx, color, alpha);
    }
  };
  glow('selected', 10, pal.accent, 0.1);
  glow('hit', 8, pal.searchHit, 0.14);
  for (const look of looks.values()) {
    const b = look.boxes;
    ctx.beginPath();
    for (let i = 0; i < b.length; i += 4) boxPath(ctx, b[i]!, b[i + 1]!, b[i + 2]!, b[i + 3]!, CORNER_RADIUS[look.type], pixels);
    fillPath(ctx, pal.fill[look.type], 1);
    strokePath(ctx, look.selected ? pal.accent : look.hit ? pal.searchHit : pal.border[look.type], look.selected ? 2 : 1.25, 1);
  }
  if (dots.length > 0) {
    ctx.beginPath();
    for (let i = 0; i < dots.length; i += 2) {
      ctx.moveTo(dots[i]! + 3.5, dots[i + 1]!);
      ctx.arc(dots[i]!, dots[i + 1]!, 3.5, 0, Math.PI * 2);
    }
    fillPath(ctx, pal.entityDot, 0.95);
  }
}
