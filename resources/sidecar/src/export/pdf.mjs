/**
 * The PDF export: pdfkit with Debian's DejaVu fonts embedded (Latin, Greek,
 * Cyrillic, Arabic, Hebrew), Droid Sans Fallback for Chinese and Japanese and
 * Nanum Gothic for Korean, which Droid Sans Fallback lacks.
 * Right-to-left text is written in stored order, not reordered.
 */
import MarkdownIt from 'markdown-it';
import PDFDocument from 'pdfkit';
import { HttpError } from '../errors.mjs';
import { documentOf, footnoteText } from './document.mjs';
import { findFonts, fontDirs } from './fonts.mjs';

/** @typedef {Record<keyof typeof import('./fonts.mjs').FONT_FILES, string>} FontPaths */
/** @type {FontPaths | null} */
let found = null;

/** The font files, looked up once; the fallbacks may be missing (CJK then prints as boxes). */
function fonts() {
  if (found) return found;
  const paths = findFonts(fontDirs());
  if (!paths.regular || !paths.bold || !paths.mono) throw new HttpError('PDF_FONTS_MISSING', 'the DejaVu fonts of the PDF export are missing: reinstall the program or install the fonts-dejavu-core package');
  paths.wide ??= paths.regular;
  paths.hangul ??= paths.wide;
  found = /** @type {FontPaths} */ (paths);
  return found;
}

// Scripts DejaVu Sans has no glyphs for: CJK, kana, Hangul and their punctuation.
const WIDE = /([\u1100-\u11ff\u2e80-\u2fdf\u3000-\u303f\u3040-\u30ff\u3100-\u31ff\u3200-\u9fff\ua960-\ua97f\uac00-\ud7ff\uf900-\ufaff\ufe30-\ufe4f\uff00-\uffef]+)/u;
// Of those, Hangul (syllables and jamo) is written with the Korean font.
const HANGUL = /([\u1100-\u11ff\u3130-\u318f\ua960-\ua97f\uac00-\ud7ff]+)/u;

const md = new MarkdownIt('commonmark');

/**
 * @param {import('./document.mjs').ExportInput} input
 * @returns {Promise<Buffer>}
 */
