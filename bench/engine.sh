#!/usr/bin/env bash
# Engine figures: start to healthy, node PATCH latency and throughput, big map read.
#   bench/engine.sh              full sizes (10,000 nodes, 20,000 requests)
#   bench/engine.sh small        small sizes, a few seconds (for CI)
#   bench/engine.sh patch        the node PATCH figures alone
#   bench/engine.sh bursts       the engine's memory through bursts of large bodies alone
#   BENCH_ENGINE_DIR=build/app/resources/sidecar bench/engine.sh   the laid-out engine
#   (with its native memory trim) instead of the source tree's
#   BENCH_NODES=… BENCH_REQUESTS=… BENCH_ROUNDS=… BENCH_SECONDS=… bench/engine.sh
#   BENCH_SERVER_CPUS / BENCH_CLIENT_CPUS: CPUs (taskset lists) of the server
#   under test and of the load client (see bench/lib/load.mjs)
#   BENCH_CLIENT=node: the Node client even where wrk is installed
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -d resources/sidecar/node_modules/better-sqlite3 ]; then
  (cd resources/sidecar && npm ci --silent)
fi
only=()
if [ "${1:-}" = "patch" ] || [ "${1:-}" = "bursts" ]; then only=(--only "$1"); fi
if [ "${1:-}" = "small" ]; then
  : "${BENCH_ROUNDS:=1}" "${BENCH_SECONDS:=1}" "${BENCH_NODES:=500}" "${BENCH_REQUESTS:=1000}" "${BENCH_STARTS:=2}" "${BENCH_BODIES:=16}" "${BENCH_BURSTS:=2}" "${BENCH_UPLOADS:=2}"
fi
exec node bench/engine.mjs --rounds "${BENCH_ROUNDS:-3}" --seconds "${BENCH_SECONDS:-5}" --nodes "${BENCH_NODES:-10000}" --requests "${BENCH_REQUESTS:-20000}" --starts "${BENCH_STARTS:-7}" --bodies "${BENCH_BODIES:-256}" --bursts "${BENCH_BURSTS:-3}" --uploads "${BENCH_UPLOADS:-8}" "${only[@]}"
