// The cosmo scene: a map drawn as stars, planets and moons with three.js, with
// trackball controls, labels laid over the canvas, picking, flights and zoom bands.
import {
  AdditiveBlending,
  BufferAttribute,
  BufferGeometry,
  CanvasTexture,
  Color,
  FogExp2,
  Group,
  InstancedMesh,
  LineBasicMaterial,
  LineSegments,
  Matrix4,
  MeshBasicMaterial,
  NormalBlending,
  Object3D,
  PerspectiveCamera,
  Points,
  PointsMaterial,
  Quaternion,
  Scene,
  SphereGeometry,
  Sprite,
  SpriteMaterial,
  Vector3,
  WebGLRenderer,
  type Blending,
  type Material,
} from 'three';
import { TrackballControls } from 'three/addons/controls/TrackballControls.js';
import { INPUT_EVENTS } from '../core/motion';
import { advanceOrbits, type CosmosLayout, type LayoutBody } from './layout';
import { nextBand, selectCrossSystemLinks, type Band, type TrailLink } from './bands';
import { quadraticBezier } from './colors';
import type { CosmosGraph } from './graph';
import { darkPalette, type CosmoPalette } from './palettes';
import { distinctPairs, type DiscoveryCluster } from './proposals';
import {
  DISCOVERY_FLIGHT_DISTANCE,
  FLIGHT_MS,
  TRAIL_SEGMENTS,
  baseColor,
  cometHeadT,
  cometPulse,
  discoveryPulse,
  easeInOutCubic,
  flightDistance,
  isClick,
  nebulaPoints,
  orbitRings,
  pickBody,
  pickDiscovery,
  shownColor,
  starfieldPoints,
  writeTrailColors,
  writeTrailPositions,
} from './sceneMaths';

/**
 * How long the scene keeps drawing after the last input or change: then the
 * frame loop stops where it stands (the orbits with it) until the next input
 * in the window or change of the scene, so a view left alone costs nothing.
 */
export const SCENE_IDLE_MS = 15_000;

/** What the scene needs of a WebGL renderer; tests hand in a stand-in. */
export type CosmoRenderer = Pick<
  WebGLRenderer,
  'domElement' | 'setPixelRatio' | 'setSize' | 'setAnimationLoop' | 'render' | 'dispose' | 'forceContextLoss'
>;

export interface SceneStats {
  fps: number;
  bodies: number;
  trails: number;
  band: Band;
  motionPaused: boolean;
}

export type ScenePick = { kind: 'body'; layoutIndex: number } | { kind: 'discovery'; key: string } | null;

export interface SceneCallbacks {
  onPick?: (pick: ScenePick) => void;
  onStats?: (stats: SceneStats) => void;
}

export interface SceneProposal {
  key: string;
  aId: string;
  bId: string;
  score: number;
  state: 'pending' | 'accepted' | 'rejected';
}

export interface TrailField {
  object: LineSegments;
  update: (bodies: readonly LayoutBody[]) => void;
}

/** A renderer with antialiasing, else a plain low-power one; a clear error when neither can be made. */
export function createRenderer(): CosmoRenderer {
  const attempts = [
    { antialias: true, preserveDrawingBuffer: true },
    { antialias: false, preserveDrawingBuffer: true, powerPreference: 'low-power' as const },
  ];
  let last: unknown = null;
  for (const options of attempts) {
    try {
      return new WebGLRenderer(options);
    } catch (err) {
      last = err;
    }
  }
  const message = last instanceof Error && last.message ? last.message : 'errore sconosciuto';
  throw new Error(`context WebGL non disponibile (${message})`);
}

const blendingOf = (pal: CosmoPalette): Blending => (pal.blending === 'additive' ? AdditiveBlending : NormalBlending);

function glowMaterial(pal: CosmoPalette, map: CanvasTexture, color: number, opacity: number): SpriteMaterial {
  return new SpriteMaterial({ map, color, transparent: true, opacity, blending: blendingOf(pal), depthWrite: false });
}

function pointCloud(positions: Float32Array, colors: Float32Array, size: number, opacity: number, pal: CosmoPalette): Points {
  const geometry = new BufferGeometry();
  geometry.setAttribute('position', new BufferAttribute(positions, 3));
  geometry.setAttribute('color', new BufferAttribute(colors, 3));
  const points = new Points(
    geometry,
    new PointsMaterial({
      vertexColors: true,
      size,
      sizeAttenuation: true,
      transparent: true,
      opacity,
      blending: blendingOf(pal),
      depthWrite: false,
    }),
  );
  points.frustumCulled = false;
  return points;
}

export function buildStarfield(random: () => number, pal: CosmoPalette): Points {
  const { positions, colors } = starfieldPoints(random, pal);
  const points = pointCloud(positions, colors, pal.starfield.size, pal.starfield.opacity, pal);
  points.name = 'starfield';
  return points;
}

