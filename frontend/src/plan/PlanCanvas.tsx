// The 2D view of the open map, drawn with pixi.js. It keeps no map data: it
// redraws from the map store, and turns the pointer into store operations
// through the canvas controller.
import { Application, BitmapFontManager, BitmapText, CanvasTextMetrics, Container, Graphics, GraphicsContext, TextStyle, Ticker } from 'pixi.js';
// The page's security policy forbids eval; this swaps pixi's generated shader
// and uniform code for precompiled versions.
import 'pixi.js/unsafe-eval';
import { forwardRef, useEffect, useImperativeHandle, useRef, useState } from 'react';
import { useT } from '../core/i18n';
import type { ConnectionRecord, NodeRecord } from '../core/records';
import { useThemeStore } from '../core/theme';
import { CanvasController, GLOW_SELECTED, HANDLE_OFFSET, MAX_SCALE, type CanvasCallbacks } from './canvasController';
import { CURVE_LABEL_REACH, CURVE_LABEL_SIZE, connectionCurve, curveMiddle } from './curve';
import { changedNodeIds, footprint, patchOver } from './footprint';
import { MotionLayer, type MotionScene, type Moving } from './motionLayer';
import { nodeSize, qualifierInfo, wrapTitle } from './geometry';
import { boxType, fillBoxes, strokeCurves, strokeParentLines, type MapPathsInput } from './mapPaths';
import { CORNER_RADIUS, planPalettes, type PlanPalette } from './palettes';
import { useMapStore, type MapState, type Viewport } from './store';
import './pages.css';
import { boxTouches, pictureAt, pictureIsExact, pictureServes, pictureTransform, pictureWorldRect, SETTLE_MS, surfaceFits, surfaceFor, type Picture, type Rect } from './viewCache';

export interface PlanCanvasHandle {
  zoomBy: (factor: number) => void;
  fitToNodes: () => void;
}

export interface PlanCanvasProps extends CanvasCallbacks {
  /**
   * The page still shows, until this canvas first draws, that the map is being
   * opened (the list's busy "Open" button): the canvas's own loading text is not
   * painted first, which would cost a whole frame of the window before the map.
   */
  openingShown?: boolean;
}

const FONT_FAMILY = 'system-ui, sans-serif';
// Titles and labels are drawn from glyph atlases shared by every text, so
// thousands of them need no picture of their own. The glyphs are made at the
// largest zoom's size and drawn white, then tinted with the theme's colour.
const TITLE_FONT = 'plan-title';
const LABEL_FONT = 'plan-label';
// The renderer splits every text into graphemes with Intl.Segmenter, which is
// slow for thousands of titles; a text of Latin letters, digits and punctuation
// without combining marks is one grapheme per character.
const SIMPLE_TEXT = /^[\n\u0020-\u007e\u00a0-\u024f\u2010-\u2027\u2030-\u205e]*$/;
const segmentGraphemes = CanvasTextMetrics.graphemeSegmenter;
CanvasTextMetrics.graphemeSegmenter = (s: string) => (SIMPLE_TEXT.test(s) ? s.split('') : segmentGraphemes(s));

let fontsInstalled = false;
/** Makes the glyph atlases once per page. */
function installFonts(dpr = window.devicePixelRatio || 1): void {
  if (fontsInstalled) return;
  fontsInstalled = true;
  const resolution = MAX_SCALE * dpr;
  // Kerning pairs are measured against every glyph already made: too slow for a font that grows as titles need.
  BitmapFontManager.install({ name: TITLE_FONT, style: { fontFamily: FONT_FAMILY, fontSize: 13, fill: 0xffffff }, resolution, skipKerning: true });
  BitmapFontManager.install({ name: LABEL_FONT, style: { fontFamily: FONT_FAMILY, fontSize: CURVE_LABEL_SIZE, fill: 0xffffff }, resolution, skipKerning: true });
}
/** Below these scales titles (13 px) and connection labels (10 px) would be under 4.5 pixels high: they are left out. */
export const TITLE_MIN_SCALE = 0.35;
export const LABEL_MIN_SCALE = 0.45;
/** Maps this large take more than a moment to draw the first time without a GPU: the loading text shows at once. */
const SLOW_OPEN_NODES = 300;
const palette = (): PlanPalette => planPalettes[useThemeStore.getState().theme];

// The library's system ticker runs a frame loop for as long as a renderer
// exists, for pointer polling (unused: the canvas reads DOM events) and its
// housekeeping (marking when unused resources are due to be released, which
// the next drawing then does). The loop is stopped; the housekeeping is
// advanced once per drawing instead, so a still map costs nothing.
function stopSystemTicker(): void {
  Ticker.system.autoStart = false;
  Ticker.system.stop();
}

/** Draws the stage over what the surface shows (not clearing it) and advances the library's housekeeping. */
function renderOver(app: Application): void {
  app.renderer.render({ container: app.stage, clear: false });
  Ticker.system.update();
}

/** Runs `work` after the next frame has been painted, when the page is idle (or soon after). */
function afterPaint(work: () => void): void {
  const idle = (fn: () => void) => (typeof requestIdleCallback === 'function' ? requestIdleCallback(fn, { timeout: 1000 }) : setTimeout(fn, 100));
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => idle(work));
  else idle(work);
}

/**
 * Lets go of a scene taken out of the page: its node views, shapes and
 * renderer (with the library's shared pools), the map records it drew from,
 * and the text layouts measured for the map's titles and labels. The glyph
 * atlases stay: every map draws from them.
 */
export function destroyScene(s: Scene): void {
  s.drawn = NOTHING_DRAWN;
  s.pictured = NOTHING_DRAWN;
  s.shot = null;
  s.moving = null;
  s.change = null;
  s.connLabels.clear();
  BitmapFontManager.measureCache.clear();
  try {
    s.pool.destroy();
  } catch (err) {
    console.warn('[plan-canvas] destroy pool parziale:', err instanceof Error ? err.message : err);
  }
  try {
    const surface = s.app.canvas;
    s.mendRoot.destroy({ children: true });
    s.app.destroy(true, { children: true });
    s.shapes.destroy();
    // The page frees a canvas's pixels only when it collects the element; emptied, they go at once.
    surface.width = 0;
    surface.height = 0;
  } catch (err) {
    console.warn('[plan-canvas] destroy app parziale:', err instanceof Error ? err.message : err);
  }
}

