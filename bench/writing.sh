#!/usr/bin/env bash
# Writing figures: the engine's Markdown export of 2,000 nodes and the PDF of 500 sections.
#   bench/writing.sh            full sizes
#   bench/writing.sh small      small sizes, a few seconds (for CI)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -d resources/sidecar/node_modules/better-sqlite3 ]; then
  (cd resources/sidecar && npm ci --silent)
fi
if [ "${1:-}" = "small" ]; then
  exec node bench/writing.mjs --md-nodes 200 --pdf-sections 50 --runs 2
fi
exec node bench/writing.mjs