export function buildNebula(bodies: readonly LayoutBody[], pal: CosmoPalette): Points {
  const { positions, colors } = nebulaPoints(bodies, pal);
  const points = pointCloud(positions, colors, pal.nebula.size, pal.nebula.opacity, pal);
  points.name = 'nebula';
  return points;
}

export function buildOrbitLines(lines: CosmosLayout['orbitLines'], pal: CosmoPalette): LineSegments {
  const { positions, colors } = orbitRings(lines, pal);
  const geometry = new BufferGeometry();
  geometry.setAttribute('position', new BufferAttribute(positions, 3));
  geometry.setAttribute('color', new BufferAttribute(colors, 3));
  const rings = new LineSegments(
    geometry,
    new LineBasicMaterial({ vertexColors: true, transparent: true, blending: blendingOf(pal), depthWrite: false }),
  );
  rings.name = 'orbits';
  return rings;
}

export function buildTrailField(links: readonly TrailLink[], colorA: number, colorB: number, low = 0, high = 1, pal: CosmoPalette): TrailField {
  const positions = new Float32Array(links.length * TRAIL_SEGMENTS * 2 * 3);
  const colors = new Float32Array(positions.length);
  const geometry = new BufferGeometry();
  const posAttr = new BufferAttribute(positions, 3);
  geometry.setAttribute('position', posAttr);
  geometry.setAttribute('color', new BufferAttribute(colors, 3));
  const object = new LineSegments(
    geometry,
    new LineBasicMaterial({ vertexColors: true, transparent: true, opacity: pal.trails.opacity, blending: blendingOf(pal), depthWrite: false }),
  );
  object.frustumCulled = false;
  object.name = 'trails';
  writeTrailColors(links, colorA, colorB, low, high, pal, colors);
  return {
    object,
    update: (bodies) => {
      writeTrailPositions(links, bodies, positions);
      posAttr.needsUpdate = true;
    },
  };
}

/** A soft round glow, white, for sprites to tint. */
export function makeGlowTexture(): CanvasTexture {
  const canvas = document.createElement('canvas');
  canvas.width = 128;
  canvas.height = 128;
  const ctx = canvas.getContext('2d');
  if (ctx) {
    const g = ctx.createRadialGradient(64, 64, 0, 64, 64, 64);
    g.addColorStop(0, 'rgba(255,255,255,1)');
    g.addColorStop(0.25, 'rgba(255,255,255,0.45)');
    g.addColorStop(0.6, 'rgba(255,255,255,0.12)');
    g.addColorStop(1, 'rgba(255,255,255,0)');
    ctx.fillStyle = g;
    ctx.fillRect(0, 0, 128, 128);
  }
  return new CanvasTexture(canvas);
}

/** Releases an object's geometries and materials (textures shared across the scene stay). */
function release(object: Object3D): void {
  object.removeFromParent();
  object.traverse((o) => {
    const item = o as Object3D & { geometry?: BufferGeometry; material?: Material | Material[] };
    item.geometry?.dispose();
    if (Array.isArray(item.material)) item.material.forEach((m) => m.dispose());
    else item.material?.dispose();
  });
}

interface Label {
  el: HTMLDivElement;
  layout: number;
}

interface Comet {
  key: string;
  aId: string;
  bId: string;
  score: number;
  state: SceneProposal['state'];
  a: number;
  b: number;
  fade: number;
  line: LineSegments;
  comet: Sprite;
}

interface Discovery {
  key: string;
  members: number[];
  group: Group;
  parts: Points;
  halo: Sprite;
  label: HTMLDivElement;
}

interface Flight {
  t0: number;
  dur: number;
  camFrom: Vector3;
  camTo: Vector3;
  tgtFrom: Vector3;
  tgtTo: Vector3;
}

const COMET_SEGMENTS = 24;
const MAX_PLANET_LABELS = 40;
const DISCOVERY_PARTICLES = 110;

export class CosmoScene {
  readonly container: HTMLElement;
  readonly cb: SceneCallbacks;
  readonly pal: CosmoPalette;
  readonly renderer: CosmoRenderer;
  readonly scene = new Scene();
  readonly camera: PerspectiveCamera;
  readonly controls: TrackballControls;
  readonly labelsLayer: HTMLDivElement;
  readonly glowTex: CanvasTexture;
  private resizeObs: ResizeObserver | null = null;
  disposed = false;

  graph: CosmosGraph | null = null;
  layout: CosmosLayout | null = null;
  layoutIndexOfNode = new Map<string, number>();

  private sphere: SphereGeometry | null = null;
  starsMesh: InstancedMesh | null = null;
  planetsMesh: InstancedMesh | null = null;
  moonsMesh: InstancedMesh | null = null;
  private baseColors: Color[] = [];
  private starGlows: Sprite[] = [];
  graphObjects: Object3D[] = [];
  private trailFields: TrailField[] = [];
  trailLinkCount = 0;
  connTrailFields: TrailField[] = [];