async function makeApplication(width: number, height: number): Promise<Application> {
  stopSystemTicker();
  const app = new Application();
  await app.init({
    // The 2D canvas back end: without a GPU (the usual case for this window) the
    // WebGL one draws in software several times slower, keeps every shape's
    // geometry and every glyph atlas twice (in the page and in the emulated GPU),
    // and costs seconds to upload them before a large map's first frame.
    preference: 'canvas',
    width,
    height,
    background: palette().bg,
    resolution: window.devicePixelRatio || 1,
    autoDensity: true,
    // Frames are drawn on demand, when the map or the view changed.
    autoStart: false,
  });
  return app;
}

// Without a GPU, starting the renderer takes hundreds of milliseconds: one is
// started while the maps page shows, and the next canvas takes it.
let spare: Promise<Application | null> | null = null;

/** Gets the glyph atlases and a renderer ready for the next canvas. */
export function prepareCanvas(view?: { width: number; height: number }): void {
  installFonts();
  if (spare) return;
  // As large as the view the editor will give the canvas would need at most (the
  // whole window without one): a surface too small would have to be made anew,
  // and every pixel more costs each whole drawing and its painting.
  const { width, height } = surfaceFor(Math.max(view?.width ?? 0, 0) || window.innerWidth || 900, Math.max(view?.height ?? 0, 0) || window.innerHeight || 600);
  spare = makeApplication(width, height)
    .then((app) => {
      // A first frame with a shape and a title prepares the drawing and the title glyphs' atlas.
      const probe = [
        new Graphics().roundRect(0, 0, 8, 8, 2).fill(0xffffff).stroke({ color: 0xffffff, width: 1 }).moveTo(0, 0).lineTo(8, 8).stroke({ color: 0xffffff, width: 1 }),
        new BitmapText({ text: 'a', style: { fontFamily: TITLE_FONT, fontSize: 13 } }),
      ];
      const group = new Container({ isRenderGroup: true });
      group.addChild(...probe);
      app.stage.addChild(group);
      // Drawn over the whole surface cleared to the background: the surface's memory is taken now, not by the first drawing of a map.
      app.render();
      Ticker.system.update();
      group.destroy({ children: true });
      return app;
    })
    .catch(() => null);
}

/** A renderer for a view of width × height: the spare one, or a new one. */
async function takeApplication(width: number, height: number): Promise<Application> {
  const ready = spare;
  spare = null;
  const app = ready ? await ready : null;
  if (app && app.renderer.resolution === (window.devicePixelRatio || 1)) {
    app.renderer.background.color = palette().bg;
    return app;
  }
  app?.destroy(true, { children: true });
  const surface = surfaceFor(width, height);
  return makeApplication(surface.width, surface.height);
}

/**
 * The shapes of nodes (glow, box and entity dot), made once per look and size
 * and shared by every node drawn alike: thousands of nodes need only as many
 * shapes as there are distinct boxes.
 */
export class NodeShapes {
  private readonly contexts = new Map<string, GraphicsContext>();
  /** For a view not drawn yet. */
  readonly empty = new GraphicsContext();

  get(type: 'root' | 'topic' | 'node', w: number, h: number, state: { selected: boolean; searchHit: boolean }, entity: boolean, pal: PlanPalette): GraphicsContext {
    const { selected, searchHit } = state;
    const key = `${pal.fill[type]}|${pal.border[type]}|${pal.accent}|${pal.searchHit}|${pal.entityDot}|${type}|${w}|${h}|${selected ? 1 : 0}${searchHit ? 1 : 0}${entity ? 1 : 0}`;
    let ctx = this.contexts.get(key);
    if (ctx) return ctx;
    ctx = new GraphicsContext();
    const r = CORNER_RADIUS[type];
    if (selected) ctx.roundRect(-w / 2 - 10, -h / 2 - 10, w + 20, h + 20, r + 5).fill({ color: pal.accent, alpha: 0.1 });
    else if (searchHit) ctx.roundRect(-w / 2 - 8, -h / 2 - 8, w + 16, h + 16, r + 4).fill({ color: pal.searchHit, alpha: 0.14 });
    ctx
      .roundRect(-w / 2, -h / 2, w, h, r)
      .fill({ color: pal.fill[type], alpha: 1 })
      .stroke({ color: selected ? pal.accent : searchHit ? pal.searchHit : pal.border[type], width: selected ? 2 : 1.25 });
    if (entity) ctx.circle(-w / 2 + 11, -h / 2 + 11, 3.5).fill({ color: pal.entityDot, alpha: 0.95 });
    this.contexts.set(key, ctx);
    return ctx;
  }

  destroy(): void {
    for (const ctx of this.contexts.values()) ctx.destroy();
    this.contexts.clear();
    this.empty.destroy();
  }
}

/**
 * The drawing of one node: its shape (glow, box, entity dot) and title. The
 * title's text is made only once it is to be seen: a large map opens at a scale
 * too small for titles, and most of them may never be.
 */
export class NodeView {
  readonly container = new Container();
  readonly shape: Graphics;
  private label: BitmapText | null = null;
  /** The title to show, and the one the label shows. */
  private title = '';
  private labelTitle: string | null = null;
  nodeId = '';
  lastKey = '';

  constructor(
    private readonly style: TextStyle,
    private readonly shapes: NodeShapes,
  ) {
    this.shape = new Graphics({ context: shapes.empty });
    this.container.addChild(this.shape);
    // Pointer input is hit-tested by the controller, not by the renderer.
    this.container.eventMode = 'none';
  }

  update(node: NodeRecord, state: { selected: boolean; searchHit: boolean }, pal: PlanPalette): void {
    const type = boxType(node.type);
    const key = [node.title, type, node.entityType ?? '', state.selected ? '1' : '0', state.searchHit ? '1' : '0'].join('|');
    if (key === this.lastKey) return;
    this.lastKey = key;
    const { w, h } = nodeSize(type, node.title);
    this.shape.context = this.shapes.get(type, w, h, state, Boolean(node.entityType), pal);
    this.title = node.title;
  }

  /** Shows the title (made or brought up to date first) or hides it. */
  showTitle(show: boolean): void {
    if (!show) {
      if (this.label) this.label.visible = false;
      return;
    }
    if (!this.label) {
      this.label = new BitmapText({ text: '', style: this.style });
      this.label.anchor.set(0.5);
      this.container.addChild(this.label);
    }
    if (this.labelTitle !== this.title) {
      this.label.text = wrapTitle(this.title, 280).join('\n');
      this.labelTitle = this.title;
    }
    this.label.visible = true;
  }

