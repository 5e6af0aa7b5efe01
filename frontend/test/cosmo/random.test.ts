import { describe, expect, it } from 'vitest';
import { hashString, seededRandom } from '../../src/cosmo/random';

describe('hashString', () => {
  it.each([
    ['', 2166136261],
    ['a', 3826002220],
    ['foobar', 3214735720],
  ])('FNV-1a of %j is %d', (text, hash) => {
    expect(hashString(text)).toBe(hash);
  });

  it('hashes code units, staying unsigned for text beyond ASCII', () => {
    const h = hashString('été ☄ 𝄞');
    expect(Number.isInteger(h) && h >= 0 && h < 2 ** 32).toBe(true);
    expect(h).not.toBe(hashString('ete ☄ 𝄞'));
  });
});

describe('seededRandom', () => {
  it('gives the Mulberry32 sequence', () => {
    const next = seededRandom(0);
    expect(next()).toBe(0.26642920868471265);
    expect(next()).toBe(0.0003297457005828619);
  });

  it('repeats for one seed, differs between seeds and stays in [0, 1)', () => {
    const a = seededRandom(hashString('map-1'));
    const b = seededRandom(hashString('map-1'));
    const c = seededRandom(hashString('map-2'));
    const xs = Array.from({ length: 1000 }, () => a());
    expect(Array.from({ length: 1000 }, () => b())).toEqual(xs);
    expect(c()).not.toBe(xs[0]);
    expect(xs.every((x) => x >= 0 && x < 1)).toBe(true);
  });
});