  private queryScores = new Map<string, number>();
  queryActive = false;
  selectedLayout = -1;

  systemLabels: Label[] = [];
  planetLabels: Label[] = [];
  comets: Comet[] = [];
  discoveries: Discovery[] = [];

  motionPaused = false;
  motionTime = 0;
  band: Band = 'galassia';
  flight: Flight | null = null;
  private downX = 0;
  private downY = 0;
  private frames = 0;
  private lastFpsAt = 0;
  private lastFrameAt: number | null = null;
  private graphDrawn = false;
  /** Whether the frame loop runs; it rests once nothing has happened for SCENE_IDLE_MS. */
  drawing = false;
  private idleTimer: ReturnType<typeof setTimeout> | undefined;

  private readonly m4 = new Matrix4();
  private readonly q = new Quaternion();
  private readonly v = new Vector3();
  private readonly s = new Vector3();
  private readonly c = new Color();
  private readonly bez = { x: 0, y: 0, z: 0 };
  private readonly ctrl = { x: 0, y: 0, z: 0 };
  private readonly centre = new Vector3();

  constructor(container: HTMLElement, cb: SceneCallbacks = {}, pal: CosmoPalette = darkPalette, makeRenderer: () => CosmoRenderer = createRenderer) {
    this.container = container;
    this.cb = cb;
    this.pal = pal;
    const rect = container.getBoundingClientRect();
    const width = Math.max(64, rect.width || 900);
    const height = Math.max(64, rect.height || 600);

    this.width = width;
    this.height = height;
    this.renderer = makeRenderer();
    this.renderer.setPixelRatio(Math.min(window.devicePixelRatio || 1, 2));
    this.renderer.setSize(width, height);
    const canvas = this.renderer.domElement;
    canvas.style.display = 'block';
    canvas.style.touchAction = 'none';
    container.appendChild(canvas);

    this.scene.background = new Color(pal.bg);
    this.scene.fog = new FogExp2(pal.bg, pal.fogDensity);

    this.camera = new PerspectiveCamera(55, width / height, 0.5, 12000);
    this.camera.position.set(-400, 950, 2800);
    this.camera.lookAt(0, 0, 0);

    this.controls = new TrackballControls(this.camera, canvas);
    Object.assign(this.controls, {
      rotateSpeed: 1.6,
      zoomSpeed: 1.1,
      panSpeed: 0.7,
      staticMoving: false,
      dynamicDampingFactor: 0.12,
      minDistance: 18,
      maxDistance: 6000,
    });
    this.controls.target.set(0, 0, 0);

    this.labelsLayer = document.createElement('div');
    Object.assign(this.labelsLayer.style, { position: 'absolute', inset: '0', pointerEvents: 'none', overflow: 'hidden' });
    container.appendChild(this.labelsLayer);

    this.glowTex = makeGlowTexture();

    canvas.addEventListener('pointerdown', this.onPointerDown);
    canvas.addEventListener('pointerup', this.onPointerUp);
    canvas.addEventListener('dblclick', this.onDblClick);

    if (typeof ResizeObserver !== 'undefined') {
      this.resizeObs = new ResizeObserver(() => {
        if (this.disposed) return;
        const r = this.container.getBoundingClientRect();
        if (r.width < 8 || r.height < 8) return;
        this.camera.aspect = r.width / r.height;
        this.camera.updateProjectionMatrix();
        this.renderer.setSize(r.width, r.height);
        this.width = r.width;
        this.height = r.height;
        this.controls.handleResize();
        this.wake();
      });
      this.resizeObs.observe(container);
    }
    for (const type of INPUT_EVENTS) window.addEventListener(type, this.wake, { passive: true });
    document.addEventListener('visibilitychange', this.onVisibility);
    this.wake();
  }

  /** Draws again (from where the scene stood) and for SCENE_IDLE_MS more. */
  wake = (): void => {
    if (this.disposed) return;
    clearTimeout(this.idleTimer);
    this.idleTimer = setTimeout(this.rest, SCENE_IDLE_MS);
    if (this.drawing || document.hidden) return;
    this.drawing = true;
    // The pause counts as no time: neither the orbits nor the statistics jump.
    this.lastFrameAt = null;
    this.frames = 0;
    this.lastFpsAt = 0;
    this.renderer.setAnimationLoop(this.loop);
  };

  /** Stops the frame loop, unless a flight is still under way. */
  private rest = (): void => {
    if (this.disposed) return;
    if (this.flight && !document.hidden) {
      this.idleTimer = setTimeout(this.rest, FLIGHT_MS);
      return;
    }
    clearTimeout(this.idleTimer);
    this.drawing = false;
    this.renderer.setAnimationLoop(null);
  };

  private onVisibility = (): void => {
    if (document.hidden) this.rest();
    else this.wake();
  };

  private width: number;
  private height: number;

  private get size() {
    return { width: this.width, height: this.height };
  }