  updatePosition(x: number, y: number): void {
    this.container.position.set(x, y);
  }

  resetState(): void {
    this.lastKey = '';
  }

  destroy(): void {
    this.container.destroy({ children: true });
  }
}

/** Node views kept for reuse across redraws. */
export class NodeViewPool {
  readonly pool: NodeView[] = [];
  readonly active = new Map<string, NodeView>();
  constructor(
    readonly layer: Container,
    private readonly style: TextStyle,
    private readonly shapes: NodeShapes,
  ) {}

  acquire(id: string): NodeView {
    let view = this.pool.pop();
    if (view) view.container.visible = true;
    else {
      view = new NodeView(this.style, this.shapes);
      this.layer.addChild(view.container);
    }
    view.nodeId = id;
    view.resetState();
    this.active.set(id, view);
    return view;
  }

  release(id: string): void {
    const view = this.active.get(id);
    if (!view) return;
    this.active.delete(id);
    view.container.visible = false;
    view.nodeId = '';
    this.pool.push(view);
  }

  get(id: string): NodeView | undefined {
    return this.active.get(id);
  }

  activeIds(): string[] {
    return [...this.active.keys()];
  }

  destroy(): void {
    for (const v of this.active.values()) v.destroy();
    for (const v of this.pool) v.destroy();
    this.active.clear();
    this.pool.length = 0;
  }
}

/** A connection's label: where and what it shows; its drawing is made once it is to be seen. */
interface ConnLabel {
  text: string;
  x: number;
  y: number;
  drawing: { box: Container; bg: Graphics; text: BitmapText } | null;
  /** The palette its background was drawn with. */
  drawnPal: PlanPalette | null;
  reachX: number;
  reachY: number;
}

export interface Scene {
  app: Application;
  /** The view's size in CSS pixels; the surface reaches beyond it by the picture margins. */
  size: { width: number; height: number };
  /** What the surface last drew; null when the map changed since. */
  shot: Picture | null;
  /**
   * The world layer: connection labels and node views, all but the moving ones.
   * Parent lines, connection curves and the boxes of a map seen whole are drawn
   * under it straight on the surface (`paintPaths`).
   */
  world: Container;
  labels: Container;
  pool: NodeViewPool;
  shapes: NodeShapes;
  titleStyle: TextStyle;
  labelStyle: TextStyle;
  connLabels: Map<string, ConnLabel>;
  /** The moving nodes and the pointer's marks, over the world layer. */
  motion: MotionLayer;
  /** Under the motion layer: the dragged nodes' former places, drawn once per drag and view (see `patchOver`). */
  patchLayer: MotionLayer;
  patchKey: string;
  motionKey: string;
  /** Nodes drawn on the motion layer instead (while dragged, and after, until the map changes otherwise). */
  moving: Moving | null;
  /** What the drawing was last made from. */
  drawn: Drawn;
  /** What the surface's picture shows: the drawing when the surface was last drawn on. */
  pictured: Drawn;
  /** The scene that mends a picture holds only what it draws again (see `mendPicture`). */
  mendRoot: Container;
  /** Whether the connection labels' places are to be made anew before the next whole drawing. */
  linesStale: boolean;
  /** The nodes whose drawing alone changed since the picture (with the map it showed), or null when more may have. */
  change: { before: ReadonlyMap<string, NodeRecord>; ids: ReadonlySet<string> } | null;
}

interface Drawn {
  nodes: ReadonlyMap<string, NodeRecord> | null;
  connections: unknown;
  selectedIds: unknown;
  searchMatchIds: unknown;
  palette: PlanPalette | null;
  selected: ReadonlySet<string>;
  hits: ReadonlySet<string>;
}

const NOTHING_DRAWN: Drawn = { nodes: null, connections: null, selectedIds: null, searchMatchIds: null, palette: null, selected: new Set(), hits: new Set() };

/** Box sizes by node record (a record is replaced, never changed, when its node changes). */
const boxSizes = new WeakMap<NodeRecord, { w: number; h: number }>();
function boxOf(n: NodeRecord): { w: number; h: number } {
  let size = boxSizes.get(n);
  if (!size) {
    size = nodeSize(n.type, n.title);
    boxSizes.set(n, size);
  }
  return size;
}

/** Whether every node outside `ids` is the very record drawn before (and no node came or went). */
function changedOnlyWithin(prev: ReadonlyMap<string, NodeRecord>, next: ReadonlyMap<string, NodeRecord>, ids: ReadonlySet<string>): boolean {
  if (prev.size !== next.size) return false;
  for (const [id, n] of next) if (prev.get(id) !== n && !(ids.has(id) && prev.has(id))) return false;
  return true;
}

const sameIds = (a: ReadonlySet<string>, b: ReadonlySet<string>) => a.size === b.size && [...a].every((id) => b.has(id));

/** Leaves the nodes of `ids` to the motion layer; the world layer shows all others. */
function splitMoving(scene: Scene, ids: ReadonlySet<string>, nodes: ReadonlyMap<string, NodeRecord>, connections: ReadonlyMap<string, ConnectionRecord>): void {
  if (ids.size === 0) {
    scene.moving = null;
    return;
  }
  const children: string[] = [];
  for (const n of nodes.values()) if (n.parentId !== null && ids.has(n.parentId) && !ids.has(n.id)) children.push(n.id);
  const touching: ConnectionRecord[] = [];
  for (const c of connections.values()) if (ids.has(c.sourceId) || ids.has(c.targetId)) touching.push(c);
  scene.moving = { ids, connections: touching, children };
}

/**
 * Brings the map's drawing up to date with the store: "none" when it already
 * was, "moving" when only nodes on the motion layer changed, "patch" when a
 * drag began (the surface keeps its picture, where the motion layer covers
 * the dragged nodes' former places), "all" otherwise.
 */
