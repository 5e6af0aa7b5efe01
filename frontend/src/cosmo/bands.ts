import type { CosmosGraph } from './graph';
import type { CosmosLayout } from './layout';

/** How near the camera is: far (whole galaxy), middle (one system), near (one planet and its moons). */
export type Band = 'galassia' | 'sistema' | 'pianeta';

/**
 * The band after one frame at distance `d` from the target: at most one step, with a
 * margin between the way in and the way out so the band does not flicker at a border.
 */
export function nextBand(band: Band, d: number): Band {
  switch (band) {
    case 'galassia':
      return d < 950 ? 'sistema' : band;
    case 'sistema':
      if (d > 1050) return 'galassia';
      return d < 360 ? 'pianeta' : band;
    case 'pianeta':
      return d > 400 ? 'sistema' : band;
  }
}

export interface TrailLink {
  a: number;
  b: number;
  score: number;
}

const ALL_LINKS_UP_TO = 8;
const STRONG_SHARE = 0.45;
const MAX_TRAILS = 120;

/** Similar pairs across systems to draw as trails: all of a few, else the stronger ones, at most 120. */
export function selectCrossSystemLinks(graph: CosmosGraph | null, layout: CosmosLayout | null): TrailLink[] {
  if (!graph || !layout || graph.simPairs.length === 0) return [];
  const indexOf = new Map<string, number>();
  layout.bodies.forEach((b, i) => {
    const nodeId = graph.bodies[b.body]?.nodeId;
    if (b.kind !== 'moon' && nodeId !== undefined && !indexOf.has(nodeId)) indexOf.set(nodeId, i);
  });
  const links: TrailLink[] = [];
  for (const pair of graph.simPairs) {
    const a = indexOf.get(pair.a);
    const b = indexOf.get(pair.b);
    if (a === undefined || b === undefined || layout.bodies[a]!.system === layout.bodies[b]!.system) continue;
    links.push({ a, b, score: pair.score });
  }
  if (links.length <= ALL_LINKS_UP_TO) return links.slice(0, MAX_TRAILS);
  let low = Infinity, high = -Infinity;
  for (const l of links) {
    low = Math.min(low, l.score);
    high = Math.max(high, l.score);
  }
  const floor = low + (high - low) * STRONG_SHARE;
  return links.filter((l) => l.score >= floor).slice(0, MAX_TRAILS);
}