  /** One frame: orbits, flight or controls, band, instances, trails, comets, discoveries, labels, render, statistics. */
  loop = (now: number = performance.now()): void => {
    if (this.disposed) return;
    const dt = this.lastFrameAt === null ? 0 : Math.min(Math.max(0, (now - this.lastFrameAt) / 1000), 0.05);
    this.lastFrameAt = now;
    const step = this.motionPaused ? 0 : dt;
    this.motionTime += step;
    const layout = this.layout;
    if (layout) advanceOrbits(layout, step);

    const flight = this.flight;
    if (flight) {
      const a = Math.min(1, (now - flight.t0) / flight.dur);
      const e = easeInOutCubic(a);
      this.camera.position.lerpVectors(flight.camFrom, flight.camTo, e);
      this.controls.target.lerpVectors(flight.tgtFrom, flight.tgtTo, e);
      this.camera.lookAt(this.controls.target);
      if (a >= 1) {
        this.flight = null;
        this.controls.enabled = true;
      }
    } else {
      this.controls.update();
    }
    this.updateBand();

    if (layout) {
      this.writeInstances(this.starsMesh, layout.stars, 1);
      this.writeInstances(this.planetsMesh, layout.planets, this.band === 'galassia' ? 0.45 : 1);
      if (this.moonsMesh && this.moonsMesh.count > 0) this.writeInstances(this.moonsMesh, layout.moons, 1);
      for (const f of this.trailFields) f.update(layout.bodies);
      for (const f of this.connTrailFields) f.update(layout.bodies);
      this.updateComets(step, this.motionTime);
      this.updateDiscoveries(this.motionTime);
    }
    this.updateLabels();
    this.renderer.render(this.scene, this.camera);
    if (layout && !this.graphDrawn) {
      // Lets the benchmarks time the first frame of a graph.
      this.graphDrawn = true;
      performance.mark('cosmo-first-frame');
    }

    this.frames += 1;
    if (this.lastFpsAt === 0) this.lastFpsAt = now;
    const passed = now - this.lastFpsAt;
    if (passed > 500) {
      this.cb.onStats?.({
        fps: Math.round((this.frames * 1000) / passed),
        bodies: layout?.bodies.length ?? 0,
        trails: this.trailLinkCount,
        band: this.band,
        motionPaused: this.motionPaused,
      });
      this.frames = 0;
      this.lastFpsAt = now;
    }
  };

  writeInstances(mesh: InstancedMesh | null, list: readonly number[], scale: number): void {
    const layout = this.layout;
    if (!mesh || !layout) return;
    for (let i = 0; i < list.length; i++) {
      const index = list[i]!;
      const b = layout.bodies[index]!;
      const k = b.size * scale * (index === this.selectedLayout ? 1.8 : 1);
      this.v.set(b.x, b.y, b.z);
      this.s.set(k, k, k);
      this.m4.compose(this.v, this.q.identity(), this.s);
      mesh.setMatrixAt(i, this.m4);
    }
    if (mesh !== this.moonsMesh) mesh.count = list.length;
    mesh.instanceMatrix.needsUpdate = true;
  }

  onPointerDown = (e: PointerEvent): void => {
    this.downX = e.clientX;
    this.downY = e.clientY;
  };

  onPointerUp = (e: PointerEvent): void => {
    if (!isClick(this.downX, this.downY, e.clientX, e.clientY)) return;
    const { px, py } = this.pointer(e);
    const index = this.pickAt(px, py);
    if (index >= 0) this.cb.onPick?.({ kind: 'body', layoutIndex: index });
    else this.cb.onPick?.(this.pickDiscoveryAt(px, py));
  };

  onDblClick = (e: MouseEvent): void => {
    const { px, py } = this.pointer(e);
    const index = this.pickAt(px, py);
    if (index >= 0) this.flyToLayoutIndex(index);
  };

  private pointer(e: MouseEvent) {
    const rect = this.renderer.domElement.getBoundingClientRect();
    return { px: e.clientX - rect.left, py: e.clientY - rect.top };
  }

  /** The layout index of the body drawn at canvas point (px, py), or -1. */
  pickAt(px: number, py: number): number {
    if (!this.layout) return -1;
    this.camera.updateMatrixWorld();
    const { width, height } = this.size;
    return pickBody(this.layout, this.camera, this.band, width, height, px, py);
  }

  pickDiscoveryAt(px: number, py: number): ScenePick {
    if (!this.layout || this.discoveries.length === 0) return null;
    this.camera.updateMatrixWorld();
    const { width, height } = this.size;
    const layerRect = this.labelsLayer.getBoundingClientRect();
    const items = this.discoveries.map((d) => {
      const r = d.label.getBoundingClientRect();
      return {
        key: d.key,
        centroid: this.discoveryCentroid(d.members),
        label: {
          left: r.left - layerRect.left,
          top: r.top - layerRect.top,
          right: r.right - layerRect.left,
          bottom: r.bottom - layerRect.top,
          visible: d.label.style.display !== 'none' && r.width > 0,
        },
      };
    });
    const key = pickDiscovery(items, this.camera, width, height, px, py);
    return key === null ? null : { kind: 'discovery', key };
  }

