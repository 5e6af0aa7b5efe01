// The cosmo scene in a DOM without WebGL: a stand-in renderer records what the scene asks of it.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Color, PerspectiveCamera, Vector3, type Points } from 'three';
import { buildCosmosGraph, type CosmosNode } from '../../src/cosmo/graph';
import { layoutCosmos } from '../../src/cosmo/layout';
import { paperPalette } from '../../src/cosmo/palettes';
import { seededRandom } from '../../src/cosmo/random';
import { CosmoScene, SCENE_IDLE_MS, createRenderer, type CosmoRenderer, type ScenePick } from '../../src/cosmo/scene';
import { isClick, pickBody, pickDiscovery, screenPoint } from '../../src/cosmo/sceneMaths';
import type { CosmosLayout } from '../../src/cosmo/layout';
import { node, similar } from './fixtures';

function fakeRenderer() {
  // jsdom has no pointer capture, which the trackball asks for on a press.
  const canvas = Object.assign(document.createElement('canvas'), { setPointerCapture: () => {}, releasePointerCapture: () => {} });
  const r = {
    domElement: canvas,
    setPixelRatio: vi.fn(),
    setSize: vi.fn(),
    loop: null as ((t: number) => void) | null,
    setAnimationLoop: vi.fn((fn: ((t: number) => void) | null) => {
      r.loop = fn;
    }),
    render: vi.fn(),
    dispose: vi.fn(),
    forceContextLoss: vi.fn(),
  };
  return r;
}

let container: HTMLDivElement;
beforeEach(() => {
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null);
  container = document.createElement('div');
  document.body.appendChild(container);
});
afterEach(() => container.remove());

function makeScene(picks: ScenePick[] = [], palette = undefined as typeof paperPalette | undefined) {
  const renderer = fakeRenderer();
  const scene = new CosmoScene(container, { onPick: (p) => picks.push(p) }, palette, () => renderer as unknown as CosmoRenderer);
  return { scene, renderer };
}

function feed(scene: CosmoScene, nodes: CosmosNode[], hits: [string, [string, number][]][] = []) {
  const graph = buildCosmosGraph({ nodes, similar: similar(hits) });
  const random = seededRandom(7);
  const layout = layoutCosmos(graph, random);
  scene.setGraph(graph, layout, random);
  return { graph, layout };
}

const named = (scene: CosmoScene, name: string) => scene.scene.children.filter((o) => o.name === name) as Points[];
const labels = (kind: string) => [...container.querySelectorAll(`[data-cosmo-label="${kind}"]`)];

