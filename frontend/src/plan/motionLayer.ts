// What moves on the map — dragged nodes with their parent lines, connection
// curves and labels — and the pointer's marks (connect handle, connect line,
// drop-target outline), drawn on a 2D canvas over the map's drawing. Without a
// GPU, each new frame of the WebGL surface costs time in proportion to its
// size; this canvas is cleared and drawn again only where its drawing was and
// is, so a drag does not draw the map again.
import type { ConnectionRecord, NodeRecord } from '../core/records';
import { CURVE_LABEL_FONT, CURVE_LABEL_HEIGHT, CURVE_LABEL_REACH, connectionCurve, curveMiddle } from './curve';
import type { Patch } from './footprint';
import { LABEL_FONT, LINE_HEIGHT, MAX_BOX_WIDTH, nodeSize, qualifierInfo, wrapTitle } from './geometry';
import { boxType, fillPath, roundRectPath, strokePath } from './mapPaths';
import { CORNER_RADIUS, type PlanPalette } from './palettes';
import type { Viewport } from './store';

export interface Moving {
  ids: ReadonlySet<string>;
  /** Connections with an end among them. */
  connections: ConnectionRecord[];
  /** Nodes not among them whose parent is. */
  children: string[];
  /** Drawn under them while the map's drawing still shows them where they were (see `patchOver`). */
  patch?: Patch | null;
}

export interface MotionScene {
  vp: Viewport;
  nodes: ReadonlyMap<string, NodeRecord>;
  moving: Moving | null;
  selected: ReadonlySet<string>;
  hits: ReadonlySet<string>;
  /** The connect handle's centre. */
  handle: { x: number; y: number } | null;
  /** The line drawn while connecting. */
  ghost: { x1: number; y1: number; x2: number; y2: number } | null;
  /** The drop target's box. */
  drop: { x: number; y: number; w: number; h: number } | null;
  pal: PlanPalette;
  /** Whether the map's drawing shows titles and connection labels at this scale. */
  titles: boolean;
  labels: boolean;
}

interface Box {
  x1: number;
  y1: number;
  x2: number;
  y2: number;
}

function roundRect(ctx: CanvasRenderingContext2D, x: number, y: number, w: number, h: number, r: number): void {
  ctx.beginPath();
  roundRectPath(ctx, x, y, w, h, r);
}

export class MotionLayer {
  readonly canvas: HTMLCanvasElement;
  private readonly ctx: CanvasRenderingContext2D | null;
  private dpr = 1;
  /** What the last drawing covered, in canvas pixels. */
  private drawn: Box | null = null;
  /** What this drawing covers, in world units. */
  private reach: Box | null = null;

  /** `canvas` lies over the view, taking no pointer input. */
  constructor(canvas: HTMLCanvasElement) {
    this.canvas = canvas;
    this.ctx = canvas.getContext('2d');
  }

  /** Sizes the canvas to the view (CSS pixels). */
  resize(width: number, height: number, dpr: number): void {
    this.dpr = dpr;
    this.canvas.width = Math.max(1, Math.round(width * dpr));
    this.canvas.height = Math.max(1, Math.round(height * dpr));
    this.canvas.style.width = `${width}px`;
    this.canvas.style.height = `${height}px`;
    this.drawn = null;
  }

  private grow(x1: number, y1: number, x2: number, y2: number): void {
    const r = this.reach;
    if (!r) this.reach = { x1, y1, x2, y2 };
    else {
      r.x1 = Math.min(r.x1, x1);
      r.y1 = Math.min(r.y1, y1);
      r.x2 = Math.max(r.x2, x2);
      r.y2 = Math.max(r.y2, y2);
    }
  }

  draw(s: MotionScene): void {
    const ctx = this.ctx;
    if (!ctx) return;
    const { dpr, canvas } = this;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    if (this.drawn) ctx.clearRect(this.drawn.x1, this.drawn.y1, this.drawn.x2 - this.drawn.x1, this.drawn.y2 - this.drawn.y1);
    this.reach = null;
    const k = dpr * s.vp.scale;
    ctx.setTransform(k, 0, 0, k, dpr * s.vp.x, dpr * s.vp.y);
    if (s.moving?.patch) this.drawPatch(ctx, s, s.moving.patch);
    if (s.moving) this.drawMoving(ctx, s, s.moving);
    this.drawMarks(ctx, s);
    const r = this.reach as Box | null;
    if (!r) {
      this.drawn = null;
      return;
    }
    // Half the widest line more, and two pixels for antialiasing; whole pixels within the canvas.
    const x1 = Math.max(0, Math.floor((r.x1 - 2) * k + dpr * s.vp.x) - 2);
    const y1 = Math.max(0, Math.floor((r.y1 - 2) * k + dpr * s.vp.y) - 2);
    const x2 = Math.min(canvas.width, Math.ceil((r.x2 + 2) * k + dpr * s.vp.x) + 2);
    const y2 = Math.min(canvas.height, Math.ceil((r.y2 + 2) * k + dpr * s.vp.y) + 2);
    this.drawn = x2 > x1 && y2 > y1 ? { x1, y1, x2, y2 } : null;
  }

