// The program's version. Its one source is the repository's VERSION file: the
// build lays a copy out beside the engine, and an engine run from the source
// tree reads the repository's own.
import { readFileSync } from 'node:fs';

const CANDIDATES = [new URL('../VERSION', import.meta.url), new URL('../../../VERSION', import.meta.url)];

/** @returns {string} */
function readVersion() {
  for (const file of CANDIDATES) {
    try {
      const text = readFileSync(file, 'utf8').trim();
      if (text) return text;
    } catch (error) {
      if (/** @type {NodeJS.ErrnoException} */ (error).code !== 'ENOENT') throw error;
    }
  }
  throw new Error('VERSION file not found beside the engine nor in the repository');
}

export const ENGINE_VERSION = readVersion();
