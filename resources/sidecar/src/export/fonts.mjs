/**
 * Where the PDF export finds its fonts: a folder named by
 * VELMORANT_PDF_FONT_DIR, then the fonts laid out with the program
 * (resources/fonts beside the engine), then Debian's font folders.
 * scripts/layout-app.sh copies the same files into the program.
 */
import { existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

export const FONT_FILES = {
  regular: 'DejaVuSans.ttf',
  bold: 'DejaVuSans-Bold.ttf',
  mono: 'DejaVuSansMono.ttf',
  wide: 'DroidSansFallbackFull.ttf',
  hangul: 'NanumGothic.ttf',
};

/** The program's own fonts: resources/fonts, two folders above the engine's src. */
export const BUNDLED_FONT_DIR = fileURLToPath(new URL('../../../fonts', import.meta.url));

export const SYSTEM_FONT_DIRS = [
  '/usr/share/fonts/truetype/dejavu',
  '/usr/share/fonts/truetype/droid',
  '/usr/share/fonts/truetype/nanum',
  '/usr/share/fonts/TTF',
  '/usr/share/fonts/dejavu',
];

/**
 * The path of each font file found in the first folder that holds it; fonts
 * found nowhere are left out.
 * @param {Array<string | undefined>} dirs
 * @returns {Partial<Record<keyof typeof FONT_FILES, string>>}
 */
export function findFonts(dirs) {
  /** @type {Partial<Record<keyof typeof FONT_FILES, string>>} */
  const paths = {};
  for (const [key, file] of /** @type {Array<[keyof typeof FONT_FILES, string]>} */ (Object.entries(FONT_FILES))) {
    const dir = dirs.find((d) => d && existsSync(`${d}/${file}`));
    if (dir) paths[key] = `${dir}/${file}`;
  }
  return paths;
}

/** The folders the engine reads, in order. */
export const fontDirs = () => [process.env.VELMORANT_PDF_FONT_DIR, BUNDLED_FONT_DIR, ...SYSTEM_FONT_DIRS];
