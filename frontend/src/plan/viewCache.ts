// The drawing surface reaches beyond the view by a margin on each side. While
// the view pans or zooms and the map itself does not change, the last drawing
// (the picture) is moved and scaled by the page's compositor instead of drawing
// every node, line and label again each frame: without a GPU a frame of a large
// map costs hundreds of milliseconds, moving a picture almost nothing. When the
// motion stops, the map is drawn again at its exact scale (unless the picture
// already shows it exactly), and as soon as the view leaves the picture.
import type { Viewport } from './store';

/** The margin around the surface that a picture also covers, as a share of the surface's size. */
export const PICTURE_MARGIN = 0.25;
/** A picture is magnified at most this much before a new one is taken. */
export const PICTURE_MAX_ZOOM = 2;
/** How long after the last pan or wheel event the motion counts as stopped. */
export const SETTLE_MS = 160;

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** A picture: the viewport it was taken at and the part of the surface it covers (surface pixels). */
export interface Picture {
  vp: Viewport;
  /** Surface coordinates of the picture's top-left corner at its own viewport (≤ 0). */
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface Size {
  width: number;
  height: number;
}

/** The surface a view of width × height needs: the view and its margins, whole pixels. */
export function surfaceFor(width: number, height: number): Size {
  return { width: Math.ceil(width) + 2 * Math.ceil(width * PICTURE_MARGIN), height: Math.ceil(height) + 2 * Math.ceil(height * PICTURE_MARGIN) };
}

/**
 * Whether a surface can serve a view without being made anew (which costs a
 * frame or more without a GPU): large enough, and not over twice the area needed.
 */
export function surfaceFits(surface: Size, width: number, height: number): boolean {
  const need = surfaceFor(width, height);
  return surface.width >= need.width && surface.height >= need.height && surface.width * surface.height <= 2 * need.width * need.height;
}

/** The picture a surface takes at a viewport: the view centred in it, the rest margins. */
export function pictureAt(vp: Viewport, width: number, height: number, surface: Size = surfaceFor(width, height)): Picture {
  const mx = Math.floor((surface.width - Math.ceil(width)) / 2);
  const my = Math.floor((surface.height - Math.ceil(height)) / 2);
  return { vp: { ...vp }, left: -mx, top: -my, width: surface.width, height: surface.height };
}

/** A rectangle of the surface in world coordinates at a viewport. */
function surfaceToWorld(vp: Viewport, r: Rect): Rect {
  return { x: (r.x - vp.x) / vp.scale, y: (r.y - vp.y) / vp.scale, width: r.width / vp.scale, height: r.height / vp.scale };
}

/** The part of the world a picture shows. */
export function pictureWorldRect(p: Picture): Rect {
  return surfaceToWorld(p.vp, { x: p.left, y: p.top, width: p.width, height: p.height });
}

/** Whether a picture can stand for the drawing at a viewport: it covers the whole surface and is not magnified too far. */
export function pictureServes(p: Picture, vp: Viewport, width: number, height: number): boolean {
  if (vp.scale / p.vp.scale > PICTURE_MAX_ZOOM) return false;
  const seen = surfaceToWorld(vp, { x: 0, y: 0, width, height });
  const shown = pictureWorldRect(p);
  // A hundredth of a pixel of slack for rounding.
  const eps = 0.01 / vp.scale;
  return (
    seen.x >= shown.x - eps &&
    seen.y >= shown.y - eps &&
    seen.x + seen.width <= shown.x + shown.width + eps &&
    seen.y + seen.height <= shown.y + shown.height + eps
  );
}

/** Whether a picture shows exactly what drawing anew would: the same scale, moved by whole device pixels. */
export function pictureIsExact(p: Picture, vp: Viewport, dpr: number): boolean {
  if (vp.scale !== p.vp.scale) return false;
  const whole = (v: number) => Math.abs(v - Math.round(v)) < 1e-6;
  return whole((vp.x - p.vp.x) * dpr) && whole((vp.y - p.vp.y) * dpr);
}

/** The move and scale that make a picture show the view at another viewport (about the view's origin). */
export function pictureTransform(p: Picture, vp: Viewport): { scale: number; x: number; y: number } {
  const scale = vp.scale / p.vp.scale;
  return { scale, x: vp.x - p.vp.x * scale, y: vp.y - p.vp.y * scale };
}

/** Whether a box centred on (cx, cy) reaching hw and hh either side touches a rectangle. */
export function boxTouches(r: Rect, cx: number, cy: number, hw: number, hh: number): boolean {
  return cx + hw >= r.x && cx - hw <= r.x + r.width && cy + hh >= r.y && cy - hh <= r.y + r.height;
}
