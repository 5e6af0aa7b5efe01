#!/usr/bin/env bash
# Writing figures: the engine's Markdown export of 2,000 nodes and PDF of 500
# sections, and the document view of a 2,000-node map in Chromium and in the
# program's own window (under Xvfb).
#   bench/writing.sh            full sizes (after make build)
#   bench/writing.sh small      small sizes, a few seconds (for CI)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -d resources/sidecar/node_modules/better-sqlite3 ]; then
  (cd resources/sidecar && npm ci --silent)
fi
window() {
  bash bench/lib/with-app.sh bench/writing-window.mjs "$@"
}
if [ "${1:-}" = "small" ]; then
  node bench/writing.mjs --md-nodes 200 --pdf-sections 50 --runs 2
  node bench/writing-document.mjs 100 1
  window 100 1
else
  node bench/writing.mjs
  node bench/writing-document.mjs 2000 3
  window 2000 3
fi