function drawContent(scene: Scene): 'none' | 'moving' | 'patch' | 'all' {
  const pal = palette();
  const { nodes, connections, selectedIds, searchMatchIds, dragStart } = useMapStore.getState();
  const d = scene.drawn;
  const restSame = d.connections === connections && d.selectedIds === selectedIds && d.searchMatchIds === searchMatchIds && d.palette === pal;
  if (restSame && d.nodes === nodes) return 'none';
  const drawn: Drawn = {
    nodes,
    connections,
    selectedIds,
    searchMatchIds,
    palette: pal,
    selected: d.selectedIds === selectedIds ? d.selected : new Set(selectedIds),
    hits: d.searchMatchIds === searchMatchIds ? d.hits : new Set(searchMatchIds),
  };

  // A drag changes only the dragged nodes: they are drawn on the motion layer
  // and the world layer is kept, until the map changes in any other way.
  const dragIds = Object.keys(dragStart);
  const ids = dragIds.length > 0 ? new Set(dragIds) : scene.moving?.ids;
  if (restSame && d.nodes && ids && ids.size > 0 && changedOnlyWithin(d.nodes, nodes, ids)) {
    const split = !scene.moving || !sameIds(scene.moving.ids, ids);
    scene.drawn = drawn;
    if (!split) return 'moving';
    const before = scene.moving?.ids;
    splitMoving(scene, ids, nodes, connections);
    scene.linesStale = true;
    // Drawing the map again costs a long frame: the motion layer covers the nodes' former places instead.
    if (!before && scene.shot && scene.pictured.nodes) return 'patch';
    const touched = new Set(ids);
    for (const id of before ?? []) touched.add(id);
    scene.change = localChange(scene.pictured, drawn, touched);
    return 'all';
  }

  // The nodes themselves are drawn when the surface is (`drawLive`), as far as it reaches.
  const merge = scene.moving !== null;
  scene.change = localChange(scene.pictured, drawn, scene.moving?.ids);
  scene.moving = null;
  // The labels' places depend only on the nodes, the connections and the palette.
  if (merge || d.nodes !== nodes || d.connections !== connections || d.palette !== pal) scene.linesStale = true;
  scene.drawn = drawn;
  return 'all';
}

/** At most this many nodes changed for the drawing to be mended in place rather than made anew. */
const LOCAL_CHANGE_LIMIT = 64;

/**
 * The nodes whose drawing alone changed from `d` to `next` (records, selection,
 * nodes leaving the motion layer), when nothing else did; else null.
 */
function localChange(d: Drawn, next: Drawn, leaving: ReadonlySet<string> | undefined): Scene['change'] {
  if (!d.nodes || !next.nodes || d.connections !== next.connections || d.searchMatchIds !== next.searchMatchIds || d.palette !== next.palette) return null;
  const ids = changedNodeIds(d.nodes, next.nodes, LOCAL_CHANGE_LIMIT);
  if (!ids) return null;
  for (const id of leaving ?? []) ids.add(id);
  if (d.selected !== next.selected) {
    for (const id of d.selected) if (!next.selected.has(id)) ids.add(id);
    for (const id of next.selected) if (!d.selected.has(id)) ids.add(id);
  }
  return ids.size <= LOCAL_CHANGE_LIMIT ? { before: d.nodes, ids } : null;
}

/**
 * Brings the node views up to date within a world rectangle: a node whose
 * drawing reaches into it gets a view (made when it first does), others are
 * hidden, and views of nodes gone are pooled. Titles too small to read at the
 * scale (a few pixels high) are left out, so are connection labels.
 */
function drawNodesWithin(scene: Scene, r: Rect, scale: number): void {
  const { nodes, selected, hits, palette: pal } = scene.drawn;
  if (!nodes || !pal) return;
  const titles = scale >= TITLE_MIN_SCALE;
  const pool = scene.pool;
  for (const id of pool.activeIds()) if (!nodes.has(id)) pool.release(id);
  const moving = scene.moving?.ids;
  for (const n of nodes.values()) {
    const { w, h } = boxOf(n);
    const seen = !moving?.has(n.id) && boxTouches(r, n.positionX, n.positionY, w / 2 + GLOW_SELECTED, h / 2 + GLOW_SELECTED);
    let view = pool.get(n.id);
    if (!seen) {
      if (view) view.container.visible = false;
      continue;
    }
    view ??= pool.acquire(n.id);
    view.update(n, { selected: selected.has(n.id), searchHit: hits.has(n.id) }, pal);
    view.updatePosition(n.positionX, n.positionY);
    view.container.visible = true;
    view.showTitle(titles);
  }
}

/**
 * Paints under the world layer, straight on the surface, what lies within
 * `touches` (all when absent): the parent lines and connection curves and, at
 * scales too small for titles, every node's box in place of the node views
 * (there a map of thousands of nodes is seen whole). Nodes on the motion layer
 * are left out. The surface's transform is that of the world layer at `vp`.
 */
function paintPaths(scene: Scene, ctx: CanvasRenderingContext2D, vp: Viewport, shot: Picture, touches?: MapPathsInput['touches']): void {
  const { nodes, selected, hits, palette: pal } = scene.drawn;
  if (!nodes || !pal) return;
  const res = scene.app.renderer.resolution;
  const k = res * vp.scale;
  ctx.setTransform(k, 0, 0, k, res * (vp.x - shot.left), res * (vp.y - shot.top));
  const input: MapPathsInput = { nodes, connections: useMapStore.getState().connections, skip: scene.moving?.ids, touches, pal, pixels: k };
  strokeParentLines(ctx, input);
  strokeCurves(ctx, input);
  if (vp.scale < TITLE_MIN_SCALE) fillBoxes(ctx, input, selected, hits, boxOf, GLOW_SELECTED);
}

/** Shows the connection labels within a world rectangle at scales where they can be read. */
function showLabelsWithin(scene: Scene, r: Rect, scale: number): void {
  const labels = scale >= LABEL_MIN_SCALE;
  const pal = palette();
  for (const l of scene.connLabels.values()) {
    const seen = labels && boxTouches(r, l.x, l.y, l.reachX, l.reachY);
    if (seen) showConnectionLabel(scene, l, pal);
    if (l.drawing) l.drawing.box.renderable = seen;
  }
}

/** Mending more than this share of the surface costs about as much as drawing it all. */
const MEND_MAX_SHARE = 0.5;

/**
 * Where the scene's local change touched the picture, when the picture was
 * taken at `vp` and the change is small enough to mend in place: world
 * rectangles and the surface's device-pixel rectangles they cover; else null.
 */