  discoveryCentroid(members: readonly number[], out = new Vector3()): Vector3 | null {
    const layout = this.layout;
    if (!layout) return null;
    out.set(0, 0, 0);
    let n = 0;
    for (const m of members) {
      const b = layout.bodies[m];
      if (!b) continue;
      out.x += b.x;
      out.y += b.y;
      out.z += b.z;
      n += 1;
    }
    return n === 0 ? null : out.divideScalar(n);
  }

  /** Replaces everything that belonged to the previous graph. */
  setGraph(graph: CosmosGraph, layout: CosmosLayout, random: () => number): void {
    if (this.disposed) return;
    this.wake();
    this.clearGraphObjects();
    this.graph = graph;
    this.layout = layout;
    this.layoutIndexOfNode = new Map();
    layout.bodies.forEach((b, i) => {
      const nodeId = graph.bodies[b.body]?.nodeId;
      if (nodeId !== undefined && !this.layoutIndexOfNode.has(nodeId)) this.layoutIndexOfNode.set(nodeId, i);
    });
    advanceOrbits(layout, 0);

    this.pushObject(buildStarfield(random, this.pal));
    this.pushObject(buildNebula(layout.bodies, this.pal));

    this.sphere = new SphereGeometry(1, 14, 10);
    const mesh = (count: number, name: string) => {
      const m = new InstancedMesh(this.sphere!, new MeshBasicMaterial({ toneMapped: false }), Math.max(1, count));
      m.name = name;
      m.count = 0;
      m.frustumCulled = false;
      this.pushObject(m);
      return m;
    };
    this.starsMesh = mesh(layout.stars.length, 'stars');
    this.planetsMesh = mesh(layout.planets.length, 'planets');
    this.moonsMesh = mesh(layout.moons.length, 'moons');

    this.baseColors = layout.bodies.map((b) => baseColor(graph.bodies[b.body]!, graph, this.pal));
    this.paintBaseColors();

    for (const index of layout.stars) {
      const b = layout.bodies[index]!;
      const system = graph.systems[b.system];
      const color = system?.color ?? 0x888888;
      const glow = new Sprite(glowMaterial(this.pal, this.glowTex, color, this.pal.glow.opacity));
      const centre = layout.systems[b.system]?.center ?? b;
      glow.position.set(centre.x, centre.y, centre.z);
      glow.scale.setScalar(this.pal.glow.scale);
      glow.name = 'glow';
      this.pushObject(glow);
      this.starGlows.push(glow);
      if (system) this.systemLabels.push({ el: this.makeLabel(system.title, color, 'system'), layout: index });
    }

    this.pushObject(buildOrbitLines(layout.orbitLines, this.pal));

    const links = selectCrossSystemLinks(graph, layout);
    this.trailLinkCount = links.length;
    if (links.length > 0) {
      let low = Infinity, high = -Infinity;
      for (const l of links) {
        low = Math.min(low, l.score);
        high = Math.max(high, l.score);
      }
      const field = buildTrailField(links, this.pal.trails.a, this.pal.trails.b, low, high, this.pal);
      field.update(layout.bodies);
      this.pushObject(field.object);
      this.trailFields.push(field);
    }
    this.applyBand('galassia');
  }

  pushObject(object: Object3D): void {
    this.scene.add(object);
    this.graphObjects.push(object);
  }

  clearGraphObjects(): void {
    for (const o of this.graphObjects) release(o);
    this.sphere?.dispose();
    this.sphere = null;
    this.graphObjects = [];
    this.trailFields = [];
    this.trailLinkCount = 0;
    this.starGlows = [];
    this.starsMesh = this.planetsMesh = this.moonsMesh = null;
    for (const f of this.connTrailFields) release(f.object);
    this.connTrailFields = [];
    for (const c of this.comets) this.releaseComet(c);
    this.comets = [];
    this.clearDiscoveries();
    for (const l of [...this.systemLabels, ...this.planetLabels]) l.el.remove();
    this.systemLabels = [];
    this.planetLabels = [];
    this.selectedLayout = -1;
    this.queryScores = new Map();
    this.queryActive = false;
    this.flight = null;
    this.controls.enabled = true;
    this.controls.target.set(0, 0, 0);
  }

  computeBaseColor(layoutIndex: number): Color | undefined {
    return this.baseColors[layoutIndex];
  }

  displayColor(layoutIndex: number, out: Color): Color {
    const nodeId = this.graph && this.layout ? this.graph.bodies[this.layout.bodies[layoutIndex]?.body ?? -1]?.nodeId : undefined;
    const score = nodeId === undefined ? undefined : this.queryScores.get(nodeId);
    return shownColor(this.baseColors[layoutIndex], layoutIndex === this.selectedLayout, { active: this.queryActive, score }, this.pal, out);
  }

