#!/usr/bin/env bash
# What the program costs while nobody uses it: CPU per page and memory at start.
#   bench/idle.sh [full|small]      (after make build)
set -euo pipefail
cd "$(dirname "$0")/.."
exec bash bench/lib/with-app.sh bench/idle.mjs "${1:-full}"
