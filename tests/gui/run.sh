#!/usr/bin/env bash
# Runs the whole-window tests (tests/gui/*.test.mjs) under a private virtual
# display, one file at a time (the dialog tests send key presses to the
# display), each under a time limit; nothing they start may outlive them.
#   tests/gui/run.sh [path/to/wsh_fixture] [test files...] [--test-name-pattern=...]   (or set WSH_FIXTURE)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
fixture=${1:-${WSH_FIXTURE:-}}
[[ $# -gt 0 ]] && shift
if [[ -z "$fixture" || ! -x "$fixture" ]]; then
  echo "run.sh: the fixture program is needed: tests/gui/run.sh <path to wsh_fixture> (or WSH_FIXTURE)" >&2
  exit 2
fi
export WSH_FIXTURE
WSH_FIXTURE=$(realpath "$fixture")
# No accessibility bus under the test display.
export NO_AT_BRIDGE=1

for tool in Xvfb xdotool node; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (scripts/deps.sh installs it)" >&2; exit 2; }
done

# Every file unless some are named (options such as --test-name-pattern=... go on to node).
named=0
for a in "$@"; do [[ $a == --* ]] || named=1; done
((named)) || set -- "$@" "$here"/*.test.mjs
exec node "$here/../support/run-tests.mjs" --name gui --xvfb 1280x1024x24 --dbus \
  --test-timeout 180000 --file-timeout 900 --suite-timeout 2400 "$@"
