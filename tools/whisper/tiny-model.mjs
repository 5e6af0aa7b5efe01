// Writes a tiny speech model in whisper-cli's own model file format, with
// seeded random weights: the tool loads it and runs it like a real model
// (its command line, timing and JSON output are the real ones), while the
// text it writes is nonsense made of the vocabulary below. No real model can
// be downloaded where the tests run.
//
//   node tools/whisper/tiny-model.mjs <file> [seed]
//
// Layout (all little-endian): the magic "ggml"; eleven int32 hyper-parameters;
// the mel filter bank (n_mel, n_fft, then n_mel × n_fft float32); the
// vocabulary (count, then per token its byte length and bytes); then each
// tensor as n_dims, name length, type, the dimensions, the name and the data.
// The vocabulary size declares the multilingual model (≥ 51865 tokens), so a
// language such as "it" is honoured instead of being replaced by English.

import { closeSync, openSync, writeSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

/** A seed under which the tool writes at least one segment for speech. */
export const TINY_MODEL_SEED = 7;

const MAGIC = 0x67676d6c;
const N_VOCAB = 51865; // multilingual: 99 languages
const TEXT_TOKENS = 50257; // ids below the end-of-text token; the special tokens the tool adds itself
const STATE = 64;
const HEADS = 2;
const AUDIO_CTX = 1500; // 30 s of audio after the convolutions
const TEXT_CTX = 448;
const MELS = 80;
const FFT_BINS = 201;

/** @param {number} seed */
function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

/** The tool looks up the lone blank token by its text. */
const BLANK_TOKEN = 220;
const SYLLABLES = ['la', 'ra', 'to', 'ne', 'mi', 'so', 'ca', 'vi', 'de', 'lu', 'pe', 'no', 'ta', 'ri', 'fo', 'gi', 'be', 'sa'];

/**
 * Token i as readable ASCII: a blank before most tokens, one to three syllables.
 * @param {number} i
 */
function tokenText(i) {
  if (i === BLANK_TOKEN) return ' ';
  const fixed = PHRASE.find(([id]) => id === i);
  if (fixed) return String(fixed[1]);
  let n = i;
  let word = '';
  const count = 1 + (n % 3);
  n = Math.floor(n / 3);
  for (let k = 0; k < count; k++) {
    word += SYLLABLES[n % SYLLABLES.length];
    n = Math.floor(n / SYLLABLES.length) + i * 7 + k;
  }
  return (i % 4 === 0 ? '' : ' ') + word + (i % 97 === 0 ? '.' : '');
}

/**
 * A float as IEEE 754 half-precision bits (rounded to nearest; tiny values flush to zero).
 * @param {number} value
 */
function toHalf(value) {
  const f = new Float32Array([value]);
  const x = new Uint32Array(f.buffer)[0] ?? 0;
  const sign = (x >>> 16) & 0x8000;
  const exp = ((x >>> 23) & 0xff) - 127 + 15;
  const mant = x & 0x7fffff;
  if (exp <= 0) return sign;
  if (exp >= 31) return sign | 0x7c00;
  let half = sign | (exp << 10) | (mant >> 13);
  if (mant & 0x1000) half++;
  return half;
}

/** @returns {Array<{ name: string, dims: number[] }>} dims innermost first, as the tool reads them */
function tensorList() {
  /** @type {Array<{ name: string, dims: number[] }>} */
  const list = [
    { name: 'encoder.positional_embedding', dims: [STATE, AUDIO_CTX] },
    { name: 'encoder.conv1.weight', dims: [3, MELS, STATE] },
    { name: 'encoder.conv1.bias', dims: [1, STATE] },
    { name: 'encoder.conv2.weight', dims: [3, STATE, STATE] },
    { name: 'encoder.conv2.bias', dims: [1, STATE] },
    { name: 'encoder.ln_post.weight', dims: [STATE] },
    { name: 'encoder.ln_post.bias', dims: [STATE] },
  ];
  /** @param {string} prefix @param {string[]} attns */
  const block = (prefix, attns) => {
    list.push(
      { name: `${prefix}.mlp_ln.weight`, dims: [STATE] },
      { name: `${prefix}.mlp_ln.bias`, dims: [STATE] },
      { name: `${prefix}.mlp.0.weight`, dims: [STATE, 4 * STATE] },
      { name: `${prefix}.mlp.0.bias`, dims: [4 * STATE] },
      { name: `${prefix}.mlp.2.weight`, dims: [4 * STATE, STATE] },
      { name: `${prefix}.mlp.2.bias`, dims: [STATE] },
    );
    for (const attn of attns) {
      list.push(
        { name: `${prefix}.${attn}_ln.weight`, dims: [STATE] },
        { name: `${prefix}.${attn}_ln.bias`, dims: [STATE] },
        { name: `${prefix}.${attn}.query.weight`, dims: [STATE, STATE] },
        { name: `${prefix}.${attn}.query.bias`, dims: [STATE] },
        { name: `${prefix}.${attn}.key.weight`, dims: [STATE, STATE] },
        { name: `${prefix}.${attn}.value.weight`, dims: [STATE, STATE] },
        { name: `${prefix}.${attn}.value.bias`, dims: [STATE] },
        { name: `${prefix}.${attn}.out.weight`, dims: [STATE, STATE] },
        { name: `${prefix}.${attn}.out.bias`, dims: [STATE] },
      );
    }
  };
  block('encoder.blocks.0', ['attn']);
  list.push(
    { name: 'decoder.positional_embedding', dims: [STATE, TEXT_CTX] },
    { name: 'decoder.token_embedding.weight', dims: [STATE, N_VOCAB] },
    { name: 'decoder.ln.weight', dims: [STATE] },
    { name: 'decoder.ln.bias', dims: [STATE] },
  );
  block('decoder.blocks.0', ['attn', 'cross_attn']);
  return list;
}

// The decoder is set by hand so that it speaks a fixed phrase with
// confidence, whatever the audio: its attention is zero and its feed-forward
// layer maps each token of CHAIN to the next one (a one-hot embedding per
// chain token; the layer norm makes that dimension stand out at ≈ 7.94).
// So every 30 s window yields one segment "<|0.00|> voce di prova
// <|4.00|>" and the tool never falls back to slower sampling.
const TOKEN_EOT = 50257;
const TOKEN_TRANSCRIBE = 50359;
const TOKEN_BEG = 50364; // timestamp 0.00; each next id is 20 ms later
const PHRASE = [
  [1001, ' voce'],
  [1002, ' di'],
  [1003, ' prova'],
];
const SEGMENT_END = TOKEN_BEG + 200; // 4.00 s
const CHAIN = [TOKEN_TRANSCRIBE, TOKEN_BEG, ...PHRASE.map(([id]) => Number(id)), SEGMENT_END, TOKEN_EOT];
const EMBED = 4;
/** A one-hot vector after the layer norm, at its hot dimension. */
const HOT = (1 - 1 / STATE) / Math.sqrt(1 / STATE - 1 / (STATE * STATE));
const UNIT_BIAS = -4;
/** @param {number} x */
const gelu = (x) => 0.5 * x * (1 + Math.tanh(Math.sqrt(2 / Math.PI) * (x + 0.044715 * x ** 3)));

/**
 * The value of element i of a tensor.
 * @param {string} name
 * @param {number[]} dims
 * @param {() => number} next  seeded random numbers in [0, 1)
 * @returns {(i: number) => number}
 */
function tensorValue(name, dims, next) {
  const isNormWeight = /(^|\.|_)ln(_post)?\.weight$/.test(name);
  if (name.startsWith('encoder.')) {
    const scale = 1 / Math.sqrt(dims[0] ?? 1);
    return () => (isNormWeight ? 1 : name.endsWith('.bias') ? (next() - 0.5) * 0.1 : (next() * 2 - 1) * scale);
  }
  if (name === 'decoder.token_embedding.weight') {
    const chainDim = new Map(CHAIN.map((token, d) => [token, d]));
    return (i) => {
      const token = Math.floor(i / STATE);
      const d = chainDim.get(token);
      if (d === undefined) return (next() * 2 - 1) * 0.05;
      return i % STATE === d ? EMBED : 0;
    };
  }
  if (isNormWeight) return () => 1;
  const steps = CHAIN.length - 1;
  if (name === 'decoder.blocks.0.mlp.0.weight') {
    // unit j reads dimension j
    return (i) => (Math.floor(i / STATE) < steps && i % STATE === Math.floor(i / STATE) ? 1 : 0);
  }
  if (name === 'decoder.blocks.0.mlp.0.bias') return (i) => (i < steps ? UNIT_BIAS : -10);
  if (name === 'decoder.blocks.0.mlp.2.weight') {
    // unit j turns chain token j into chain token j + 1 (twice as strong)
    const h = gelu(HOT + UNIT_BIAS);
    return (i) => {
      const out = Math.floor(i / (4 * STATE));
      const unit = i % (4 * STATE);
      if (unit >= steps) return 0;
      if (out === unit + 1) return (2 * EMBED) / h;
      if (out === unit) return -EMBED / h;
      return 0;
    };
  }
  return () => 0;
}

/**
 * Writes the model file.
 * @param {string} file
 * @param {number} [seed]
 */
export function writeTinyModel(file, seed = TINY_MODEL_SEED) {
  const next = random(seed);
  const fd = openSync(file, 'w');
  try {
    /** @param {number[]} values */
    const ints = (values) => {
      const b = Buffer.alloc(4 * values.length);
      values.forEach((v, i) => b.writeInt32LE(v, 4 * i));
      writeSync(fd, b);
    };
    /** @param {number} count @param {(i: number) => number} value */
    const halves = (count, value) => {
      const b = Buffer.alloc(2 * count);
      for (let i = 0; i < count; i++) b.writeUInt16LE(toHalf(value(i)), 2 * i);
      writeSync(fd, b);
    };
    /** @param {number} count @param {(i: number) => number} value */
    const floats = (count, value) => {
      const b = Buffer.alloc(4 * count);
      for (let i = 0; i < count; i++) b.writeFloatLE(value(i), 4 * i);
      writeSync(fd, b);
    };
    // n_vocab, audio ctx/state/heads/layers, text ctx/state/heads/layers, mels, ftype (1: matrices in float16)
    ints([MAGIC, N_VOCAB, AUDIO_CTX, STATE, HEADS, 1, TEXT_CTX, STATE, HEADS, 1, MELS, 1]);

    // Triangular mel filters over the FFT bins.
    ints([MELS, FFT_BINS]);
    floats(MELS * FFT_BINS, (i) => {
      const mel = Math.floor(i / FFT_BINS);
      const bin = i % FFT_BINS;
      const centre = 1 + mel * 2.4;
      return Math.max(0, 1 - Math.abs(bin - centre) / 2.4);
    });

    ints([TEXT_TOKENS]);
    for (let i = 0; i < TEXT_TOKENS; i++) {
      const bytes = Buffer.from(tokenText(i), 'ascii');
      ints([bytes.length]);
      writeSync(fd, bytes);
    }

    for (const { name, dims } of tensorList()) {
      const nameBytes = Buffer.from(name, 'ascii');
      // Matrices and convolutions in float16, vectors and positions in float32, as the tool expects.
      const half = dims.length > 1 && !name.endsWith('positional_embedding') && !name.endsWith('.bias');
      ints([dims.length, nameBytes.length, half ? 1 : 0, ...dims]);
      writeSync(fd, nameBytes);
      const count = dims.reduce((a, b) => a * b, 1);
      (half ? halves : floats)(count, tensorValue(name, dims, next));
    }
  } finally {
    closeSync(fd);
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [file, seedText] = process.argv.slice(2);
  if (!file) {
    console.error('usage: node tools/whisper/tiny-model.mjs <file> [seed]');
    process.exit(2);
  }
  writeTinyModel(file, seedText === undefined ? TINY_MODEL_SEED : Number(seedText));
}
