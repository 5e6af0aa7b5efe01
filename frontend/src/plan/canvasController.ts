// The plan canvas's geometry and pointer rules, apart from drawing: viewport maths,
// hit tests, drop targets, and what a press, move, release, double click or wheel
// does to the map store. The drawing component feeds it the surface's DOM events.
import type { ConnectionRecord, NodeRecord } from '../core/records';
import { connectionCurve, sampledDistance, type Point } from './curve';
import { MAX_BOX_WIDTH, nodeSize } from './geometry';
import { useMapStore, type Viewport } from './store';


export const MIN_SCALE = 0.15;
export const MAX_SCALE = 3;
export const WHEEL_ZOOM_RATE = 0.0012;
export const DRAG_THRESHOLD = 5;
export const SECOND_CLICK_MS = 300;
export const DBLCLICK_AFTER_EDIT_MS = 200;
export const CONNECT_ZONE_WIDTH = 34;
export const CONNECT_ZONE_HALF_HEIGHT = 20;
export const HANDLE_OFFSET = 14;
export const DROP_RADIUS = 80;
export const NO_CREATE_RADIUS = 60;
export const CONNECTION_TOLERANCE = 14;
export const FIT_MARGIN = 60;
export const REPARENT_GAP_X = 60;
export const REPARENT_GAP_Y = 110;
/** How far the drawn glow reaches beyond the box (selected, search hit); presses on it count. */
export const GLOW_SELECTED = 10;
export const GLOW_SEARCH = 8;

export interface SurfaceRect {
  left: number;
  top: number;
  width: number;
  height: number;
}

export const clampScale = (s: number) => Math.min(MAX_SCALE, Math.max(MIN_SCALE, s));

/** A usable viewport: anything not finite resets to (0, 0, 1); the scale stays in range. */
export function sanitizeViewport(vp: Viewport): Viewport {
  if (!Number.isFinite(vp.x) || !Number.isFinite(vp.y) || !Number.isFinite(vp.scale)) return { x: 0, y: 0, scale: 1 };
  return { x: vp.x, y: vp.y, scale: clampScale(vp.scale) };
}

export function screenToWorld(vp: Viewport, rect: SurfaceRect, clientX: number, clientY: number): Point {
  return { x: (clientX - rect.left - vp.x) / vp.scale, y: (clientY - rect.top - vp.y) / vp.scale };
}

const sizeOf = (n: NodeRecord) => nodeSize(n.type, n.title);

export function inConnectZone(node: NodeRecord, p: Point): boolean {
  const { w } = sizeOf(node);
  const beyond = p.x - (node.positionX + w / 2);
  return beyond > 0 && beyond < CONNECT_ZONE_WIDTH && Math.abs(p.y - node.positionY) < CONNECT_ZONE_HALF_HEIGHT;
}

/** The drop target at a point: the first box that holds it, else the nearest centre closer than the radius. */
export function dropTargetAt(nodes: Iterable<NodeRecord>, p: Point, radius: number, excluded: ReadonlySet<string>): string | null {
  let nearest: string | null = null;
  let best = radius;
  // No box is wider than the widest: a node farther across than that and the
  // radius is passed over without measuring its title (every pointer move of a drag asks).
  const reach = Math.max(radius, MAX_BOX_WIDTH / 2);
  for (const n of nodes) {
    const dx = p.x - n.positionX;
    if (Math.abs(dx) >= reach || excluded.has(n.id)) continue;
    const { w, h } = sizeOf(n);
    const dy = p.y - n.positionY;
    if (Math.abs(dx) < w / 2 && Math.abs(dy) < h / 2) return n.id;
    const d = Math.hypot(dx, dy);
    if (d < best) {
      best = d;
      nearest = n.id;
    }
  }
  return nearest;
}

/** The connection whose curve passes nearest the point, when nearer than the tolerance. */
export function connectionAt(
  nodes: ReadonlyMap<string, NodeRecord>,
  connections: Iterable<ConnectionRecord>,
  p: Point,
): string | null {
  let found: string | null = null;
  let best = CONNECTION_TOLERANCE;
  for (const c of connections) {
    const s = nodes.get(c.sourceId);
    const t = nodes.get(c.targetId);
    if (!s || !t) continue;
    const d = sampledDistance(connectionCurve(s.positionX, s.positionY, t.positionX, t.positionY), p);
    if (d < best) {
      best = d;
      found = c.id;
    }
  }
  return found;
}