  /** Covers the moving nodes' former places with the map as it is there now, drawn as the map's drawing draws it. */
  private drawPatch(ctx: CanvasRenderingContext2D, s: MotionScene, p: Patch): void {
    const { pal } = s;
    ctx.save();
    ctx.beginPath();
    for (const r of p.rects) {
      ctx.rect(r.x, r.y, r.width, r.height);
      this.grow(r.x, r.y, r.x + r.width, r.y + r.height);
    }
    ctx.clip();
    ctx.fillStyle = pal.bg;
    for (const r of p.rects) ctx.fillRect(r.x, r.y, r.width, r.height);
    if (p.lines.length > 0) {
      ctx.beginPath();
      for (const [x1, y1, x2, y2] of p.lines) {
        ctx.moveTo(x1, y1);
        ctx.lineTo(x2, y2);
      }
      this.stroke(ctx, pal.hier, 1, 0.45);
    }
    if (p.curves.length > 0) {
      ctx.beginPath();
      for (const k of p.curves) {
        ctx.moveTo(k.sx, k.sy);
        ctx.bezierCurveTo(k.c1x, k.c1y, k.c2x, k.c2y, k.tx, k.ty);
      }
      this.stroke(ctx, pal.conn, 1.5, 0.75);
    }
    if (s.labels) this.drawLabels(ctx, p.labels, pal);
    for (const n of p.nodes) this.drawNode(ctx, n, s.selected.has(n.id), s.hits.has(n.id), pal, s.titles);
    ctx.restore();
  }

  private drawLabels(ctx: CanvasRenderingContext2D, labels: ReadonlyArray<[string, number, number]>, pal: PlanPalette): void {
    ctx.font = CURVE_LABEL_FONT;
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    for (const [text, x, y] of labels) {
      const tw = ctx.measureText(text).width;
      const th = CURVE_LABEL_HEIGHT;
      roundRect(ctx, x - tw / 2 - 5, y - th / 2 - 3, tw + 10, th + 6, 5);
      this.fill(ctx, pal.connLabelBg, 0.92);
      this.stroke(ctx, pal.connLabelBorder, 1, 0.9);
      ctx.fillStyle = pal.connLabelFill;
      ctx.fillText(text, x, y);
      const { x: rx, y: ry } = CURVE_LABEL_REACH;
      this.grow(x - tw / 2 - rx, y - th / 2 - ry, x + tw / 2 + rx, y + th / 2 + ry);
    }
  }

  private drawMoving(ctx: CanvasRenderingContext2D, s: MotionScene, m: Moving): void {
    const { nodes, pal } = s;
    // Parent lines of the moving nodes and of their children that stay.
    ctx.beginPath();
    let any = false;
    const line = (child: NodeRecord | undefined) => {
      const parent = child && child.parentId !== null ? nodes.get(child.parentId) : undefined;
      if (!child || !parent) return;
      ctx.moveTo(parent.positionX, parent.positionY);
      ctx.lineTo(child.positionX, child.positionY);
      this.grow(Math.min(parent.positionX, child.positionX), Math.min(parent.positionY, child.positionY), Math.max(parent.positionX, child.positionX), Math.max(parent.positionY, child.positionY));
      any = true;
    };
    for (const id of m.ids) line(nodes.get(id));
    for (const id of m.children) line(nodes.get(id));
    if (any) this.stroke(ctx, pal.hier, 1, 0.45);

    const labels: Array<[string, number, number]> = [];
    ctx.beginPath();
    any = false;
    for (const c of m.connections) {
      const a = nodes.get(c.sourceId);
      const b = nodes.get(c.targetId);
      if (!a || !b) continue;
      const curve = connectionCurve(a.positionX, a.positionY, b.positionX, b.positionY);
      ctx.moveTo(curve.sx, curve.sy);
      ctx.bezierCurveTo(curve.c1x, curve.c1y, curve.c2x, curve.c2y, curve.tx, curve.ty);
      this.grow(Math.min(curve.sx, curve.tx), Math.min(curve.sy, curve.ty), Math.max(curve.sx, curve.tx), Math.max(curve.sy, curve.ty));
      any = true;
      const info = qualifierInfo(c.qualifier ?? null);
      if (info) {
        const mid = curveMiddle(curve);
        labels.push([info.curve, mid.x, mid.y]);
      }
    }
    if (any) this.stroke(ctx, pal.conn, 1.5, 0.75);
    this.drawLabels(ctx, labels, pal);
    for (const id of m.ids) {
      const n = nodes.get(id);
      if (n) this.drawNode(ctx, n, s.selected.has(id), s.hits.has(id), pal);
    }
  }

