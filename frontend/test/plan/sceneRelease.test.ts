import { BitmapFontManager } from 'pixi.js';
import { describe, expect, it, vi } from 'vitest';
import type { NodeRecord } from '../../src/core/records';
import { destroyScene, type Scene } from '../../src/plan/PlanCanvas';

/** A scene after a map was drawn: the parts that hold memory are fakes that record their release. */
function drawnScene(poolFails: boolean) {
  const nodes = new Map<string, NodeRecord>([['N', { id: 'N', title: 'N' } as NodeRecord]]);
  const drawn = { nodes, connections: new Map(), selectedIds: [], searchMatchIds: [], palette: null, selected: new Set<string>(), hits: new Set<string>() };
  const surface = { width: 1800, height: 1200 };
  const parts = {
    app: { canvas: surface, destroy: vi.fn() },
    pool: { destroy: vi.fn(() => { if (poolFails) throw new Error('half made'); }) },
    mendRoot: { destroy: vi.fn() },
    shapes: { destroy: vi.fn() },
  };
  const scene = {
    ...parts,
    drawn,
    pictured: drawn,
    shot: { left: 0 },
    moving: { ids: new Set(['N']) },
    change: { before: nodes, ids: new Set(['N']) },
    connLabels: new Map([['C', {}]]),
  } as unknown as Scene;
  return { scene, parts, surface };
}

describe('letting go of a closed map', () => {
  it.each([false, true])('releases the renderer with its pools, the surface and the drawn records (node views failing: %s)', (poolFails) => {
    const { scene, parts, surface } = drawnScene(poolFails);
    BitmapFontManager.measureCache.set('a title', {} as never);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    destroyScene(scene);
    warn.mockRestore();
    // `true` also empties the library's shared pools of render data.
    expect(parts.app.destroy).toHaveBeenCalledWith(true, { children: true });
    expect(parts.mendRoot.destroy).toHaveBeenCalledWith({ children: true });
    expect(parts.shapes.destroy).toHaveBeenCalled();
    expect(surface).toEqual({ width: 0, height: 0 });
    expect([scene.drawn.nodes, scene.pictured.nodes, scene.shot, scene.moving, scene.change]).toEqual([null, null, null, null, null]);
    expect(scene.connLabels.size).toBe(0);
    expect(BitmapFontManager.measureCache.size).toBe(0);
  });
});