/** The viewport that shows every node (twice its box) with a margin; null without nodes. */
export function fitViewport(nodes: Iterable<NodeRecord>, width: number, height: number): Viewport | null {
  let minX = Infinity;
  let minY = Infinity;
  let maxX = -Infinity;
  let maxY = -Infinity;
  let any = false;
  for (const n of nodes) {
    const { w, h } = sizeOf(n);
    minX = Math.min(minX, n.positionX - w);
    maxX = Math.max(maxX, n.positionX + w);
    minY = Math.min(minY, n.positionY - h);
    maxY = Math.max(maxY, n.positionY + h);
    any = true;
  }
  if (!any) return null;
  const bw = maxX - minX || 1;
  const bh = maxY - minY || 1;
  const s = clampScale(Math.min((width - 2 * FIT_MARGIN) / bw, (height - 2 * FIT_MARGIN) / bh));
  return { x: width / 2 - ((minX + maxX) / 2) * s, y: height / 2 - ((minY + maxY) / 2) * s, scale: s };
}

/** Zoom by a factor about a fixed screen point (surface coordinates). */
export function zoomAbout(vp: Viewport, factor: number, px: number, py: number): Viewport {
  const s = clampScale(vp.scale * factor);
  return { x: px - ((px - vp.x) / vp.scale) * s, y: py - ((py - vp.y) / vp.scale) * s, scale: s };
}

/** Where a node dropped on a new parent goes: right of the parent's box, below its lowest child. */
export function reparentPlacement(target: NodeRecord, dragged: NodeRecord, nodes: Iterable<NodeRecord>): Point {
  let lowest = -Infinity;
  for (const n of nodes) if (n.parentId === target.id && n.id !== dragged.id) lowest = Math.max(lowest, n.positionY);
  return {
    x: Math.round(target.positionX + sizeOf(target).w / 2 + sizeOf(dragged).w / 2 + REPARENT_GAP_X),
    y: Math.round(lowest === -Infinity ? target.positionY : lowest + REPARENT_GAP_Y),
  };
}

export interface PointerInput {
  button: number;
  clientX: number;
  clientY: number;
  ctrlKey?: boolean;
  metaKey?: boolean;
  shiftKey?: boolean;
}

export interface CanvasCallbacks {
  onNodeContextMenu?: (nodeId: string, x: number, y: number) => void;
  onConnectionClick?: (connectionId: string, x: number, y: number) => void;
  onCreateNodeAt?: (x: number, y: number) => void;
}

export interface CanvasHost {
  /** The drawing surface's place on the page in CSS pixels; null before it exists. */
  surface(): SurfaceRect | null;
  /** Places the world layer. */
  showViewport(vp: Viewport): void;
  requestRedraw(): void;
  setCursor(cursor: 'grab' | 'grabbing'): void;
  callbacks(): CanvasCallbacks;
  now(): number;
}

interface NodeDrag {
  nodeId: string;
  startClientX: number;
  startClientY: number;
  startWorldX: number;
  startWorldY: number;
  active: boolean;
}

interface ConnectDrag {
  sourceId: string;
  worldX: number;
  worldY: number;
}

interface Pan {
  startClientX: number;
  startClientY: number;
  startVpX: number;
  startVpY: number;
  moved: boolean;
}

const store = () => useMapStore.getState();

export class CanvasController {
  viewport: Viewport = { x: 0, y: 0, scale: 1 };
  nodeDrag: NodeDrag | null = null;
  connectDrag: ConnectDrag | null = null;
  pan: Pan | null = null;
  dropTarget: string | null = null;
  private lastClick: { nodeId: string; time: number } | null = null;
  private editStartedAt = -Infinity;
  private nodeTookRelease = false;

  constructor(private readonly host: CanvasHost) {}

  applyViewport(vp: Viewport): void {
    this.viewport = sanitizeViewport(vp);
    this.host.showViewport(this.viewport);
    store().setViewport({ ...this.viewport });
  }

