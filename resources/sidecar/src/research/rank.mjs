/**
 * Lexical relevance (TF-IDF with cosine similarity), used to rank sources for
 * a node and deep-search pages for a context when no embedder is configured.
 */

/** @typedef {Map<string, number>} TermCounts */

/** @param {string} text */
export function terms(text) {
  return text.toLowerCase().normalize('NFKD').replace(/\p{M}/gu, '').match(/[\p{L}\p{N}]{3,}/gu) ?? [];
}

/**
 * How often each term occurs in a text.
 * @param {string} text
 * @returns {TermCounts}
 */
export function termCounts(text) {
  /** @type {TermCounts} */
  const counts = new Map();
  for (const term of terms(text)) counts.set(term, (counts.get(term) ?? 0) + 1);
  return counts;
}

/**
 * Scores in 0..1 of each document's counts against the query's.
 * @param {TermCounts} query
 * @param {TermCounts[]} documents
 * @returns {number[]}
 */
export function scoreCounts(query, documents) {
  /** @type {Map<string, number>} */
  const df = new Map();
  for (const doc of documents) for (const term of doc.keys()) df.set(term, (df.get(term) ?? 0) + 1);
  const n = documents.length + 1;
  /** @param {string} term */
  const idf = (term) => Math.log(1 + n / (1 + (df.get(term) ?? 0)));
  /** @type {Map<string, number>} */
  const q = new Map();
  let qNorm = 0;
  for (const [term, count] of query) {
    const weight = (1 + Math.log(count)) * idf(term);
    q.set(term, weight);
    qNorm += weight * weight;
  }
  if (qNorm === 0) return documents.map(() => 0);
  qNorm = Math.sqrt(qNorm);
  return documents.map((doc) => {
    let dot = 0;
    let norm = 0;
    for (const [term, count] of doc) {
      const weight = (1 + Math.log(count)) * idf(term);
      norm += weight * weight;
      const qw = q.get(term);
      if (qw !== undefined) dot += qw * weight;
    }
    return norm === 0 ? 0 : Math.min(1, Math.max(0, dot / (qNorm * Math.sqrt(norm))));
  });
}

/**
 * Scores in 0..1 of each document against the query.
 * @param {string} query
 * @param {string[]} documents
 * @returns {number[]}
 */
export function lexicalScores(query, documents) {
  return scoreCounts(termCounts(query), documents.map(termCounts));
}