  private drawNode(ctx: CanvasRenderingContext2D, n: NodeRecord, selected: boolean, hit: boolean, pal: PlanPalette, title = true): void {
    const type = boxType(n.type);
    const { w, h } = nodeSize(type, n.title);
    const r = CORNER_RADIUS[type];
    const x = n.positionX - w / 2;
    const y = n.positionY - h / 2;
    if (selected) {
      roundRect(ctx, x - 10, y - 10, w + 20, h + 20, r + 5);
      this.fill(ctx, pal.accent, 0.1);
    } else if (hit) {
      roundRect(ctx, x - 8, y - 8, w + 16, h + 16, r + 4);
      this.fill(ctx, pal.searchHit, 0.14);
    }
    roundRect(ctx, x, y, w, h, r);
    this.fill(ctx, pal.fill[type], 1);
    this.stroke(ctx, selected ? pal.accent : hit ? pal.searchHit : pal.border[type], selected ? 2 : 1.25, 1);
    if (n.entityType) {
      ctx.beginPath();
      ctx.arc(x + 11, y + 11, 3.5, 0, Math.PI * 2);
      this.fill(ctx, pal.entityDot, 0.95);
    }
    this.grow(x - 11, y - 11, x + w + 11, y + h + 11);
    if (!title) return;
    const lines = wrapTitle(n.title, MAX_BOX_WIDTH);
    ctx.font = LABEL_FONT;
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    ctx.fillStyle = pal.labelFill;
    lines.forEach((text, i) => ctx.fillText(text, n.positionX, n.positionY + (i - (lines.length - 1) / 2) * LINE_HEIGHT));
  }

  private drawMarks(ctx: CanvasRenderingContext2D, s: MotionScene): void {
    const { pal } = s;
    if (s.handle) {
      const { x, y } = s.handle;
      ctx.beginPath();
      ctx.arc(x, y, 7, 0, Math.PI * 2);
      this.fill(ctx, pal.handleFill, 1);
      this.stroke(ctx, pal.handle, 1.5, 1);
      ctx.beginPath();
      ctx.arc(x, y, 2.5, 0, Math.PI * 2);
      this.fill(ctx, pal.handle, 1);
      this.grow(x - 9, y - 9, x + 9, y + 9);
    }
    if (s.ghost) {
      const g = s.ghost;
      ctx.beginPath();
      ctx.moveTo(g.x1, g.y1);
      ctx.lineTo(g.x2, g.y2);
      this.stroke(ctx, pal.ghost, 2, 0.8);
      this.grow(Math.min(g.x1, g.x2) - 2, Math.min(g.y1, g.y2) - 2, Math.max(g.x1, g.x2) + 2, Math.max(g.y1, g.y2) + 2);
    }
    if (s.drop) {
      const { x, y, w, h } = s.drop;
      roundRect(ctx, x - w / 2 - 6, y - h / 2 - 6, w + 12, h + 12, 10);
      this.stroke(ctx, pal.accent, 2, 0.95);
      this.grow(x - w / 2 - 8, y - h / 2 - 8, x + w / 2 + 8, y + h / 2 + 8);
    }
  }

  private fill(ctx: CanvasRenderingContext2D, color: string, alpha: number): void {
    fillPath(ctx, color, alpha);
  }

  private stroke(ctx: CanvasRenderingContext2D, color: string, width: number, alpha: number): void {
    strokePath(ctx, color, width, alpha);
  }

  /** Gives the canvas's pixels back (the layer is done with). */
  release(): void {
    this.canvas.width = 0;
    this.canvas.height = 0;
    this.drawn = null;
  }
}
