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
  return text.toLowerCase().normalize('NFKD').replace(/\p{M}/gu, '').match(/[\p{L}\p{N}]+/gu) ?? [];
}

/**
 * FNV-1a over the text's UTF-16 units, then a final mix so that the low bits
 * (the dimension) and the top bit (the sign) are both well spread.
 * @param {string} text
 */
function hash(text) {
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 0x01000193);
  }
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
  /** @type {Map<string, number>} */
  const features = new Map();
  /** @param {string} key @param {number} weight */
  const add = (key, weight) => features.set(key, (features.get(key) ?? 0) + weight);
  const kept = words(text).filter((w) => !STOP_WORDS.has(w) && (w.length > 1 || /\p{N}/u.test(w)));
  for (let i = 0; i < kept.length; i++) {
    const word = kept[i];
    add(`w:${word}`, WORD_WEIGHT);
    if (i > 0) add(`p:${kept[i - 1]} ${word}`, PAIR_WEIGHT);
    if (word.length >= PIECE) {
      const padded = ` ${word} `;
      for (let j = 0; j + PIECE <= padded.length; j++) add(`c:${padded.slice(j, j + PIECE)}`, PIECE_WEIGHT);
    }
  }
  const v = new Float32Array(BUILTIN_DIMENSIONS);
  for (const [key, count] of features) {
    const h = hash(key);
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
