/**
 * The built-in embedder: works offline and gives the same vector for the same
 * text on every machine. Words, pairs of neighbouring words and four-letter
 * pieces of words are hashed into a fixed number of dimensions with a ±1 sign
 * each (so that unrelated texts score about 0), counted sub-linearly, and the
 * vector is scaled to unit length. It measures shared wording, including
 * shared word stems ("arch", "arches"), not meaning.
 */

import { normalise } from './vectors.mjs';

export const BUILTIN_DIMENSIONS = 512;
export const BUILTIN_MODEL = `builtin-ngram-${BUILTIN_DIMENSIONS}-v1`;

const WORD_WEIGHT = 1;
const PAIR_WEIGHT = 0.5;
const PIECE_WEIGHT = 0.3;
const PIECE = 4;

/** Frequent words of the interface's two languages, which say nothing about a text. */
const STOP_WORDS = new Set(
  (
    'a an as at be by do he if in is it me my no of on or so to up we '
    + 'the and for are but not you all any can had her was one our out has have him his how its may new now '
    + 'see two who did get let put say she too use that this with from they will would there their what about which '
    + 'when make like into than them then some could other these been were your more also only such '
    + 'il lo la le gli un una uno di da in con su per tra fra che chi non del della dei delle dello degli '
    + 'al allo alla ai agli alle dal dalla dai dalle nel nella nei nelle sul sulla sui sulle come anche sono '
    + 'era ma ed se ci si ne è e o a i io tu lui lei noi voi loro questo questa quello quella più'
  ).split(' '),
);

/**
 * The words of a text: lower case, accents folded, letters and digits only.
 * @param {string} text
 * @returns {string[]}
 */
export function words(text) {
  const lower = text.toLowerCase();
  // Plain ASCII has no accents to fold.
  const folded = /[^\x00-\x7f]/.test(lower) ? lower.normalize('NFKD').replace(/\p{M}/gu, '') : lower;
  return folded.match(/[\p{L}\p{N}]+/gu) ?? [];
}

const WORD_SEED = 0x811c9dc5;
const PIECE_SEED = 0x01234567;

/**
 * FNV-1a over `text[from, to)`, from a seed, so that no piece of a word is
 * ever copied out as a string of its own.
 * @param {string} text
 * @param {number} from
 * @param {number} to
 * @param {number} seed
 */
function fnv(text, from, to, seed) {
  let h = seed;
  for (let i = from; i < to; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 0x01000193);
  }
  return h;
}

/**
 * A final mix, so that the low bits (the dimension) and the top bit (the
 * sign) are both well spread.
 * @param {number} h
 */
function mix(h) {
  h ^= h >>> 16;
  h = Math.imul(h, 0x85ebca6b);
  h ^= h >>> 13;
  h = Math.imul(h, 0xc2b2ae35);
  h ^= h >>> 16;
  return h >>> 0;
}

/**
 * @param {string} text
 * @returns {Float32Array} unit length (all zero for a text without words)
 */
export function builtinVector(text) {
  /** @type {Map<number, number>} feature hash → summed weight */
  const features = new Map();
  /** @param {number} key @param {number} weight */
  const add = (key, weight) => features.set(key, (features.get(key) ?? 0) + weight);
  let previous = 0;
  let first = true;
  for (const word of words(text)) {
    if (STOP_WORDS.has(word) || (word.length < 2 && !/\p{N}/u.test(word))) continue;
    const h = fnv(word, 0, word.length, WORD_SEED);
    add(mix(h), WORD_WEIGHT);
    if (!first) add(mix(Math.imul(previous ^ 0x9e3779b9, 0x2545f491) ^ h), PAIR_WEIGHT);
    previous = h;
    first = false;
    if (word.length >= PIECE) {
      const padded = ` ${word} `;
      for (let j = 0; j + PIECE <= padded.length; j++) add(mix(fnv(padded, j, j + PIECE, PIECE_SEED)), PIECE_WEIGHT);
    }
  }
  const v = new Float32Array(BUILTIN_DIMENSIONS);
  for (const [h, count] of features) {
    // Repeats count less and less: a word said ten times is not ten times the topic.
    const weight = count <= 1 ? count : 1 + Math.log(count);
    v[h & (BUILTIN_DIMENSIONS - 1)] += h & 0x80000000 ? -weight : weight;
  }
  return normalise(v);
}

/** @returns {import('./index.mjs').Embedder} */
export function builtinEmbedder() {
  return {
    kind: 'builtin',
    model: BUILTIN_MODEL,
    minScore: 0.08,
    embed: async (texts) => texts.map(builtinVector),
  };
}