function mendPlaces(scene: Scene, vp: Viewport): { world: Rect[]; device: Rect[] } | null {
  const change = scene.change;
  const shot = scene.shot;
  const now = scene.drawn;
  if (!change || !shot || !now.nodes || shot.vp.x !== vp.x || shot.vp.y !== vp.y || shot.vp.scale !== vp.scale) return null;
  const res = scene.app.renderer.resolution;
  // A line's stroke and its smoothing: two screen pixels and a half, in world units.
  const pad = 2.5 / vp.scale + 1;
  const connections = [...useMapStore.getState().connections.values()];
  const world = [...footprint(change.before, connections, change.ids, boxOf, pad), ...footprint(now.nodes, connections, change.ids, boxOf, pad)];
  const W = scene.app.canvas.width;
  const H = scene.app.canvas.height;
  const device: Rect[] = [];
  let area = 0;
  for (const r of world) {
    const x0 = Math.max(0, Math.floor((r.x * vp.scale + vp.x - shot.left) * res));
    const y0 = Math.max(0, Math.floor((r.y * vp.scale + vp.y - shot.top) * res));
    const x1 = Math.min(W, Math.ceil(((r.x + r.width) * vp.scale + vp.x - shot.left) * res));
    const y1 = Math.min(H, Math.ceil(((r.y + r.height) * vp.scale + vp.y - shot.top) * res));
    if (x1 <= x0 || y1 <= y0) continue;
    device.push({ x: x0, y: y0, width: x1 - x0, height: y1 - y0 });
    area += (x1 - x0) * (y1 - y0);
  }
  // Overlaps are counted twice: a generous estimate errs towards drawing all.
  return area <= MEND_MAX_SHARE * W * H ? { world, device } : null;
}

/**
 * Mends the picture where a local change touched it: those places are cleared
 * and what lies in them drawn again, from a scene of only those things (nodes
 * on the motion layer left out). Drawing every node, line and label of a large
 * map again, even clipped, costs as much as a whole new picture.
 */
function mendPicture(scene: Scene, vp: Viewport, places: { world: Rect[]; device: Rect[] }): void {
  const { nodes, selected, hits, palette: pal } = scene.drawn;
  const shot = scene.shot;
  if (!nodes || !pal || !shot) return;
  const { world, device } = places;
  // The cleared pixels reach up to a device pixel beyond the world rectangles: what lies there is drawn again too.
  const e = 2 / (vp.scale * scene.app.renderer.resolution);
  const touches = (x1: number, y1: number, x2: number, y2: number) =>
    world.some((r) => x2 >= r.x - e && x1 <= r.x + r.width + e && y2 >= r.y - e && y1 <= r.y + r.height + e);
  const moving = scene.moving?.ids;
  const moves = (id: string) => moving !== undefined && moving.has(id);

  const root = scene.mendRoot;
  const layer = new Container();
  layer.position.set(vp.x - shot.left, vp.y - shot.top);
  layer.scale.set(vp.scale);
  root.addChild(layer);
  const made: Array<{ destroy: () => void }> = [];
  const add = <T extends Container>(o: T): T => {
    layer.addChild(o);
    made.push(o);
    return o;
  };

  // Lines, curves and (too small for titles) boxes are painted under this layer (`paintPaths`).
  const labelAt: Array<[string, number, number]> = [];
  for (const c of vp.scale >= LABEL_MIN_SCALE ? useMapStore.getState().connections.values() : []) {
    const info = qualifierInfo(c.qualifier ?? null);
    if (!info || moves(c.sourceId) || moves(c.targetId)) continue;
    const a = nodes.get(c.sourceId);
    const b = nodes.get(c.targetId);
    if (!a || !b) continue;
    const mid = curveMiddle(connectionCurve(a.positionX, a.positionY, b.positionX, b.positionY));
    const reach = scene.connLabels.get(c.id);
    const rx = reach?.reachX ?? info.curve.length * 3.5 + 6;
    const ry = reach?.reachY ?? 10;
    if (touches(mid.x - rx, mid.y - ry, mid.x + rx, mid.y + ry)) labelAt.push([info.curve, mid.x, mid.y]);
  }
  for (const [text, x, y] of labelAt) {
    const bg = add(new Graphics());
    const t = add(new BitmapText({ text, style: scene.labelStyle }));
    t.anchor.set(0.5);
    t.position.set(x, y);
    const tw = t.width;
    const th = t.height;
    bg.roundRect(x - tw / 2 - 5, y - th / 2 - 3, tw + 10, th + 6, 5)
      .fill({ color: pal.connLabelBg, alpha: 0.92 })
      .stroke({ color: pal.connLabelBorder, width: 1, alpha: 0.9 });
    // The background goes under its text.
    layer.addChildAt(bg, layer.getChildIndex(t));
  }

  const m = GLOW_SELECTED;
  const boxTouched = (n: NodeRecord, w: number, h: number) => touches(n.positionX - w / 2 - m, n.positionY - h / 2 - m, n.positionX + w / 2 + m, n.positionY + h / 2 + m);
  for (const n of vp.scale >= TITLE_MIN_SCALE ? nodes.values() : []) {
    if (moves(n.id)) continue;
    const { w, h } = boxOf(n);
    if (!boxTouched(n, w, h)) continue;
    const type = boxType(n.type);
    const shape = add(new Graphics({ context: scene.shapes.get(type, w, h, { selected: selected.has(n.id), searchHit: hits.has(n.id) }, Boolean(n.entityType), pal) }));
    shape.position.set(n.positionX, n.positionY);
    const label = add(new BitmapText({ text: wrapTitle(n.title, 280).join('\n'), style: scene.titleStyle }));
    label.anchor.set(0.5);
    label.position.set(n.positionX, n.positionY);
  }

  const ctx = scene.app.canvas.getContext('2d');
  if (ctx) {
    ctx.save();
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.beginPath();
    for (const r of device) ctx.rect(r.x, r.y, r.width, r.height);
    ctx.clip();
    ctx.fillStyle = pal.bg;
    for (const r of device) ctx.fillRect(r.x, r.y, r.width, r.height);
    try {
      paintPaths(scene, ctx, vp, shot, touches);
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      scene.app.renderer.render({ container: root, clear: false });
    } finally {
      ctx.restore();
    }
  }
  // Shapes shared by look stay; only what was made here goes.
  for (const o of made) o.destroy();
  layer.destroy();
  scene.pictured = scene.drawn;
  if (scene.moving) scene.moving.patch = null;
  scene.change = null;
}