export function toPdf(input) {
  const f = fonts();
  const doc = documentOf(input);
  const w = doc.words;
  const pdf = new PDFDocument({ size: 'A4', margins: { top: 56, bottom: 64, left: 60, right: 60 }, bufferPages: true, info: { Title: input.map.title } });
  pdf.registerFont('regular', f.regular);
  pdf.registerFont('bold', f.bold);
  pdf.registerFont('mono', f.mono);
  pdf.registerFont('wide', f.wide);
  pdf.registerFont('hangul', f.hangul);
  const chunks = /** @type {Buffer[]} */ ([]);
  pdf.on('data', (c) => chunks.push(c));
  const done = new Promise((resolve, reject) => {
    pdf.on('end', () => resolve(Buffer.concat(chunks)));
    pdf.on('error', reject);
  });

  const left = pdf.page.margins.left;
  const width = () => pdf.page.width - pdf.page.margins.left - pdf.page.margins.right;

  /**
   * Writes a text in one font, switching to the wide font for runs DejaVu lacks.
   * @param {string} text
   * @param {{ font?: string, size?: number, indent?: number, color?: string, gap?: number }} [o]
   */
  const write = (text, o = {}) => {
    const indent = o.indent ?? 0;
    const runs = text
      .split(WIDE)
      .flatMap((r) => (WIDE.test(r) ? r.split(HANGUL) : [r]))
      .filter((r) => r !== '');
    if (runs.length === 0) runs.push(' ');
    pdf.fontSize(o.size ?? 11).fillColor(o.color ?? '#111111');
    runs.forEach((run, i) => {
      pdf.font(HANGUL.test(run) ? 'hangul' : WIDE.test(run) ? 'wide' : (o.font ?? 'regular'));
      const last = i === runs.length - 1;
      if (i === 0) pdf.text(run, left + indent, undefined, { width: width() - indent, continued: !last });
      else pdf.text(run, { continued: !last });
    });
    if (o.gap) pdf.moveDown(o.gap);
  };

  /** @param {import('markdown-it').Token[]} children */
  const inlineText = (children) =>
    (children ?? []).map((t) => (t.type === 'softbreak' || t.type === 'hardbreak' ? ' ' : t.type === 'image' ? t.content : t.content)).join('');

  /** @param {string} source */
  const body = (source) => {
    const tokens = md.parse(source, {});
    /** @type {Array<{ ordered: boolean, n: number }>} */
    const lists = [];
    let quote = 0;
    let pendingBullet = '';
    for (let i = 0; i < tokens.length; i++) {
      const t = tokens[i];
      const indent = lists.length * 16 + quote * 14;
      switch (t.type) {
        case 'bullet_list_open':
          lists.push({ ordered: false, n: 0 });
          break;
        case 'ordered_list_open':
          lists.push({ ordered: true, n: Number(t.attrGet('start') ?? 1) - 1 });
          break;
        case 'bullet_list_close':
        case 'ordered_list_close':
          lists.pop();
          if (lists.length === 0) pdf.moveDown(0.3);
          break;
        case 'list_item_open': {
          const l = lists[lists.length - 1];
          l.n += 1;
          pendingBullet = l.ordered ? `${l.n}. ` : '• ';
          break;
        }
        case 'blockquote_open':
          quote += 1;
          break;
        case 'blockquote_close':
          quote -= 1;
          break;
        case 'heading_open': {
          const text = inlineText(tokens[i + 1].children ?? []);
          write(text, { font: 'bold', size: 12, indent, gap: 0.3 });
          i += 2;
          break;
        }
        case 'inline': {
          write(pendingBullet + inlineText(t.children ?? []), { indent, color: quote ? '#444444' : '#111111', gap: lists.length ? 0.1 : 0.5 });
          pendingBullet = '';
          break;
        }
        case 'fence':
        case 'code_block':
          write(t.content.replace(/\n$/, ''), { font: 'mono', size: 9.5, indent: indent + 10, color: '#333333', gap: 0.5 });
          break;
        case 'hr':
          pdf.moveTo(left, pdf.y).lineTo(left + width(), pdf.y).strokeColor('#bbbbbb').stroke();
          pdf.moveDown(0.5);
          break;
        case 'html_block':
          write(t.content.trim(), { indent, gap: 0.5 });
          break;
        default:
          break;
      }
    }
  };

  write(input.map.title, { font: 'bold', size: 20, gap: 0.8 });
  const SIZES = { 2: 16, 3: 14, 4: 13, 5: 12, 6: 11.5 };
  for (const s of doc.sections) {
    const marks = s.footnotes.map((n) => ` [${n}]`).join('');
    pdf.moveDown(0.4);
    write(s.node.title + marks, { font: 'bold', size: s.level === null ? 11 : SIZES[/** @type {2} */ (s.level)], gap: 0.3 });
    if (s.markdown.trim() !== '') body(s.markdown);
    for (const note of s.notes) write(`${w.noteLabel} — ${note}`, { indent: 14, color: '#555555', size: 10, gap: 0.3 });
  }
  if (doc.footnotes.length > 0) {
    pdf.moveDown(0.8);
    write(w.notesTitle, { font: 'bold', size: 14, gap: 0.4 });
    for (const { n, citation } of doc.footnotes) write(`[${n}] ${footnoteText(citation, w, (x) => x)}${citation.sourceUrl}`, { size: 9.5, gap: 0.3 });
  }
  if (doc.bibliography.length > 0) {
    pdf.moveDown(0.8);
    write(w.bibliography, { font: 'bold', size: 14, gap: 0.4 });
    for (const b of doc.bibliography) write(`${b.title} — ${b.url} — ${w.citedIn} ${b.fns.map((n) => `[${n}]`).join(', ')}`, { size: 9.5, gap: 0.3 });
  }

  const range = pdf.bufferedPageRange();
  for (let i = 0; i < range.count; i++) {
    pdf.switchToPage(range.start + i);
    const bottom = pdf.page.margins.bottom;
    pdf.page.margins.bottom = 0;
    pdf.font('regular').fontSize(9).fillColor('#777777');
    pdf.text(`${w.page} ${i + 1} / ${range.count}`, left, pdf.page.height - 40, { width: width(), align: 'center', lineBreak: false });
    pdf.page.margins.bottom = bottom;
  }
  pdf.end();
  return /** @type {Promise<Buffer>} */ (done);
}
