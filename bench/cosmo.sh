#!/usr/bin/env bash
# The cosmo view's benchmarks: the cosmos graph and layout in Node, the
# engine's similar-node query and re-index, and the first frame of the scene
# in Chromium (after the interface is built).
#   bench/cosmo.sh [small]      ("small" only checks that it still runs)
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ "${1:-}" == small ]]; then
  node bench/cosmo-layout.mjs 200 2
  node bench/cosmo-search.mjs 300 3
  node bench/cosmo-scene.mjs 200 1
else
  node bench/cosmo-layout.mjs 2000 15
  node bench/cosmo-search.mjs 10000 25
  node bench/cosmo-scene.mjs 2000 3
fi
