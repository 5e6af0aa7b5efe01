#!/usr/bin/env bash
# The plan editor's benchmarks: tidyLayout in Node and in Chromium; the canvas
# with a large map in Chromium and in the program's own window (under Xvfb).
#   bench/plan.sh [small | nodes]   (after make build; "small" only checks that they still run)
set -euo pipefail
cd "$(dirname "$0")/.."
window() {
  bash bench/lib/with-app.sh bench/plan-window.mjs "$@"
}
if [[ "${1:-}" == small ]]; then
  node bench/plan-tidy.mjs 500 3
  node bench/plan-canvas.mjs 60 1
  window 60 1
else
  nodes=${1:-2000}
  node bench/plan-tidy.mjs 10000 15
  node bench/plan-canvas.mjs "$nodes" 3
  window "$nodes" 3
fi