  paintBaseColors(): void {
    const layout = this.layout;
    if (!layout) return;
    const paint = (mesh: InstancedMesh | null, list: readonly number[]) => {
      if (!mesh) return;
      list.forEach((index, i) => mesh.setColorAt(i, this.displayColor(index, this.c)));
      if (mesh.instanceColor) mesh.instanceColor.needsUpdate = true;
    };
    paint(this.starsMesh, layout.stars);
    paint(this.planetsMesh, layout.planets);
    paint(this.moonsMesh, layout.moons);
  }

  /**
   * Draws the map's connections as solid gold trails, replacing the ones drawn
   * before; a pair listed twice (either way round) is drawn once. All of them
   * are one object, so a map with thousands of connections is still one draw.
   */
  setConnectionLinks(links: readonly { aId: string; bId: string }[]): void {
    if (this.disposed || !this.layout) return;
    this.wake();
    for (const f of this.connTrailFields) release(f.object);
    this.connTrailFields = [];
    this.addSolidTrails(distinctPairs(links));
  }

  addSolidTrail(aId: string, bId: string): void {
    this.addSolidTrails([{ aId, bId }]);
  }

  private addSolidTrails(pairs: readonly { aId: string; bId: string }[]): void {
    if (this.disposed || !this.layout) return;
    this.wake();
    const links: TrailLink[] = [];
    for (const { aId, bId } of pairs) {
      const a = this.layoutIndexOfNode.get(aId), b = this.layoutIndexOfNode.get(bId);
      if (a !== undefined && b !== undefined) links.push({ a, b, score: 1 });
    }
    if (links.length === 0) return;
    const gold = this.pal.discoveryGold;
    const field = buildTrailField(links, gold, gold, 0, 1, this.pal);
    field.update(this.layout.bodies);
    field.object.name = 'solid-trails';
    this.scene.add(field.object);
    this.connTrailFields.push(field);
  }

  /** Brings the comets in line with the proposals: new ones fade in, known ones keep their fade, others go. */
  setProposals(list: readonly SceneProposal[]): void {
    if (this.disposed || !this.layout) return;
    this.wake();
    const listed = new Set<string>();
    for (const p of list) {
      const a = this.layoutIndexOfNode.get(p.aId), b = this.layoutIndexOfNode.get(p.bId);
      if (a === undefined || b === undefined) continue;
      listed.add(p.key);
      const known = this.comets.find((c) => c.key === p.key);
      if (known) {
        known.state = p.state;
        continue;
      }
      const geometry = new BufferGeometry();
      geometry.setAttribute('position', new BufferAttribute(new Float32Array(COMET_SEGMENTS * 2 * 3), 3));
      const line = new LineSegments(
        geometry,
        new LineBasicMaterial({
          color: this.pal.comet,
          transparent: true,
          opacity: this.pal.cometLineOpacity,
          blending: blendingOf(this.pal),
          depthWrite: false,
        }),
      );
      line.frustumCulled = false;
      line.name = 'comet-line';
      const head = new Sprite(glowMaterial(this.pal, this.glowTex, this.pal.cometHead, this.pal.id === 'paper' ? 0.85 : 0.95));
      head.scale.setScalar(this.pal.cometHeadScale);
      head.name = 'comet-head';
      line.visible = head.visible = false;
      this.scene.add(line, head);
      this.comets.push({ key: p.key, aId: p.aId, bId: p.bId, score: p.score, state: p.state, a, b, fade: 0, line, comet: head });
    }
    this.comets = this.comets.filter((c) => {
      if (listed.has(c.key)) return true;
      this.releaseComet(c);
      return false;
    });
  }

  private releaseComet(c: Comet): void {
    release(c.line);
    release(c.comet);
  }

  updateComets(dt: number, time: number): void {
    const layout = this.layout;
    if (!layout) return;
    const pulse = cometPulse(time);
    for (const c of this.comets) {
      const target = c.state === 'pending' ? 1 : 0;
      c.fade += (target - c.fade) * Math.min(1, 3 * dt);
      const A = layout.bodies[c.a]!, B = layout.bodies[c.b]!;
      const ctrl = this.ctrl;
      ctrl.x = (A.x + B.x) / 2;
      ctrl.y = (A.y + B.y) / 2 + 0.12 * Math.hypot(B.x - A.x, B.y - A.y, B.z - A.z);
      ctrl.z = (A.z + B.z) / 2;
      const attr = c.line.geometry.getAttribute('position') as BufferAttribute;
      const arr = attr.array as Float32Array;
      for (let h = 0; h < COMET_SEGMENTS; h++) {
        for (let k = 0; k < 2; k++) {
          quadraticBezier(A, ctrl, B, (h + k) / COMET_SEGMENTS, this.bez);
          const o = (h * 2 + k) * 3;
          arr[o] = this.bez.x;
          arr[o + 1] = this.bez.y;
          arr[o + 2] = this.bez.z;
        }
      }
      attr.needsUpdate = true;
      (c.line.material as LineBasicMaterial).opacity = this.pal.cometLineOpacity * c.fade * pulse;
      quadraticBezier(A, ctrl, B, cometHeadT(time), this.bez);
      c.comet.position.set(this.bez.x, this.bez.y, this.bez.z);
      (c.comet.material as SpriteMaterial).opacity = c.fade * pulse;
      c.line.visible = c.comet.visible = c.fade > 0.02;
    }
    this.comets = this.comets.filter((c) => {
      if (c.state === 'pending' || c.fade > 0.03) return true;
      this.releaseComet(c);
      return false;
    });
  }