describe('CosmoScene', () => {
  const small = () => [node('r', 'root', null, { title: 'Home' }), node('a', 'node', 'r'), node('t', 'topic', 'r'), node('b', 'node', 't')];

  it('keeps exactly one starfield, one nebula and one set of labels across graphs', () => {
    const { scene } = makeScene();
    feed(scene, small());
    feed(scene, small());
    expect(named(scene, 'starfield')).toHaveLength(1);
    expect(named(scene, 'nebula')).toHaveLength(1);
    expect(named(scene, 'stars')).toHaveLength(1);
    expect(labels('system').map((l) => l.textContent)).toEqual(['HOME', 'T T']);
    // The nebula is the full grid of 46³ cells; the starfield 1400 points.
    expect(named(scene, 'nebula')[0]!.geometry.getAttribute('position').count).toBe(97_336);
    expect(named(scene, 'starfield')[0]!.geometry.getAttribute('position').count).toBe(1400);
  });

  it('releases everything once, the WebGL context included, and then ignores calls', () => {
    const { scene, renderer } = makeScene();
    feed(scene, small());
    scene.dispose();
    scene.dispose();
    expect(renderer.forceContextLoss).toHaveBeenCalledTimes(1);
    expect(renderer.dispose).toHaveBeenCalledTimes(1);
    expect(renderer.setAnimationLoop).toHaveBeenLastCalledWith(null);
    expect(container.children).toHaveLength(0);
    expect(scene.scene.children).toHaveLength(0);
    feed(scene, small());
    expect(scene.scene.children).toHaveLength(0);
  });

  it('labels at most 40 planets of the nearest system, as text', () => {
    const nodes: CosmosNode[] = [node('r', 'root', null, { title: '<img src=x onerror="alert(1)">' })];
    for (let i = 0; i < 50; i++) nodes.push(node(`p${i}`, 'node', 'r', { title: `<b>P${i}</b>` }));
    nodes.push(node('far', 'topic', 'r'), node('q', 'node', 'far', { title: 'elsewhere' }));
    const { scene } = makeScene([], paperPalette);
    feed(scene, nodes);
    expect(labels('planet')).toHaveLength(0); // far band: system labels only
    scene.controls.target.set(scene.layout!.systems[0]!.center.x, scene.layout!.systems[0]!.center.y, scene.layout!.systems[0]!.center.z);
    scene.applyBand('sistema');
    const planets = labels('planet');
    expect(planets).toHaveLength(40);
    expect(planets.map((l) => l.textContent)).toEqual(Array.from({ length: 40 }, (_, i) => `<b>P${i}</b>`));
    expect(container.querySelector('img, b')).toBeNull();
    expect((labels('system')[0] as HTMLElement).style.color).toBe('rgb(33, 43, 51)'); // paper colour of system labels
  });

  it('fades a rejected comet out over about a second of motion, and holds it while paused', () => {
    const { scene, renderer } = makeScene();
    feed(scene, [node('r', 'root'), node('a', 'node', 'r'), node('b', 'node', 'r'), node('c', 'node', 'r'), node('d', 'node', 'r')]);
    const proposals = ['a|b', 'a|c', 'a|d'].map((key) => {
      const [aId, bId] = key.split('|') as [string, string];
      return { key, aId, bId, score: 0.8, state: 'pending' as const };
    });
    scene.setProposals(proposals);
    let t = 1000;
    const run = (seconds: number) => {
      for (let i = 0; i < seconds / 0.05; i++) renderer.loop!((t += 50));
    };
    run(2);
    expect(scene.comets.map((c) => c.fade > 0.9)).toEqual([true, true, true]);
    scene.setProposals(proposals.map((p) => (p.key === 'a|c' ? { ...p, state: 'rejected' } : p)));
    scene.setMotionPaused(true);
    run(3);
    expect(scene.comets).toHaveLength(3);
    scene.setMotionPaused(false);
    run(0.5);
    expect(scene.comets).toHaveLength(3);
    run(1);
    expect(scene.comets.map((c) => c.key)).toEqual(['a|b', 'a|d']);
    expect(scene.comets.every((c) => c.fade > 0.9)).toBe(true);
    expect(named(scene, 'comet-line')).toHaveLength(2);
  });

  it('draws a connection once whichever way round it is listed, and skips unknown nodes', () => {
    const { scene } = makeScene();
    feed(scene, small());
    scene.setConnectionLinks([
      { aId: 'a', bId: 'b' },
      { aId: 'b', bId: 'a' },
      { aId: 'a', bId: 'missing' },
    ]);
    const arcs = () => scene.connTrailFields.reduce((n, f) => n + f.object.geometry.getAttribute('position').count / 16, 0);
    expect(arcs()).toBe(1);
    scene.addSolidTrail('a', 'r');
    expect(arcs()).toBe(2);
    scene.setConnectionLinks([{ aId: 'a', bId: 'b' }]);
    expect(arcs()).toBe(1);
    expect(named(scene, 'solid-trails')).toHaveLength(1);
  });

  it('draws a discovery cluster only with three laid-out members, at their mean position', () => {
    const { scene, renderer } = makeScene();
    const { layout } = feed(scene, small());
    scene.setDiscoveries(
      [
        { key: 'a|b|x', memberNodeIds: ['a', 'b', 'x'], meanScore: 0.8, systems: 2 },
        { key: 'a|b|r', memberNodeIds: ['a', 'b', 'r'], meanScore: 0.8, systems: 2 },
      ],
      seededRandom(1),
    );
    expect(scene.discoveries.map((d) => d.key)).toEqual(['a|b|r']);
    expect(labels('discovery').map((l) => l.textContent)).toEqual(['Galassia di scoperta']);
    // Every frame the cluster follows its members along their orbits.
    for (const t of [1000, 1050, 1100]) renderer.loop!(t);
    const mean = new Vector3();
    for (const i of scene.discoveries[0]!.members) mean.add(new Vector3(layout.bodies[i]!.x, layout.bodies[i]!.y, layout.bodies[i]!.z));
    mean.divideScalar(3);
    expect(scene.discoveries[0]!.group.position.distanceTo(mean)).toBeLessThan(1e-6);
  });

  it('picks on a press and release 6 px apart, not 7, and flies to a double-clicked star', () => {
    const picks: ScenePick[] = [];
    const { scene, renderer } = makeScene(picks);
    const { layout } = feed(scene, small());
    scene.camera.updateMatrixWorld();
    const star = layout.bodies[0]!;
    const { sx, sy } = screenPoint(scene.camera, star.x, star.y, star.z, 900, 600);
    const canvas = renderer.domElement;
    const press = (dx: number) => {
      canvas.dispatchEvent(new MouseEvent('pointerdown', { clientX: sx, clientY: sy }));
      canvas.dispatchEvent(new MouseEvent('pointerup', { clientX: sx + dx, clientY: sy }));
    };
    press(6);
    press(7);
    expect(picks).toEqual([{ kind: 'body', layoutIndex: 0 }]);

    canvas.dispatchEvent(new MouseEvent('dblclick', { clientX: sx, clientY: sy }));
    expect(scene.flight?.dur).toBe(1100);
    expect(scene.controls.enabled).toBe(false);
    // A frame just after the 1.1 s (t0 + 1100 can round to a hair under it).
    renderer.loop!(scene.flight!.t0 + 1101);
    expect(scene.flight).toBeNull();
    expect(scene.controls.enabled).toBe(true);
    expect(scene.camera.position.distanceTo(new Vector3(star.x, star.y, star.z))).toBeCloseTo(430, 3);
  });

  it('draws moons only in the nearest band, where the system labels hide', () => {
    const { scene } = makeScene();
    feed(scene, [node('r', 'root', null, { contentJson: { notes: ['n1', 'n2'] } }), node('a', 'node', 'r')]);
    const systemShown = () => labels('system').map((l) => (l as HTMLElement).style.display !== 'none');
    scene.updateLabels();
    expect([scene.moonsMesh!.count, systemShown()]).toEqual([0, [true]]);
    scene.applyBand('pianeta');
    scene.updateLabels();
    expect([scene.moonsMesh!.count, systemShown()]).toEqual([2, [false]]);
    scene.applyBand('sistema');
    scene.updateLabels();
    expect([scene.moonsMesh!.count, systemShown()]).toEqual([0, [true]]);
  });

  it('colours a telescope result and keeps the selection colour on top of it', () => {
    const { scene } = makeScene();
    feed(scene, small());
    const colorOf = (i: number) => scene.displayColor(i, new Color()).getHex();
    const before = colorOf(0);
    scene.setQuery(new Map([['a', 1]]));
    expect(colorOf(0)).not.toBe(before); // dimmed: no score
    scene.select(0);
    expect(colorOf(0)).toBe(0xfff2cc);
    scene.setQuery(null);
    scene.select(null);
    expect(colorOf(0)).toBe(before);
  });
  it('stops drawing once left alone, and draws again from where it stood at the next input or change', () => {
    vi.useFakeTimers();
    const hidden = vi.spyOn(document, 'hidden', 'get').mockReturnValue(false);
    try {
      const { scene, renderer } = makeScene();
      feed(scene, small());
      const drawing = () => renderer.loop !== null;
      const idle = () => vi.advanceTimersByTime(SCENE_IDLE_MS);
      expect(drawing()).toBe(true);
      vi.advanceTimersByTime(SCENE_IDLE_MS - 1);
      expect(drawing()).toBe(true);
      vi.advanceTimersByTime(1);
      expect(drawing()).toBe(false);

      // Input anywhere in the window, or any change of what is shown, wakes it.
      const wakers: [string, () => void][] = [
        ['a pointer move', () => window.dispatchEvent(new Event('pointermove'))],
        ['a key', () => window.dispatchEvent(new Event('keydown'))],
        ['the wheel', () => window.dispatchEvent(new Event('wheel'))],
        ['a selection', () => scene.select(0)],
        ['a telescope result', () => scene.setQuery(null)],
        ['the pause switch', () => scene.setMotionPaused(true)],
        ['a new graph', () => feed(scene, small())],
      ];
      for (const [what, wake] of wakers) {
        idle();
        expect(drawing(), what).toBe(false);
        wake();
        expect(drawing(), what).toBe(true);
      }
      scene.setMotionPaused(false);

      // The rest counts as no time: the orbits go on from where they stood.
      let t = 1000;
      renderer.loop!((t += 16));
      renderer.loop!((t += 16));
      const moved = scene.motionTime;
      idle();
      window.dispatchEvent(new Event('pointermove'));
      renderer.loop!((t += 60_000));
      expect(scene.motionTime).toBe(moved);
      renderer.loop!((t += 16));
      expect(scene.motionTime).toBeCloseTo(moved + 0.016);

      // A flight under way keeps it drawing to its end.
      scene.flyToNode('a');
      idle();
      expect(drawing()).toBe(true);
      renderer.loop!(performance.now() + 2000);
      expect(scene.flight).toBeNull();
      vi.advanceTimersByTime(1100);
      expect(drawing()).toBe(false);

      // A hidden window draws nothing, and the view shown again draws at once.
      window.dispatchEvent(new Event('pointermove'));
      hidden.mockReturnValue(true);
      document.dispatchEvent(new Event('visibilitychange'));
      expect(drawing()).toBe(false);
      window.dispatchEvent(new Event('pointermove'));
      expect(drawing()).toBe(false);
      hidden.mockReturnValue(false);
      document.dispatchEvent(new Event('visibilitychange'));
      expect(drawing()).toBe(true);

      // Once disposed, nothing wakes it.
      scene.dispose();
      window.dispatchEvent(new Event('pointermove'));
      document.dispatchEvent(new Event('visibilitychange'));
      expect(drawing()).toBe(false);
    } finally {
      hidden.mockRestore();
      vi.useRealTimers();
    }
  });
});

