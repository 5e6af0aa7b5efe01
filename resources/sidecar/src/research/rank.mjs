/**
 * Lexical relevance (TF-IDF with cosine similarity), used to rank sources for
 * a node and deep-search pages for a context when no embedder is configured.
 */

/** @param {string} text */
export function terms(text) {
  return (text.toLowerCase().normalize('NFKD').replace(/\p{M}/gu, '').match(/[\p{L}\p{N}]{3,}/gu) ?? []);
}

/**
 * Scores in 0..1 of each document against the query.
 * @param {string} query
 * @param {string[]} documents
 * @returns {number[]}
 */
export function lexicalScores(query, documents) {
  const docTerms = documents.map(terms);
  /** @type {Map<string, number>} */
  const df = new Map();
  for (const list of docTerms) for (const term of new Set(list)) df.set(term, (df.get(term) ?? 0) + 1);
  const n = documents.length + 1;
  /** @param {string[]} list */
  const vector = (list) => {
    /** @type {Map<string, number>} */
    const tf = new Map();
    for (const term of list) tf.set(term, (tf.get(term) ?? 0) + 1);
    /** @type {Map<string, number>} */
    const v = new Map();
    let norm = 0;
    for (const [term, count] of tf) {
      const weight = (1 + Math.log(count)) * Math.log(1 + n / (1 + (df.get(term) ?? 0)));
      v.set(term, weight);
      norm += weight * weight;
    }
    return { v, norm: Math.sqrt(norm) };
  };
  const q = vector(terms(query));
  if (q.norm === 0) return documents.map(() => 0);
  return docTerms.map((list) => {
    const d = vector(list);
    if (d.norm === 0) return 0;
    let dot = 0;
    for (const [term, weight] of q.v) dot += weight * (d.v.get(term) ?? 0);
    return Math.min(1, Math.max(0, dot / (q.norm * d.norm)));
  });
}
