#!/usr/bin/env bash
# The cosmo view's benchmarks: the cosmos graph and layout in Node, and the
# engine's similar-node query and re-index.
#   bench/cosmo.sh [small]      ("small" only checks that it still runs)
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ "${1:-}" == small ]]; then
  node bench/cosmo-layout.mjs 200 2
  node bench/cosmo-search.mjs 300 3
else
  node bench/cosmo-layout.mjs 2000 15
  node bench/cosmo-search.mjs 10000 25
fi
