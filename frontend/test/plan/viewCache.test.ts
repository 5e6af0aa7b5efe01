import { describe, expect, it } from 'vitest';
import type { Viewport } from '../../src/plan/store';
import {
  boxTouches,
  PICTURE_MAX_ZOOM,
  pictureAt,
  pictureIsExact,
  pictureServes,
  pictureTransform,
  pictureWorldRect,
  surfaceFits,
} from '../../src/plan/viewCache';

const W = 1000;
const H = 600;
const at: Viewport = { x: 100, y: 50, scale: 0.5 };

describe('picture of the map while the view moves', () => {
  it('covers the view and a quarter of it on each side, in whole pixels', () => {
    const p = pictureAt(at, 999.5, H);
    expect(p).toMatchObject({ left: -250, top: -150, width: 1500, height: 900 });
    // The world it shows: the surface's corners mapped back through the viewport.
    expect(pictureWorldRect(pictureAt(at, W, H))).toEqual({ x: -700, y: -400, width: 3000, height: 1800 });
  });

  it('centres the view in a surface larger than it needs', () => {
    expect(pictureAt(at, W, H, { width: 1700, height: 1001 })).toMatchObject({ left: -350, top: -200, width: 1700, height: 1001 });
  });

  it.each([
    ['exactly the view and its margins', { width: 1500, height: 900 }, true],
    ['a window-sized surface for a smaller view', { width: 1900, height: 1000 }, true],
    ['one pixel too narrow', { width: 1499, height: 900 }, false],
    ['over twice the area needed', { width: 3000, height: 1000 }, false],
  ])('a surface of %s serves the view: %s', (_name, surface, fits) => {
    expect(surfaceFits(surface, W, H)).toBe(fits);
  });

  it.each([
    ['the same viewport', at, true],
    ['a pan within the margins', { ...at, x: at.x + 240, y: at.y - 140 }, true],
    ['a pan past the left margin', { ...at, x: at.x + 260 }, false],
    ['a pan past the bottom margin', { ...at, y: at.y - 160 }, false],
    ['zoomed in about the centre up to the limit', { scale: at.scale * PICTURE_MAX_ZOOM, x: W / 2 - (W / 2 - at.x) * 2, y: H / 2 - (H / 2 - at.y) * 2 }, true],
    ['zoomed in beyond the limit', { scale: at.scale * PICTURE_MAX_ZOOM * 1.01, x: at.x, y: at.y }, false],
    ['zoomed out a little about the centre', { scale: at.scale * 0.8, x: W / 2 - (W / 2 - at.x) * 0.8, y: H / 2 - (H / 2 - at.y) * 0.8 }, true],
    ['zoomed out so far the view outgrows it', { scale: at.scale * 0.6, x: W / 2 - (W / 2 - at.x) * 0.6, y: H / 2 - (H / 2 - at.y) * 0.6 }, false],
  ])('serves after %s: %s', (_name, vp, serves) => {
    expect(pictureServes(pictureAt(at, W, H), vp, W, H)).toBe(serves);
  });

  it('is moved and scaled so that every world point lands where a new drawing would put it', () => {
    const p = pictureAt(at, W, H);
    const vp: Viewport = { x: -37.25, y: 410, scale: 0.83 };
    const t = pictureTransform(p, vp);
    for (const [wx, wy] of [
      [0, 0],
      [1234, -56],
      [-800, 300],
    ] as const) {
      // Where the picture has the point, then where the compositor moves it.
      const px = p.vp.x + wx * p.vp.scale;
      const py = p.vp.y + wy * p.vp.scale;
      expect(t.x + px * t.scale).toBeCloseTo(vp.x + wx * vp.scale, 9);
      expect(t.y + py * t.scale).toBeCloseTo(vp.y + wy * vp.scale, 9);
    }
  });

  it.each([
    ['unmoved', at, 1, true],
    ['moved by whole pixels', { ...at, x: at.x - 31, y: at.y + 7 }, 1, true],
    ['moved by half a pixel', { ...at, x: at.x + 0.5 }, 1, false],
    ['moved by half a pixel on a double-density screen', { ...at, x: at.x + 0.5 }, 2, true],
    ['at another scale', { ...at, scale: 0.5001 }, 1, false],
  ])('is exact when %s', (_name, vp, dpr, exact) => {
    expect(pictureIsExact(pictureAt(at, W, H), vp, dpr)).toBe(exact);
  });
});

describe('leaving out what lies outside the drawing', () => {
  const r = { x: 0, y: 0, width: 100, height: 50 };
  it.each([
    ['inside', 50, 25, true],
    ['reaching in from the left', -9, 25, true],
    ['wholly left', -11, 25, false],
    ['wholly below', 50, 61, false],
    ['touching the bottom edge', 50, 60, true],
  ])('a box %s', (_name, cx, cy, touches) => {
    expect(boxTouches(r, cx, cy, 10, 10)).toBe(touches);
  });
});