  private world(clientX: number, clientY: number): Point | null {
    const rect = this.host.surface();
    return rect ? screenToWorld(this.viewport, rect, clientX, clientY) : null;
  }

  /** The node whose drawing (box, glow, and a selected node's connect zone) is under the point; the top-most wins. */
  nodeAt(p: Point): NodeRecord | null {
    const { nodes, selectedIds, searchMatchIds } = store();
    const selected = new Set(selectedIds);
    const hits = new Set(searchMatchIds);
    let found: NodeRecord | null = null;
    for (const n of nodes.values()) {
      const { w, h } = sizeOf(n);
      const isSelected = selected.has(n.id);
      const margin = isSelected ? GLOW_SELECTED : hits.has(n.id) ? GLOW_SEARCH : 0;
      const inside = Math.abs(p.x - n.positionX) <= w / 2 + margin && Math.abs(p.y - n.positionY) <= h / 2 + margin;
      if (inside || (isSelected && inConnectZone(n, p))) found = n;
    }
    return found;
  }

  pointerDown(e: PointerInput): void {
    if (e.button !== 0) return;
    const p = this.world(e.clientX, e.clientY);
    if (!p) return;
    let started = false;
    const node = this.nodeAt(p);
    if (node) {
      started = true;
      if (store().selectedIds.includes(node.id) && inConnectZone(node, p)) {
        this.connectDrag = { sourceId: node.id, worldX: p.x, worldY: p.y };
      } else {
        this.nodeDrag = { nodeId: node.id, startClientX: e.clientX, startClientY: e.clientY, startWorldX: p.x, startWorldY: p.y, active: false };
      }
    }
    this.nodeTookRelease = false;
    if (!started) this.pan = { startClientX: e.clientX, startClientY: e.clientY, startVpX: this.viewport.x, startVpY: this.viewport.y, moved: false };
  }

  pointerMove(e: PointerInput): void {
    const p = this.world(e.clientX, e.clientY);
    if (!p) return;
    if (this.connectDrag) {
      this.connectDrag.worldX = p.x;
      this.connectDrag.worldY = p.y;
      this.host.requestRedraw();
      return;
    }
    const drag = this.nodeDrag;
    if (drag) {
      if (!drag.active && Math.hypot(e.clientX - drag.startClientX, e.clientY - drag.startClientY) > DRAG_THRESHOLD) {
        drag.active = true;
        this.host.setCursor('grabbing');
        this.lastClick = null;
        const selected = store().selectedIds;
        store().beginDrag(selected.includes(drag.nodeId) && selected.length > 1 ? [...selected] : [drag.nodeId]);
      }
      if (drag.active) {
        store().dragBy(p.x - drag.startWorldX, p.y - drag.startWorldY);
        // Only the map's own root never goes under another node.
        if (store().nodes.has(drag.nodeId) && drag.nodeId !== store().map?.rootNodeId) {
          this.dropTarget = dropTargetAt(store().nodes.values(), p, DROP_RADIUS, new Set(Object.keys(store().dragStart)));
          this.host.requestRedraw();
        }
      }
      return;
    }
    const pan = this.pan;
    if (pan) {
      if (!pan.moved && Math.hypot(e.clientX - pan.startClientX, e.clientY - pan.startClientY) > DRAG_THRESHOLD) {
        pan.moved = true;
        this.host.setCursor('grabbing');
      }
      if (pan.moved) {
        this.applyViewport({ x: pan.startVpX + e.clientX - pan.startClientX, y: pan.startVpY + e.clientY - pan.startClientY, scale: this.viewport.scale });
        this.host.requestRedraw();
      }
    }
  }