  /** Golden particle clusters for the discovery clusters with at least three laid-out members. */
  setDiscoveries(clusters: readonly DiscoveryCluster[], random: () => number): void {
    if (this.disposed || !this.layout) return;
    this.wake();
    this.clearDiscoveries();
    for (const cluster of clusters) {
      const members = cluster.memberNodeIds.map((id) => this.layoutIndexOfNode.get(id)).filter((i): i is number => i !== undefined);
      if (members.length < 3) continue;
      const positions = new Float32Array(DISCOVERY_PARTICLES * 3);
      const v = () => (random() + random() + random() - 1.5) / 1.5;
      for (let i = 0; i < DISCOVERY_PARTICLES; i++) {
        positions[i * 3] = 140 * v();
        positions[i * 3 + 1] = 95 * v();
        positions[i * 3 + 2] = 140 * v();
      }
      const geometry = new BufferGeometry();
      geometry.setAttribute('position', new BufferAttribute(positions, 3));
      const parts = new Points(
        geometry,
        new PointsMaterial({
          color: this.pal.discoveryGold,
          size: this.pal.discovery.partsSize,
          sizeAttenuation: true,
          transparent: true,
          opacity: 0.7,
          blending: blendingOf(this.pal),
          depthWrite: false,
        }),
      );
      parts.frustumCulled = false;
      const halo = new Sprite(glowMaterial(this.pal, this.glowTex, this.pal.discoveryGold, this.pal.id === 'paper' ? 0.4 : 0.5));
      halo.scale.setScalar(150);
      const group = new Group();
      group.name = 'discovery';
      group.add(parts, halo);
      this.scene.add(group);
      const label = this.makeLabel('Galassia di scoperta', this.pal.discoveryGold, 'discovery');
      this.discoveries.push({ key: cluster.key, members, group, parts, halo, label });
    }
  }

  private clearDiscoveries(): void {
    for (const d of this.discoveries) {
      release(d.group);
      d.label.remove();
    }
    this.discoveries = [];
  }

  updateDiscoveries(time: number): void {
    const pulse = discoveryPulse(time);
    const { partsBoost, haloBoost, haloScale } = this.pal.discovery;
    for (const d of this.discoveries) {
      const centre = this.discoveryCentroid(d.members, this.centre);
      if (!centre) continue;
      d.group.position.copy(centre);
      (d.parts.material as PointsMaterial).opacity = pulse * partsBoost;
      (d.halo.material as SpriteMaterial).opacity = (0.3 + 0.3 * pulse) * haloBoost;
      d.halo.scale.setScalar(this.pal.blending === 'additive' ? 130 + 40 * pulse : haloScale + 24 * pulse);
      this.placeLabel(d.label, centre.x, centre.y + 105, centre.z);
    }
  }

  /** Shows the telescope's scores (or clears them) and flies to a node when one is given. */
  setQuery(scores: ReadonlyMap<string, number> | null, nodeId?: string | null): void {
    if (this.disposed) return;
    this.wake();
    this.queryScores = new Map(scores ?? []);
    this.queryActive = this.queryScores.size > 0;
    this.paintBaseColors();
    if (nodeId) this.flyToNode(nodeId);
  }

  select(layoutIndex: number | null): void {
    if (this.disposed) return;
    this.wake();
    this.selectedLayout = layoutIndex ?? -1;
    this.paintBaseColors();
  }

  flyToNode(nodeId: string): void {
    const index = this.layoutIndexOfNode.get(nodeId);
    if (index !== undefined) this.flyToLayoutIndex(index);
  }

  private flyToLayoutIndex(index: number): void {
    const b = this.layout?.bodies[index];
    const body = b && this.graph?.bodies[b.body];
    if (!b || !body) return;
    this.flyTo(new Vector3(b.x, b.y, b.z), flightDistance(body.kind, body.depth));
  }

  flyToDiscovery(key: string): void {
    const d = this.discoveries.find((x) => x.key === key);
    const centre = d && this.discoveryCentroid(d.members);
    if (centre) this.flyTo(centre, DISCOVERY_FLIGHT_DISTANCE);
  }

