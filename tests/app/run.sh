#!/usr/bin/env bash
# Runs the whole-program tests (tests/app/*.test.mjs) under a private virtual
# display, one file at a time (the tests press keys on the shared display),
# each under a time limit; nothing they start may outlive them.
#   tests/app/run.sh <app folder> <test build> [test files...] [--test-name-pattern=...]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export VELMORANT_APP_DIR=$(realpath "${1:?app folder}")
export VELMORANT_TEST_BUILD=$(realpath "${2:?test build}")
shift 2
export NO_AT_BRIDGE=1
for tool in Xvfb xdotool xwininfo xprop node; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (scripts/deps.sh installs it)" >&2; exit 2; }
done
# Every file unless some are named (options such as --test-name-pattern=... go on to node).
named=0
for a in "$@"; do [[ $a == --* ]] || named=1; done
((named)) || set -- "$@" "$here"/*.test.mjs
exec node "$here/../support/run-tests.mjs" --name app --xvfb 1920x1200x24 --dbus \
  --test-timeout 300000 --file-timeout 1200 --suite-timeout 3000 "$@"
