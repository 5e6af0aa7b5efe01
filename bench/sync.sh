#!/usr/bin/env bash
# Sync figures: first sync and no-change re-sync of a big map against a local
# WebDAV server (rclone), and media encryption throughput.
#   bench/sync.sh              full sizes (2,000 nodes, 100 MB of media)
#   bench/sync.sh small        small sizes, a few seconds (for CI)
#   BENCH_NODES=… BENCH_MEDIA_MB=… bench/sync.sh
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -d resources/sidecar/node_modules/better-sqlite3 ]; then
  (cd resources/sidecar && npm ci --silent)
fi
command -v rclone >/dev/null || { echo "rclone is needed (Debian package rclone; scripts/deps.sh installs it)" >&2; exit 1; }
if [ "${1:-}" = "small" ]; then
  : "${BENCH_NODES:=200}" "${BENCH_MEDIA_MB:=8}" "${BENCH_RESYNCS:=2}"
fi
exec node bench/sync.mjs --nodes "${BENCH_NODES:-2000}" --media-mb "${BENCH_MEDIA_MB:-100}" --resyncs "${BENCH_RESYNCS:-5}"
