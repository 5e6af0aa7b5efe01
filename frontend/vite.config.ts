import { readFileSync } from 'node:fs';
import { defineConfig } from 'vitest/config';

// The program's version, from the repository's one VERSION file.
const version = readFileSync(new URL('../VERSION', import.meta.url), 'utf8').trim();

// Address of a locally running engine for `npm run dev`.
const enginePort = process.env.VELMORANT_ENGINE_PORT || '8787';
const engineTarget = `http://127.0.0.1:${enginePort}`;

export default defineConfig({
  base: '/',
  define: { __VELMORANT_VERSION__: JSON.stringify(version) },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    target: 'es2022',
  },
  server: {
    host: '127.0.0.1',
    // The document rules are shared with the engine.
    fs: { allow: ['.', '../resources/sidecar/src/shared'] },
    proxy: {
      '/api': { target: engineTarget, changeOrigin: false },
      '/healthz': { target: engineTarget, changeOrigin: false },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['test/**/*.test.{ts,tsx}'],
    restoreMocks: true,
    // A loaded machine runs the browser-like environment slowly: time enough, never a race.
    testTimeout: 20_000,
    // The style sheet is read as text by the token test.
    css: { include: [/styles\.css/] },
  },
});
