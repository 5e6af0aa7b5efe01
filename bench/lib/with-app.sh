#!/usr/bin/env bash
# Runs a benchmark script against the built program (the test build with the
# laid-out engine, as the whole-program tests do) under a private virtual
# display started the way the tests start theirs.
#   bench/lib/with-app.sh SCRIPT.mjs [arguments...]
set -euo pipefail
cd "$(dirname "$0")/../.."
export VELMORANT_APP_DIR=$PWD/build/app
export VELMORANT_TEST_BUILD=$PWD/build/cmake/src/velmorant_test_build
export NO_AT_BRIDGE=1
exec node tests/support/with-display.mjs 1920x1200x24 node "$@"
