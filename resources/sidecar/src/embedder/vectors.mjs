/**
 * Embedding vectors: unit-length Float32Arrays, stored as the little-endian
 * bytes of their floats, compared by cosine (a dot product, as they are unit
 * length).
 */

/**
 * Scales a vector to unit length in place; a zero vector stays zero.
 * @param {Float32Array} v
 * @returns {Float32Array}
 */
export function normalise(v) {
  let sum = 0;
  for (let i = 0; i < v.length; i++) sum += v[i] * v[i];
  if (sum > 0) {
    const scale = 1 / Math.sqrt(sum);
    for (let i = 0; i < v.length; i++) v[i] *= scale;
  }
  return v;
}

/**
 * @param {Float32Array} v
 * @returns {Buffer}
 */
export function toBlob(v) {
  return Buffer.from(v.buffer, v.byteOffset, v.byteLength);
}

/**
 * A stored vector; null for a blob that cannot be one (wrong length or type).
 * @param {unknown} blob
 * @returns {Float32Array | null}
 */
export function fromBlob(blob) {
  if (!Buffer.isBuffer(blob) || blob.length === 0 || blob.length % 4 !== 0) return null;
  // Copied, so that the vector is aligned and owns its memory.
  const out = new Float32Array(blob.length / 4);
  new Uint8Array(out.buffer).set(blob);
  return out;
}

/**
 * Cosine of two unit vectors of the same length; 0 when the lengths differ.
 * @param {Float32Array} a
 * @param {Float32Array} b
 */
export function cosine(a, b) {
  if (a.length !== b.length) return 0;
  let dot = 0;
  for (let i = 0; i < a.length; i++) dot += a[i] * b[i];
  return dot;
}

/**
 * Vectors of one length laid end to end, for scoring many at once.
 */
export class VectorSet {
  /**
   * @param {number} dimensions
   * @param {Float32Array} data  `dimensions` floats per vector
   */
  constructor(dimensions, data) {
    this.dimensions = dimensions;
    this.size = dimensions > 0 ? Math.floor(data.length / dimensions) : 0;
    this.data = data;
  }

  /**
   * Stored vectors of one length, copied once into a set (blobs of another
   * length are left out); `kept` lists the indices of the blobs taken.
   * @param {unknown[]} blobs
   * @returns {{ set: VectorSet, kept: number[] }}
   */
  static fromBlobs(blobs) {
    const first = blobs.find((b) => Buffer.isBuffer(b) && b.length > 0 && b.length % 4 === 0);
    const bytes = Buffer.isBuffer(first) ? first.length : 0;
    /** @type {number[]} */
    const kept = [];
    blobs.forEach((b, i) => {
      if (bytes > 0 && Buffer.isBuffer(b) && b.length === bytes) kept.push(i);
    });
    const data = new Float32Array((kept.length * bytes) / 4);
    const view = new Uint8Array(data.buffer);
    kept.forEach((i, row) => view.set(/** @type {Buffer} */ (blobs[i]), row * bytes));
    return { set: new VectorSet(bytes / 4, data), kept };
  }

  /**
   * The cosine of the query with every vector of the set.
   * @param {Float32Array} query
   * @returns {Float32Array}
   */
  scores(query) {
    const d = this.dimensions;
    const out = new Float32Array(this.size);
    if (query.length !== d) return out;
    const data = this.data;
    for (let r = 0, base = 0; r < this.size; r++, base += d) {
      let dot = 0;
      for (let i = 0; i < d; i++) dot += data[base + i] * query[i];
      out[r] = dot;
    }
    return out;
  }
}

/**
 * Indices of the `limit` highest scores above `min`, best first (equal scores
 * in index order).
 * @param {ArrayLike<number>} scores
 * @param {number} limit
 * @param {number} [min]
 * @param {(i: number) => boolean} [keep]
 * @returns {number[]}
 */
export function topIndices(scores, limit, min = 0, keep = () => true) {
  /** @type {number[]} */
  const picked = [];
  if (limit <= 0) return picked;
  for (let i = 0; i < scores.length; i++) {
    const s = scores[i];
    if (!(s > min) || !keep(i)) continue;
    if (picked.length === limit && s <= scores[picked[limit - 1]]) continue;
    // Insertion into the short sorted list.
    let at = picked.length === limit ? limit - 1 : picked.length;
    while (at > 0 && scores[picked[at - 1]] < s) at--;
    picked.splice(at, 0, i);
    if (picked.length > limit) picked.pop();
  }
  return picked;
}
