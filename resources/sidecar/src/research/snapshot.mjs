/**
 * Page snapshots: a page fetched within limits, its readable text kept as one
 * paragraph per block separated by a blank line, so that "§n" locators point
 * at the paragraphs the user sees.
 */

import { createHash } from 'node:crypto';
import { parseHTML, readabilityClass } from './html.mjs';
import { outbound } from './outbound.mjs';

/** Largest page fetched (bytes). */
export const MAX_PAGE_BYTES = 5 * 1024 * 1024;
/** Longest snapshot kept (characters). */
export const MAX_SNAPSHOT_CHARS = 500_000;
export const MAX_REDIRECTS = 5;

const BLOCKS = 'p, h1, h2, h3, h4, h5, h6, li, blockquote, pre, td, th, dt, dd, figcaption';
const BLOCK_NAMES = new Set(BLOCKS.split(', '));

/**
 * The charset named by a content type or by the page's own meta tags.
 * @param {string | null} contentType
 * @param {Buffer} body
 */
function charsetOf(contentType, body) {
  const fromHeader = /charset=["']?([\w-]+)/i.exec(contentType ?? '')?.[1];
  if (fromHeader) return fromHeader;
  const head = body.subarray(0, 4096).toString('latin1');
  return /<meta[^>]+charset=["']?([\w-]+)/i.exec(head)?.[1] ?? 'utf-8';
}

/**
 * @param {Buffer} body
 * @param {string} charset
 */
function decode(body, charset) {
  try {
    return new TextDecoder(charset.toLowerCase()).decode(body);
  } catch {
    return new TextDecoder('utf-8').decode(body);
  }
}

/**
 * White space collapsed to single blanks and trimmed. Only runs and blanks of
 * another kind are replaced: a page's single blanks, nearly all of its white
 * space, are left where they are.
 * @param {string} text
 */
const squash = (text) => text.replace(/\s\s+|[^\S ]/g, ' ').trim();

/**
 * The outermost blocks under `root` in document order: blocks inside other
 * blocks are read with their parent.
 * @param {any} root  an element
 * @returns {any[]}
 */
function outerBlocks(root) {
  /** @type {any[]} */
  const found = [];
  // Under a block already, every block is read with that one.
  if (BLOCK_NAMES.has(root.localName) || root.parentElement?.closest(BLOCKS)) return found;
  /** @param {any} el */
  const walk = (el) => {
    for (let child = el.firstElementChild; child; child = child.nextElementSibling) {
      if (BLOCK_NAMES.has(child.localName)) found.push(child);
      else walk(child);
    }
  };
  walk(root);
  return found;
}

/** What is never read: code, styles, drawings and the page's own furniture. */
const DEAD = 'title, script, style, noscript, template, svg, nav, footer';
/** Furniture inside a main element, dropped when that element is read without Readability. */
const FURNITURE = 'aside, form, dialog, [hidden], [aria-hidden="true"], [role="navigation"], [role="complementary"], [role="menu"], [role="dialog"]';

/**
 * The text of a document's blocks, one paragraph each.
 * @param {any} root  an element
 */
function blockText(root) {
  for (const el of root.querySelectorAll(DEAD)) el.remove();
  // A line break parts the words on either side of it.
  for (const br of root.querySelectorAll('br')) br.replaceWith(root.ownerDocument.createTextNode(' '));
  /** @type {string[]} */
  const paragraphs = [];
  for (const el of outerBlocks(root)) {
    const text = squash(el.textContent ?? '');
    if (text) paragraphs.push(text);
  }
  if (paragraphs.length === 0) {
    const text = squash(root.textContent ?? '');
    if (text) paragraphs.push(text);
  }
  return paragraphs.join('\n\n');
}

/**
 * Readable text above which a page is read from its main element when it has
 * one that clearly holds the text (characters). Readability goes over the
 * whole text many times, which costs a long page hundreds of milliseconds;
 * pages under this size are always read by it.
 */
export const LARGE_PAGE_CHARS = 100_000;
/** The share of the page's text that its main element must hold. */
const MAIN_SHARE = 0.8;
/** The largest share of the main element's text that may lie in links. */
const MAIN_LINK_SHARE = 0.3;

/**
 * How many characters of text an element holds, counted without joining
 * them into one text as `textContent` would.
 * @param {any} el
 */
function textLength(el) {
  const walker = el.ownerDocument.createTreeWalker(el, 4 /* text nodes */);
  let chars = 0;
  while (walker.nextNode()) chars += walker.currentNode.data.length;
  return chars;
}

/**
 * The element whose own paragraphs hold the most text.
 * @param {any} body
 */
function paragraphParent(body) {
  /** @type {Map<any, number>} */
  const chars = new Map();
  let best = null;
  let most = 0;
  for (const p of body.querySelectorAll('p')) {
    const parent = p.parentElement;
    if (!parent) continue;
    const sum = (chars.get(parent) ?? 0) + textLength(p);
    chars.set(parent, sum);
    if (sum > most) [best, most] = [parent, sum];
  }
  return best;
}

/**
 * The one element that holds most of the page's text, few of it in links:
 * one that marks itself as the main content (an article, the main element or
 * their roles), or the parent of most paragraph text; the innermost of those
 * that qualify. Null when there is none.
 * @param {any} body
 * @param {number} bodyChars
 */
function mainElement(body, bodyChars) {
  /** @type {{ el: any, chars: number } | null} */
  let best = null;
  const candidates = new Set(body.querySelectorAll('article, main, [role="main"], [role="article"], [itemprop="articleBody"]'));
  const parent = paragraphParent(body);
  if (parent) candidates.add(parent);
  for (const el of candidates) {
    const chars = textLength(el);
    if (chars < MAIN_SHARE * bodyChars || (best && chars >= best.chars)) continue;
    let linked = 0;
    for (const a of el.querySelectorAll('a')) linked += textLength(a);
    if (linked <= MAIN_LINK_SHARE * chars) best = { el, chars };
  }
  return best?.el ?? null;
}

/**
 * Readable text and title of an HTML page: the article found by Readability,
 * else the whole body. A long page whose main element clearly holds its text
 * is read from that element, without its asides, forms and hidden parts.
 * @param {string} html
 * @param {{ largePageChars?: number }} [options]
 * @returns {{ title: string, text: string, extractor: string }}
 */
export function extractHtml(html, { largePageChars = LARGE_PAGE_CHARS } = {}) {
  // The parser builds a whole document only from a whole page.
  const whole = /<html[\s>]/i.test(html) ? html : `<!doctype html><html><body>${html}</body></html>`;
  const { document } = parseHTML(whole);
  const title = squash(document.querySelector('title')?.textContent ?? '');
  // Readability drops scripts and styles before it reads anything; its
  // metadata comes from the JSON-LD ones, which stay.
  for (const el of document.querySelectorAll('script, style')) {
    if (el.localName === 'style' || (el.getAttribute('type') ?? '').trim().toLowerCase() !== 'application/ld+json') el.remove();
  }
  const body = document.body;
  const bodyChars = body ? textLength(body) : 0;
  if (bodyChars > largePageChars) {
    const main = mainElement(body, bodyChars);
    if (main) {
      for (const el of main.querySelectorAll(FURNITURE)) el.remove();
      const text = blockText(main);
      if (text) return { title, text, extractor: 'main-element' };
    }
  }
  /** @type {any} */
  let article = null;
  try {
    // The article comes back as the element itself, not as HTML to parse again.
    const Readability = readabilityClass();
    article = new Readability(/** @type {any} */ (document), {
      charThreshold: 200,
      serializer: (el) => el,
      // Only the text is kept: leave the class attributes as they are.
      keepClasses: true,
    }).parse();
  } catch {
    article = null;
  }
  if (article?.content) {
    const text = blockText(article.content);
    if (text) return { title: squash(article.title ?? '') || title, text, extractor: 'readability' };
  }
  // Readability changes the document it reads: the fallback reads the page afresh.
  const { document: page } = parseHTML(whole);
  return { title, text: page.body ? blockText(page.body) : '', extractor: 'html-text' };
}

/**
 * @typedef {object} Snapshot
 * @property {string} title  the page's title, possibly empty
 * @property {string} text
 * @property {string} hash   sha256 of the text
 * @property {string} extractor
 */

/** @param {string} text */
export const textHash = (text) => createHash('sha256').update(text).digest('hex');

/**
 * Fetches a page and keeps its text; null when it cannot be fetched or holds
 * no text (a PDF, an image, an error page).
 * @param {string} url
 * @returns {Promise<Snapshot | null>}
 */
export async function takeSnapshot(url) {
  /** @type {import('./outbound.mjs').OutboundAnswer} */
  let answer;
  try {
    answer = await outbound(url, {
      headers: { accept: 'text/html, text/plain;q=0.9, */*;q=0.1', 'user-agent': 'Mozilla/5.0 (X11; Linux x86_64) Velmorant' },
      maxBytes: MAX_PAGE_BYTES,
      maxRedirects: MAX_REDIRECTS,
    });
  } catch {
    return null;
  }
  if (answer.status < 200 || answer.status >= 300) return null;
  const type = answer.headers.get('content-type') ?? '';
  const mime = type.split(';')[0]?.trim().toLowerCase() ?? '';
  /** @type {{ title: string, text: string, extractor: string }} */
  let result;
  if (mime === 'text/plain') {
    const text = decode(answer.body, charsetOf(type, answer.body))
      .split(/\r?\n\s*\r?\n/)
      .map(squash)
      .filter(Boolean)
      .join('\n\n');
    result = { title: '', text, extractor: 'plain-text' };
  } else if (mime === 'text/html' || mime === 'application/xhtml+xml' || mime === '') {
    result = extractHtml(decode(answer.body, charsetOf(type, answer.body)));
  } else {
    return null;
  }
  const text = result.text.slice(0, MAX_SNAPSHOT_CHARS);
  if (!text) return null;
  return { title: result.title, text, hash: textHash(text), extractor: result.extractor };
}
