#!/usr/bin/env bash
# Assistant figures: the engine's overhead to the first streamed record and
# the records per second it relays, against an AI provider stand-in.
#   bench/assistant.sh           full sizes (30 runs, 20,000 records)
#   bench/assistant.sh small     small sizes, a few seconds (for CI)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -d resources/sidecar/node_modules/better-sqlite3 ]; then
  (cd resources/sidecar && npm ci --silent)
fi
if [ "${1:-}" = "small" ]; then
  exec node bench/assistant.mjs --runs 5 --records 2000
fi
exec node bench/assistant.mjs