/** Draws the whole surface (the view and its margins) at a viewport; the drawing becomes the picture. */
function drawLive(scene: Scene, vp: Viewport): void {
  const places = mendPlaces(scene, vp);
  if (places) {
    mendPicture(scene, vp, places);
    return;
  }
  const { nodes, palette: pal } = scene.drawn;
  if (scene.linesStale && nodes && pal) {
    placeLabels(scene, nodes, useMapStore.getState().connections, pal);
    scene.linesStale = false;
  }
  const shot = pictureAt(vp, scene.size.width, scene.size.height, scene.app.screen);
  scene.world.position.set(vp.x - shot.left, vp.y - shot.top);
  scene.world.scale.set(vp.scale);
  const r = pictureWorldRect(shot);
  const far = vp.scale < TITLE_MIN_SCALE;
  scene.pool.layer.visible = !far;
  if (!far) drawNodesWithin(scene, r, vp.scale);
  showLabelsWithin(scene, r, vp.scale);
  scene.app.canvas.style.transform = '';
  const ctx = scene.app.canvas.getContext('2d');
  if (ctx && pal) {
    ctx.save();
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.fillStyle = pal.bg;
    ctx.fillRect(0, 0, scene.app.canvas.width, scene.app.canvas.height);
    // Only what reaches into the picture: a large map seen close up has most of its lines far outside it.
    paintPaths(scene, ctx, vp, shot, (x1, y1, x2, y2) => x2 >= r.x && x1 <= r.x + r.width && y2 >= r.y && y1 <= r.y + r.height);
    ctx.restore();
  }
  renderOver(scene.app);
  scene.shot = shot;
  scene.pictured = scene.drawn;
  if (scene.moving) scene.moving.patch = null;
  scene.change = null;
}

/** Places the label of each labelled connection whose ends are both in the map (all but those of moving nodes); labels gone are let go. */
function placeLabels(scene: Scene, nodes: ReadonlyMap<string, NodeRecord>, connections: ReadonlyMap<string, ConnectionRecord>, pal: PlanPalette): void {
  const moving = scene.moving?.ids;
  const labelled = new Set<string>();
  for (const c of connections.values()) {
    const info = qualifierInfo(c.qualifier ?? null);
    if (!info || moving?.has(c.sourceId) || moving?.has(c.targetId)) continue;
    const s = nodes.get(c.sourceId);
    const t = nodes.get(c.targetId);
    if (!s || !t) continue;
    labelled.add(c.id);
    const mid = curveMiddle(connectionCurve(s.positionX, s.positionY, t.positionX, t.positionY));
    drawConnectionLabel(scene, c, info.curve, mid.x, mid.y, pal);
  }
  for (const [id, label] of scene.connLabels) {
    if (labelled.has(id)) continue;
    scene.connLabels.delete(id);
    try {
      label.drawing?.box.destroy({ children: true });
    } catch {
      // Already gone with its layer.
    }
  }
}

/** Draws the motion layer (moving nodes, handle, connect line, drop target) when it changed. */
function drawMotion(scene: Scene, ctl: CanvasController, vp: Viewport, contentChanged: boolean): void {
  const pal = palette();
  const { nodes, selectedIds, searchMatchIds } = useMapStore.getState();
  const primary = selectedIds[selectedIds.length - 1];
  const pn = primary === undefined || ctl.connectDrag ? undefined : nodes.get(primary);
  const handle = pn ? { x: pn.positionX + nodeSize(pn.type, pn.title).w / 2 + HANDLE_OFFSET, y: pn.positionY } : null;
  const cd = ctl.connectDrag;
  const src = cd ? nodes.get(cd.sourceId) : undefined;
  const ghost = cd && src ? { x1: src.positionX, y1: src.positionY, x2: cd.worldX, y2: cd.worldY } : null;
  const dt = ctl.dropTarget ? nodes.get(ctl.dropTarget) : undefined;
  const drop = dt ? { x: dt.positionX, y: dt.positionY, ...nodeSize(dt.type, dt.title) } : null;
  const patch = scene.moving?.patch ?? null;
  const key = JSON.stringify([vp, handle, ghost, drop, pal.handle]);
  // The patch is drawn again only when it or the view changed: not at each step of a drag.
  const patchKey = patch ? JSON.stringify([vp, patch.rects.length, patch.rects[0]]) : '';
  if (patchKey !== scene.patchKey) {
    scene.patchKey = patchKey;
    scene.patchLayer.draw({
      vp,
      nodes,
      moving: patch ? { ids: new Set(), connections: [], children: [], patch } : null,
      selected: new Set(selectedIds),
      hits: new Set(searchMatchIds),
      handle: null,
      ghost: null,
      drop: null,
      pal,
      titles: vp.scale >= TITLE_MIN_SCALE,
      labels: vp.scale >= LABEL_MIN_SCALE,
    });
  }
  if (!contentChanged && key === scene.motionKey) return;
  scene.motionKey = key;
  const motion: MotionScene = {
    vp,
    nodes,
    moving: scene.moving && { ...scene.moving, patch: null },
    selected: new Set(selectedIds),
    hits: new Set(searchMatchIds),
    handle,
    ghost,
    drop,
    pal,
    titles: vp.scale >= TITLE_MIN_SCALE,
    labels: vp.scale >= LABEL_MIN_SCALE,
  };
  scene.motion.draw(motion);
}

/** Places a connection's label at (x, y) with `text`; a label already drawn is drawn again at once. */
function drawConnectionLabel(scene: Scene, c: ConnectionRecord, text: string, x: number, y: number, pal: PlanPalette): void {
  let label = scene.connLabels.get(c.id);
  if (!label) {
    // Until it is drawn, its reach is a generous guess: 7 per character (more than the 10 px font takes) and the padding.
    label = { text, x, y, drawing: null, drawnPal: null, reachX: text.length * 3.5 + 6, reachY: 10 };
    scene.connLabels.set(c.id, label);
  }
  label.x = x;
  label.y = y;
  if (label.text !== text) {
    label.text = text;
    label.drawnPal = null;
  }
  if (label.drawing) showConnectionLabel(scene, label, pal);
}

/** Makes a label's drawing, or brings it up to date with its text, place and palette. */
function showConnectionLabel(scene: Scene, label: ConnLabel, pal: PlanPalette): void {
  let d = label.drawing;
  if (!d) {
    const box = new Container();
    box.eventMode = 'none';
    const bg = new Graphics();
    const text = new BitmapText({ text: label.text, style: scene.labelStyle });
    text.anchor.set(0.5);
    box.addChild(bg, text);
    scene.labels.addChild(box);
    d = { box, bg, text };
    label.drawing = d;
  }
  d.box.position.set(label.x, label.y);
  if (label.drawnPal === pal && d.text.text === label.text) return;
  d.text.text = label.text;
  const tw = d.text.width;
  const th = d.text.height;
  label.reachX = tw / 2 + CURVE_LABEL_REACH.x;
  label.reachY = th / 2 + CURVE_LABEL_REACH.y;
  d.bg
    .clear()
    .roundRect(-tw / 2 - 5, -th / 2 - 3, tw + 10, th + 6, 5)
    .fill({ color: pal.connLabelBg, alpha: 0.92 })
    .stroke({ color: pal.connLabelBorder, width: 1, alpha: 0.9 });
  label.drawnPal = pal;
}

