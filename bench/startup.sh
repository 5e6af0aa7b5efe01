#!/usr/bin/env bash
# Start-up time and memory of the built program under a virtual display.
#   bench/startup.sh [runs] [quick]      (after make build; quick: memory read
#   once, shortly after the page loaded, not again once the Home sky is still)
set -euo pipefail
cd "$(dirname "$0")/.."
exec bash bench/lib/with-app.sh bench/startup.mjs "${1:-10}" "${2:-}"
