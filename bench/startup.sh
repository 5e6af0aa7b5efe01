#!/usr/bin/env bash
# Start-up time and memory of the built program under a virtual display.
#   bench/startup.sh [runs]      (after make build)
set -euo pipefail
cd "$(dirname "$0")/.."
exec bash bench/lib/with-app.sh bench/startup.mjs "${1:-10}"