describe('picking and renderer maths', () => {
  it.each([
    [0, 0, 6, 0, true],
    [0, 0, 7, 0, false],
    [10, 10, 14, 14, true], // 5.66 px
    [10, 10, 15, 15, false], // 7.07 px
  ])('a press at (%d, %d) and release at (%d, %d) is a click: %s', (x0, y0, x1, y1, want) => {
    expect(isClick(x0, y0, x1, y1)).toBe(want);
  });

  it.each([
    ['galassia', -1],
    ['sistema', -1],
    ['pianeta', 1],
  ] as const)('in band %s a click on a moon picks %d', (band, want) => {
    const camera = new PerspectiveCamera(55, 1.5, 0.5, 12000);
    camera.position.set(0, 0, 100);
    camera.updateMatrixWorld();
    // A star far off to the side and a moon straight ahead, in the middle of a 900 x 600 canvas.
    const body = (kind: 'star' | 'moon', x: number, size: number) => ({ kind, x, y: 0, z: 0, size });
    const layout = { bodies: [body('star', -5000, 20), body('moon', 0, 2.6)] } as unknown as CosmosLayout;
    expect(pickBody(layout, camera, band, 900, 600, 452, 301)).toBe(want);
  });

  it('never lets a hidden discovery label catch a click in the corner', () => {
    const camera = new PerspectiveCamera(55, 1.5, 0.5, 12000);
    camera.position.set(0, 0, 2000);
    camera.updateMatrixWorld();
    const hidden = { left: 0, top: 0, right: 0, bottom: 0, visible: false };
    const far = { x: 5000, y: 5000, z: 0 };
    expect(pickDiscovery([{ key: 'k', centroid: far, label: hidden }], camera, 900, 600, 3, 3)).toBeNull();
    expect(pickDiscovery([{ key: 'k', centroid: far, label: { ...hidden, visible: true, right: 40, bottom: 12 } }], camera, 900, 600, 3, 3)).toBe('k');
    expect(pickDiscovery([{ key: 'k', centroid: { x: 0, y: 0, z: 0 }, label: hidden }], camera, 900, 600, 450 + 40, 300)).toBe('k');
  });

  it('reports a renderer that cannot be made with its own fixed text', () => {
    // jsdom has no WebGL: both option sets fail.
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => createRenderer()).toThrow(/^context WebGL non disponibile \(.+\)$/);
  });
});
