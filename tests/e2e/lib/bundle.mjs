// The interface's own modules for a browser page: an entry that re-exports
// them is bundled with the interface's bundler into one script that puts
// those exports on `window[name]`.
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { REPO_ROOT } from './harness.mjs';

export const FRONTEND_SRC = path.join(REPO_ROOT, 'frontend', 'src');

/**
 * @param {Record<string, string[]>} exports  module path under frontend/src → the names it gives
 * @param {string} name  the global the script sets
 * @returns {Promise<string>} the script's text
 */
export async function pageScript(exports, name) {
  const { rolldown } = await import(pathToFileURL(path.join(REPO_ROOT, 'frontend', 'node_modules', 'rolldown', 'dist', 'index.mjs')).href);
  const out = mkdtempSync(path.join(os.tmpdir(), 'velmorant-bundle-'));
  try {
    const entry = path.join(out, 'entry.mjs');
    writeFileSync(
      entry,
      Object.entries(exports)
        .map(([file, names]) => `export { ${names.join(', ')} } from ${JSON.stringify(path.join(FRONTEND_SRC, file))};\n`)
        .join(''),
    );
    const bundle = await rolldown({ input: entry, platform: 'browser', logLevel: 'silent' });
    await bundle.write({ file: path.join(out, 'script.js'), format: 'iife', name });
    await bundle.close();
    return readFileSync(path.join(out, 'script.js'), 'utf8');
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
}
