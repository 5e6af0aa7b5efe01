#!/usr/bin/env bash
# Research figures: page text extraction, suggestions, source-archive import.
#   bench/research.sh            full sizes (1 MB page, 2,000 sources, 5,000-source archive)
#   bench/research.sh small      small sizes, a few seconds (for CI)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -d resources/sidecar/node_modules/better-sqlite3 ]; then
  (cd resources/sidecar && npm ci --silent)
fi
if [ "${1:-}" = "small" ]; then
  exec node bench/research.mjs --page-kb 64 --sources 200 --archive 300 --runs 3
fi
exec node bench/research.mjs