  flyTo(point: Vector3, distance: number): void {
    if (this.disposed) return;
    this.wake();
    const dir = new Vector3().subVectors(this.camera.position, this.controls.target).normalize();
    this.flight = {
      t0: performance.now(),
      dur: FLIGHT_MS,
      camFrom: this.camera.position.clone(),
      camTo: point.clone().addScaledVector(dir, distance),
      tgtFrom: this.controls.target.clone(),
      tgtTo: point.clone(),
    };
    this.controls.enabled = false;
  }

  setMotionPaused(paused: boolean): void {
    this.motionPaused = paused;
    this.wake();
  }

  updateBand(): void {
    const next = nextBand(this.band, this.camera.position.distanceTo(this.controls.target));
    if (next !== this.band) this.applyBand(next);
  }

  applyBand(band: Band): void {
    if (!this.layout) return;
    this.band = band;
    if (this.moonsMesh) this.moonsMesh.count = band === 'pianeta' ? this.layout.moons.length : 0;
    this.rebuildPlanetLabels();
  }

  /** Labels the planets of the system nearest the controls' target, at most 40; none when far. */
  rebuildPlanetLabels(): void {
    for (const l of this.planetLabels) l.el.remove();
    this.planetLabels = [];
    const graph = this.graph, layout = this.layout;
    if (!graph || !layout || this.band === 'galassia' || layout.systems.length === 0) return;
    let nearest = 0;
    let best = Infinity;
    layout.systems.forEach((s, i) => {
      const d = this.controls.target.distanceTo(this.v.set(s.center.x, s.center.y, s.center.z));
      if (d < best) {
        best = d;
        nearest = i;
      }
    });
    const color = graph.systems[nearest]?.color ?? 0x888888;
    for (const index of layout.planets) {
      if (this.planetLabels.length >= MAX_PLANET_LABELS) break;
      const b = layout.bodies[index]!;
      if (b.system !== nearest) continue;
      this.planetLabels.push({ el: this.makeLabel(graph.bodies[b.body]!.title, color, 'planet'), layout: index });
    }
  }

  /** A text label over the canvas; titles are set as text, never as markup. */
  makeLabel(text: string, color: number, kind: 'system' | 'planet' | 'discovery'): HTMLDivElement {
    const el = document.createElement('div');
    el.textContent = kind === 'system' ? text.toUpperCase() : text;
    const system = kind === 'system';
    Object.assign(el.style, {
      position: 'absolute',
      transform: 'translate(-50%, -50%)',
      fontSize: system ? '12px' : '11px',
      fontWeight: system ? '600' : '400',
      letterSpacing: system ? '0.08em' : '0',
      whiteSpace: 'nowrap',
      pointerEvents: 'none',
      textShadow: this.pal.labels.halo,
      color: (this.pal.id === 'paper' ? this.pal.labels[kind] : undefined) ?? `#${color.toString(16).padStart(6, '0')}`,
    });
    el.setAttribute('data-cosmo-label', kind);
    this.labelsLayer.appendChild(el);
    return el;
  }

  placeLabel(el: HTMLElement, x: number, y: number, z: number): void {
    this.v.set(x, y, z).project(this.camera);
    if (this.v.z > 1) {
      el.style.display = 'none';
      return;
    }
    const { width, height } = this.size;
    el.style.display = '';
    el.style.left = `${((this.v.x + 1) / 2) * width}px`;
    el.style.top = `${((1 - this.v.y) / 2) * height - 22}px`;
  }

  updateLabels(): void {
    const layout = this.layout;
    if (!layout) return;
    for (const l of this.systemLabels) {
      if (this.band === 'pianeta') l.el.style.display = 'none';
      else {
        const b = layout.bodies[l.layout]!;
        this.placeLabel(l.el, b.x, b.y, b.z);
      }
    }
    for (const l of this.planetLabels) {
      const b = layout.bodies[l.layout]!;
      this.placeLabel(l.el, b.x, b.y, b.z);
    }
  }

  /** Stops the loop and releases everything, the WebGL context included; later calls do nothing. */
  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    clearTimeout(this.idleTimer);
    this.drawing = false;
    for (const type of INPUT_EVENTS) window.removeEventListener(type, this.wake);
    document.removeEventListener('visibilitychange', this.onVisibility);
    this.renderer.setAnimationLoop(null);
    this.resizeObs?.disconnect();
    const canvas = this.renderer.domElement;
    canvas.removeEventListener('pointerdown', this.onPointerDown);
    canvas.removeEventListener('pointerup', this.onPointerUp);
    canvas.removeEventListener('dblclick', this.onDblClick);
    this.clearGraphObjects();
    this.controls.dispose();
    this.glowTex.dispose();
    this.labelsLayer.remove();
    this.renderer.dispose();
    this.renderer.forceContextLoss();
    if (canvas.parentNode === this.container) canvas.remove();
  }
}
