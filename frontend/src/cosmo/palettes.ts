// The two looks of the cosmo scene: a dark sky with additive light, and paper with ink.
import { PAPER_SYSTEM_COLORS } from './colors';
import { DEFAULT_SYSTEM_COLORS } from './graph';

export interface ColorLerp {
  color: number;
  t: number;
}

export interface CosmoPalette {
  id: 'dark' | 'paper';
  bg: number;
  fogDensity: number;
  blending: 'additive' | 'normal';
  systemColors: readonly number[];
  bodyLerps: { moon: ColorLerp; shallowPlanet: ColorLerp; hub: ColorLerp; isolated: ColorLerp };
  select: number;
  discoveryGold: number;
  comet: number;
  cometHead: number;
  cometLineOpacity: number;
  cometHeadScale: number;
  trails: { a: number; b: number; opacity: number };
  orbit: { inner: number; outer: number; ink: number };
  nebula: { cold: number; warm: number; opacity: number; size: number; minMix: number; maxMix: number };
  starfield: { opacity: number; size: number; granuleA: number; granuleB: number };
  glow: { opacity: number; scale: number };
  discovery: { partsSize: number; partsBoost: number; haloBoost: number; haloScale: number };
  /** Label colours by kind (paper only) and the text shadow of every label. */
  labels: { system?: string; planet?: string; discovery?: string; halo: string };
  query: { dim: number; min: number; max: number };
}

export const darkPalette: CosmoPalette = {
  id: 'dark',
  bg: 0x04060f,
  fogDensity: 0.00016,
  blending: 'additive',
  systemColors: DEFAULT_SYSTEM_COLORS,
  bodyLerps: {
    moon: { color: 0x8b95ad, t: 0.55 },
    shallowPlanet: { color: 0xffffff, t: 0.18 },
    hub: { color: 0xffffff, t: 0.3 },
    isolated: { color: 0x3a4356, t: 0.45 },
  },
  select: 0xfff2cc,
  discoveryGold: 0xffc24d,
  comet: 0x5eead4,
  cometHead: 0x8ff5ff,
  cometLineOpacity: 0.5,
  cometHeadScale: 34,
  trails: { a: 0x38bdf8, b: 0xc084fc, opacity: 1 },
  orbit: { inner: 0.16, outer: 0.1, ink: 0xffffff },
  nebula: { cold: 0x121a3f, warm: 0x8f7bff, opacity: 0.85, size: 9, minMix: 0, maxMix: 0 },
  starfield: { opacity: 0.8, size: 6, granuleA: 0, granuleB: 0 },
  glow: { opacity: 0.85, scale: 150 },
  discovery: { partsSize: 7, partsBoost: 1, haloBoost: 1, haloScale: 130 },
  labels: { halo: '0 0 6px rgba(0,0,0,0.95)' },
  query: { dim: 0.45, min: 0.7, max: 3.1 },
};

export const paperPalette: CosmoPalette = {
  id: 'paper',
  bg: 0xf3eee1,
  fogDensity: 0.00016,
  blending: 'normal',
  systemColors: PAPER_SYSTEM_COLORS,
  bodyLerps: {
    moon: { color: 0x5c5647, t: 0.55 },
    shallowPlanet: { color: 0x212b33, t: 0.12 },
    hub: { color: 0x120e08, t: 0.38 },
    isolated: { color: 0xcfc5ad, t: 0.5 },
  },
  select: 0xb45309,
  discoveryGold: 0x9a6a00,
  comet: 0x0f766e,
  cometHead: 0x0e7490,
  cometLineOpacity: 0.65,
  cometHeadScale: 24,
  trails: { a: 0x0369a1, b: 0x7e22ce, opacity: 0.9 },
  orbit: { inner: 0.34, outer: 0.24, ink: 0x6f6450 },
  nebula: { cold: 0xadc0d4, warm: 0x9b7fc4, opacity: 0.5, size: 10, minMix: 0.08, maxMix: 0.4 },
  starfield: { opacity: 0.75, size: 5.5, granuleA: 0x9a8f76, granuleB: 0x6f6450 },
  glow: { opacity: 0.26, scale: 110 },
  discovery: { partsSize: 5.5, partsBoost: 0.55, haloBoost: 0.42, haloScale: 120 },
  labels: {
    system: '#212B33',
    planet: '#3D4750',
    discovery: '#7A5600',
    halo: '0 0 6px rgba(255,255,252,0.95), 0 0 2px rgba(255,255,252,0.9)',
  },
  query: { dim: 0.3, min: 0.4, max: 1 },
};

/** The palette of an interface theme: paper for the light one, the dark sky otherwise. */
export function paletteForTheme(theme: string): CosmoPalette {
  return theme === 'chiaro' ? paperPalette : darkPalette;
}