/** The plan canvas: fills its parent; the handle zooms and fits. */
export const PlanCanvas = forwardRef<PlanCanvasHandle, PlanCanvasProps>(function PlanCanvas(props, ref) {
  const t = useT();
  const hostRef = useRef<HTMLDivElement>(null);
  const loadingRef = useRef<HTMLDivElement>(null);
  const motionRef = useRef<HTMLCanvasElement>(null);
  const patchRef = useRef<HTMLCanvasElement>(null);
  const [slowOpen] = useState(() => useMapStore.getState().nodes.size >= SLOW_OPEN_NODES);
  const [paintLoadingFirst] = useState(() => slowOpen && !props.openingShown);
  const propsRef = useRef(props);
  propsRef.current = props;
  const ctlRef = useRef<CanvasController | null>(null);

  useImperativeHandle(ref, () => ({
    zoomBy: (factor) => ctlRef.current?.zoomBy(factor),
    fitToNodes: () => ctlRef.current?.fitToNodes(),
  }));

  useEffect(() => {
    const el = hostRef.current;
    const motionCanvas = motionRef.current;
    const patchCanvas = patchRef.current;
    if (!el || !motionCanvas || !patchCanvas) return;
    // The stages of opening a map, read by the benchmarks.
    performance.mark('plan-canvas-mounted');
    let gone = false;
    let scene: Scene | null = null;
    let frame = 0;
    let firstDrawMarked = false;
    let waitForPaint = paintLoadingFirst;
    const cleanups: Array<() => void> = [];

    // A pan or wheel is moving the view: frames show the picture until it settles.
    let moving = false;
    let settleTimer: ReturnType<typeof setTimeout> | undefined;
    const settleLater = () => {
      clearTimeout(settleTimer);
      settleTimer = setTimeout(() => {
        // A frame still to come belongs to the motion.
        if (frame !== 0) return settleLater();
        moving = false;
        requestRedraw();
      }, SETTLE_MS);
    };
    const gesture = () => {
      moving = true;
      settleLater();
    };

    const drawFrame = (s: Scene) => {
        const drawn = drawContent(s);
      const vp = ctl.viewport;
      if (drawn === 'patch' && s.moving && s.pictured.nodes) {
        const pad = 2.5 / vp.scale + 1;
        s.moving.patch = patchOver(s.pictured.nodes, s.drawn.nodes ?? new Map(), useMapStore.getState().connections.values(), s.moving.ids, boxOf, pad, vp.scale >= LABEL_MIN_SCALE);
      }
      const content = drawn === 'patch' ? 'moving' : drawn;
      drawMotion(s, ctl, vp, content !== 'none');
      const shot = content === 'all' ? null : s.shot;
      if (shot && moving && pictureServes(shot, vp, s.size.width, s.size.height)) {
        // Move and scale the last drawing instead of drawing again; once the
        // motion settles the map is drawn at its exact scale.
        const { scale, x, y } = pictureTransform(shot, vp);
        s.app.canvas.style.transform = `translate(${x}px, ${y}px) scale(${scale})`;
        settleLater();
      } else if (!(shot && !moving && pictureIsExact(shot, vp, s.app.renderer.resolution))) {
        // A change of a few nodes mends the last drawing where they are.
        if (content !== 'all' || moving) s.change = null;
        drawLive(s, vp);
        if (moving) settleLater();
      }
    };

    const requestRedraw = () => {
      if (frame !== 0 || gone) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        if (gone || !scene) return;
        if (waitForPaint) {
          // The loading text is painted before the long first drawing.
          waitForPaint = false;
          requestRedraw();
          return;
        }
        const first = !firstDrawMarked && useMapStore.getState().nodes.size > 0;
        if (first) performance.mark('plan-canvas-drawing');
        drawFrame(scene);
        if (loadingRef.current) loadingRef.current.style.display = 'none';
        // Marks the first drawing of a map's nodes (read by the benchmark).
        if (first) {
          firstDrawMarked = true;
          performance.mark('plan-canvas-first-draw');
        }
      });
    };
    const ctl = new CanvasController({
      // The view is the host element; the surface reaches beyond it by the picture margins.
      surface: () => {
        if (!scene) return null;
        const r = el.getBoundingClientRect();
        return { left: r.left, top: r.top, width: scene.size.width, height: scene.size.height };
      },
      showViewport: (vp) => {
        // Read by browser tests to find nodes on the surface.
        el.dataset.viewport = `${vp.x},${vp.y},${vp.scale}`;
      },
      requestRedraw,
      setCursor: (c) => {
        if (scene) scene.app.canvas.style.cursor = c;
      },
      callbacks: () => propsRef.current,
      now: () => Date.now(),
    });
    ctlRef.current = ctl;

    const applyTheme = () => {
      if (!scene) return;
      const pal = palette();
      scene.titleStyle.fill = pal.labelFill;
      scene.labelStyle.fill = pal.connLabelFill;
      try {
        scene.app.renderer.background.color = pal.bg;
      } catch {
        // Keeps the old background.
      }
      for (const id of scene.pool.activeIds()) scene.pool.get(id)?.resetState();
      scene.drawn = NOTHING_DRAWN;
      requestRedraw();
    };

    /** Sizes the surface to the view and its margins, placed so that the view's part shows. */
    const layout = (app: Application, width: number, height: number) => {
      if (!surfaceFits(app.screen, width, height)) {
        const need = surfaceFor(width, height);
        app.renderer.resize(need.width, need.height);
      }
      const shot = pictureAt({ x: 0, y: 0, scale: 1 }, width, height, app.screen);
      const style = app.canvas.style;
      style.position = 'absolute';
      style.left = `${shot.left}px`;
      style.top = `${shot.top}px`;
      style.transformOrigin = `${-shot.left}px ${-shot.top}px`;
      style.transform = '';
    };

    const start = async () => {
      const width = el.clientWidth || 900;
      const height = el.clientHeight || 600;
      const app = await takeApplication(width, height);
      if (gone) {
        app.destroy(true, { children: true });
        return;
      }
      const canvas = app.canvas;
      canvas.style.display = 'block';
      canvas.style.cursor = 'grab';
      layout(app, width, height);
      el.appendChild(canvas);
      installFonts(app.renderer.resolution);
      // Its own render group: moving or scaling it re-uses the prepared geometry.
      const world = new Container({ isRenderGroup: true });
      const titleStyle = new TextStyle({ fontFamily: TITLE_FONT, fontSize: 13, lineHeight: 17, fill: palette().labelFill, align: 'center' });
      const labelStyle = new TextStyle({ fontFamily: LABEL_FONT, fontSize: CURVE_LABEL_SIZE, fill: palette().connLabelFill });
      const labels = new Container();
      const nodesLayer = new Container();
      world.addChild(labels, nodesLayer);
      app.stage.addChild(world);
      app.stage.eventMode = 'none';
      const shapes = new NodeShapes();
      const motion = new MotionLayer(motionCanvas);
      motion.resize(width, height, window.devicePixelRatio || 1);
      const patchLayer = new MotionLayer(patchCanvas);
      patchLayer.resize(width, height, window.devicePixelRatio || 1);
      scene = {
        app,
        size: { width, height },
        shot: null,
        world,
        labels,
        pool: new NodeViewPool(nodesLayer, titleStyle, shapes),
        shapes,
        titleStyle,
        labelStyle,
        connLabels: new Map(),
        motion,
        motionKey: '',
        patchLayer,
        patchKey: '',
        moving: null,
        drawn: NOTHING_DRAWN,
        pictured: NOTHING_DRAWN,
        mendRoot: new Container(),
        linesStale: false,
        change: null,
      };
      applyTheme();
      ctl.applyViewport({ x: 0, y: 0, scale: 1 });
      ctl.fitToNodes();

      cleanups.push(
        useMapStore.subscribe((s: MapState, prev: MapState) => {
          if (s.nodes !== prev.nodes || s.connections !== prev.connections || s.selectedIds !== prev.selectedIds || s.searchMatchIds !== prev.searchMatchIds)
            requestRedraw();
          if (s.focusNodeId !== prev.focusNodeId && s.focusNodeId !== null) ctl.focus(s.focusNodeId);
        }),
      );
      // A request made before the surface existed.
      ctl.focus(useMapStore.getState().focusNodeId);
      cleanups.push(useThemeStore.subscribe(applyTheme));
      if (typeof ResizeObserver !== 'undefined') {
        const ro = new ResizeObserver(() => {
          if (!scene) return;
          const width = el.clientWidth || 900;
          const height = el.clientHeight || 600;
          // The first notification comes at once, for the size the canvas started with.
          if (width === scene.size.width && height === scene.size.height) return;
          scene.size = { width, height };
          layout(scene.app, scene.size.width, scene.size.height);
          scene.motion.resize(width, height, window.devicePixelRatio || 1);
          scene.patchLayer.resize(width, height, window.devicePixelRatio || 1);
          scene.patchKey = '';
          scene.motionKey = '';
          scene.shot = null;
          requestRedraw();
        });
        ro.observe(el);
        cleanups.push(() => ro.disconnect());
      }
      const input = (e: PointerEvent | MouseEvent) => ({
        button: e.button,
        clientX: e.clientX,
        clientY: e.clientY,
        ctrlKey: e.ctrlKey,
        metaKey: e.metaKey,
        shiftKey: e.shiftKey,
      });
      const on = <K extends keyof HTMLElementEventMap>(type: K, fn: (e: HTMLElementEventMap[K]) => void, opts?: AddEventListenerOptions) => {
        canvas.addEventListener(type, fn, opts);
        cleanups.push(() => canvas.removeEventListener(type, fn, opts));
      };
      on('pointerdown', (e) => {
        if (e.button === 0) {
          try {
            canvas.setPointerCapture(e.pointerId);
          } catch {
            // Not every pointer can be captured.
          }
        }
        ctl.pointerDown(input(e));
      });
      on('pointermove', (e) => {
        if (ctl.pan) gesture();
        ctl.pointerMove(input(e));
      });
      on('pointerup', (e) => ctl.pointerUp(input(e)));
      on('dblclick', (e) => ctl.doubleClick(input(e)));
      on(
        'wheel',
        (e) => {
          e.preventDefault();
          gesture();
          ctl.wheel(e.deltaY, e.clientX, e.clientY);
        },
        { passive: false },
      );
      on('contextmenu', (e) => {
        e.preventDefault();
        ctl.contextMenu(input(e));
      });
      performance.mark('plan-canvas-ready');
      requestRedraw();
    };

    start().catch((err: unknown) => {
      console.warn('[plan-canvas] renderer not started:', err instanceof Error ? err.message : err);
    });

    return () => {
      gone = true;
      if (frame !== 0) cancelAnimationFrame(frame);
      clearTimeout(settleTimer);
      for (const fn of cleanups) fn();
      ctl.reset();
      ctlRef.current = null;
      if (!scene) return;
      const s = scene;
      scene = null;
      // Out of the page at once; its drawing is let go once the next view has
      // been painted and the page is idle: destroying a large map's node views
      // and shapes takes long enough to hold up the view the user switched to.
      try {
        s.app.canvas.remove();
        s.motion.release();
        s.patchLayer.release();
      } catch (err) {
        console.warn('[plan-canvas] surface not released:', err instanceof Error ? err.message : err);
      }
      afterPaint(() => destroyScene(s));
    };
  }, []);

  return (
    <>
      <div ref={hostRef} data-testid="plan-canvas" style={{ position: 'absolute', inset: 0, overflow: 'hidden' }}>
        {/* Until the map is first drawn: at once for a large map, else only if it takes over 200 ms. */}
        <div ref={loadingRef} data-testid="plan-canvas-loading" className={slowOpen ? 'plan-canvas-loading' : 'plan-canvas-loading plan-canvas-loading-late'}>
          {t('maps.opening')}
        </div>
      </div>
      {/* The motion layer: over the view, the same size, taking no pointer input. */}
      <canvas ref={patchRef} style={{ position: 'absolute', left: 0, top: 0, pointerEvents: 'none' }} />
      <canvas ref={motionRef} style={{ position: 'absolute', left: 0, top: 0, pointerEvents: 'none' }} />
    </>
  );
});
