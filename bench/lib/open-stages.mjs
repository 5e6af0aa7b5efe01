// Where the time goes between the click on a map's "Open" and the map on
// screen: the page's own timing of the records request and the marks the
// interface sets while it builds and draws the map. Shared by the benchmarks
// that open a large map in Chromium and in the program's window.
import { loadavg } from 'node:os';
import { median } from './timing.mjs';

/**
 * Page-side source of a function (t0, mapId, frames) → { stages, bytes }: every
 * stage in milliseconds after t0 (the click), null where the page has no figure.
 * `frames` are the times after t0 of the frames that followed the first drawing.
 */
export const OPEN_STAGES_SOURCE = `(t0, mapId, frames) => {
  const mark = (name) => {
    const e = performance.getEntriesByName(name, 'mark')[0];
    return e ? e.startTime - t0 : null;
  };
  const req = performance.getEntriesByType('resource').filter((e) => e.name.endsWith('/api/maps/' + mapId)).pop();
  const at = (v) => (req && v > 0 ? v - t0 : null);
  return {
    stages: {
      fetch: at(req?.startTime),
      sent: at(req?.requestStart),
      firstByte: at(req?.responseStart),
      lastByte: at(req?.responseEnd),
      parsed: mark('plan-map-arrived'),
      stored: mark('plan-map-stored'),
      mounted: mark('plan-canvas-mounted'),
      ready: mark('plan-canvas-ready'),
      drawing: mark('plan-canvas-drawing'),
      drawn: mark('plan-canvas-first-draw'),
      nextFrame: frames[0] ?? null,
      onScreen: frames[1] ?? null,
    },
    bytes: req ? { transfer: req.transferSize, encoded: req.encodedBodySize, decoded: req.decodedBodySize } : null,
  };
}`;

/** The stages in order, with what each one is. */
const STAGES = [
  ['fetch', 'records request started'],
  ['sent', 'request sent'],
  ['firstByte', 'first byte of the answer'],
  ['lastByte', 'last byte of the answer'],
  ['parsed', 'answer parsed (JSON)'],
  ['stored', 'store built'],
  ['mounted', 'editor rendered, canvas mounted'],
  ['ready', 'canvas scene ready'],
  ['drawing', 'first drawing starts'],
  ['drawn', 'first drawing done'],
  ['nextFrame', 'next frame (drawing painted)'],
  ['onScreen', 'on screen (two frames after)'],
];

const f0 = (x) => (x === null || x === undefined || !Number.isFinite(x) ? '?' : x.toFixed(0));
const present = (xs) => xs.filter((x) => x !== null && x !== undefined && Number.isFinite(x));

/** The machine's load, as uptime prints it. */
export const loadText = () => `load ${loadavg().map((x) => x.toFixed(2)).join(', ')}`;

/**
 * Prints the breakdown: each stage's median time after the click and the step
 * from the stage before, then the quietest run (the one first on screen) whole.
 * @param {Array<{ stages: Record<string, number | null>, bytes: { transfer: number, encoded: number, decoded: number } | null }>} runs
 * @param {(line: string) => void} [print]
 */
export function printOpenStages(runs, print = console.log) {
  if (runs.length === 0) return;
  const quiet = runs.reduce((a, b) => ((b.stages.onScreen ?? Infinity) < (a.stages.onScreen ?? Infinity) ? b : a));
  print(`  where the open's time goes (ms after the click: median of ${runs.length} runs, step from the stage before; the quietest run):`);
  let before = 0;
  let quietBefore = 0;
  for (const [key, what] of STAGES) {
    const xs = present(runs.map((r) => r.stages[key]));
    if (xs.length === 0) {
      print(`    ${what.padEnd(32)} ?`);
      continue;
    }
    const at = median(xs);
    const q = quiet.stages[key];
    const qStep = q === null || q === undefined ? null : q - quietBefore;
    print(`    ${what.padEnd(32)} ${f0(at).padStart(5)} (+${f0(at - before)})   quietest ${f0(q).padStart(5)} (+${f0(qStep)})`);
    before = at;
    if (q !== null && q !== undefined) quietBefore = q;
  }
  const b = quiet.bytes;
  // WebKit gives no sizes (0): the line is left out there.
  if (b && b.decoded > 0) print(`    records answer: ${(b.decoded / 1024).toFixed(0)} KB of JSON, ${(b.encoded / 1024).toFixed(0)} KB on the wire`);
}
