/**
 * The HTML parser and the article extractor, loaded on first use: only
 * searches and visits need them, and loading them costs the engine's start
 * a large share of its time.
 */

import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);

/** @type {typeof import('linkedom') | undefined} */
let linkedom;
/** @type {typeof import('@mozilla/readability') | undefined} */
let readability;

/**
 * A document parsed from HTML text.
 * @param {string} html
 */
export function parseHTML(html) {
  linkedom ??= /** @type {typeof import('linkedom')} */ (require('linkedom'));
  return linkedom.parseHTML(html);
}

/** The Readability class. */
export function readabilityClass() {
  readability ??= /** @type {typeof import('@mozilla/readability')} */ (require('@mozilla/readability'));
  return readability.Readability;
}