  pointerUp(e: PointerInput): void {
    if (e.button !== 0) return;
    const p = this.world(e.clientX, e.clientY);
    if (!p) return;
    // The node under the pointer takes the release first.
    const node = this.nodeAt(p);
    if (node && !(this.nodeDrag && this.nodeDrag.active)) {
      this.nodeTookRelease = true;
      const now = this.host.now();
      if (this.lastClick && this.lastClick.nodeId === node.id && now - this.lastClick.time < SECOND_CLICK_MS) {
        this.lastClick = null;
        this.editStartedAt = now;
        store().setEditingNode(node.id);
      } else {
        this.lastClick = { nodeId: node.id, time: now };
        store().select(node.id, { additive: Boolean(e.ctrlKey || e.metaKey || e.shiftKey) });
      }
    }

    if (this.connectDrag) {
      const source = this.connectDrag.sourceId;
      const target = dropTargetAt(store().nodes.values(), p, DROP_RADIUS, new Set([source]));
      this.connectDrag = null;
      this.host.setCursor('grab');
      this.host.requestRedraw();
      if (target) void store().createConnection(source, target, 'relates');
      return;
    }
    if (this.nodeDrag) {
      const drag = this.nodeDrag;
      const target = this.dropTarget;
      this.nodeDrag = null;
      this.dropTarget = null;
      this.host.setCursor('grab');
      if (drag.active) {
        store().endDrag();
        const nodes = store().nodes;
        const dragged = nodes.get(drag.nodeId);
        const parent = target ? nodes.get(target) : undefined;
        if (dragged && parent) {
          const at = reparentPlacement(parent, dragged, nodes.values());
          void store().moveNode(dragged.id, parent.id, { positionX: at.x, positionY: at.y });
        }
      }
      this.host.requestRedraw();
      return;
    }
    if (this.pan) {
      const pan = this.pan;
      this.pan = null;
      this.host.setCursor('grab');
      if (!pan.moved && !this.nodeTookRelease) {
        const { nodes, connections } = store();
        const conn = connectionAt(nodes, connections.values(), p);
        if (conn) this.host.callbacks().onConnectionClick?.(conn, e.clientX, e.clientY);
        else store().select(null);
      }
    }
  }

  contextMenu(e: PointerInput): void {
    const p = this.world(e.clientX, e.clientY);
    if (!p) return;
    const node = this.nodeAt(p);
    if (!node) return;
    store().select(node.id);
    this.host.callbacks().onNodeContextMenu?.(node.id, e.clientX, e.clientY);
  }

  doubleClick(e: PointerInput): void {
    if (this.host.now() - this.editStartedAt < DBLCLICK_AFTER_EDIT_MS) return;
    const p = this.world(e.clientX, e.clientY);
    if (!p) return;
    for (const n of store().nodes.values()) {
      const { w, h } = sizeOf(n);
      const dx = p.x - n.positionX;
      const dy = p.y - n.positionY;
      if ((Math.abs(dx) <= w / 2 && Math.abs(dy) <= h / 2) || Math.hypot(dx, dy) < NO_CREATE_RADIUS) return;
    }
    this.host.callbacks().onCreateNodeAt?.(p.x, p.y);
  }

  wheel(deltaY: number, clientX: number, clientY: number): void {
    const rect = this.host.surface();
    if (!rect) return;
    this.applyViewport(zoomAbout(this.viewport, Math.exp(-deltaY * WHEEL_ZOOM_RATE), clientX - rect.left, clientY - rect.top));
    this.host.requestRedraw();
  }

  zoomBy(factor: number): void {
    const rect = this.host.surface();
    if (!rect) return;
    this.applyViewport(zoomAbout(this.viewport, factor, rect.width / 2, rect.height / 2));
    this.host.requestRedraw();
  }

  fitToNodes(): void {
    const rect = this.host.surface();
    if (!rect) return;
    const vp = fitViewport(store().nodes.values(), rect.width, rect.height);
    if (!vp) return;
    this.applyViewport(vp);
    this.host.requestRedraw();
  }

  /** Centres the view on a node when asked to; the request is always cleared. */
  focus(nodeId: string | null): void {
    if (nodeId === null) return;
    const node = store().nodes.get(nodeId);
    const rect = this.host.surface();
    if (node && rect) {
      const s = this.viewport.scale;
      this.applyViewport({ x: rect.width / 2 - node.positionX * s, y: rect.height / 2 - node.positionY * s, scale: s });
      this.host.requestRedraw();
    }
    store().setFocusNode(null);
  }

  /** Forgets every drag (the component is going). */
  reset(): void {
    this.nodeDrag = null;
    this.connectDrag = null;
    this.pan = null;
    this.dropTarget = null;
  }
}
