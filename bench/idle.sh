#!/usr/bin/env bash
# What the program costs while nobody uses it: CPU per page and memory at start.
#   bench/idle.sh [full|small]      (after make build)
set -euo pipefail
cd "$(dirname "$0")/.."
export VELMORANT_APP_DIR=$PWD/build/app
export VELMORANT_TEST_BUILD=$PWD/build/cmake/src/velmorant_test_build
export NO_AT_BRIDGE=1
exec xvfb-run -a -s "-screen 0 1920x1200x24 -nolisten tcp" node bench/idle.mjs "${1:-full}"
