#!/usr/bin/env bash
# Media figures: each stage of a large upload timed alone (read, hash, write,
# multipart parse, loopback send, the engine's whole road), upload speed and
# engine memory for a large file, and the time to transcribe 60 s of speech
# with the real speech tool and a tiny model.
#   bench/media.sh            500 MB upload, 60 s of speech
#   bench/media.sh small      20 MB upload, 10 s of speech (for CI)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -d resources/sidecar/node_modules/busboy ]; then
  (cd resources/sidecar && npm ci --silent)
fi
echo "load: $(uptime)"
if [ "${1:-}" = "small" ]; then
  node bench/media-upload.mjs --upload-mb 20 --runs 1
  exec node bench/media.mjs --upload-mb 20 --speech-sec 10
fi
node bench/media-upload.mjs --upload-mb 500 --runs 5
exec node bench/media.mjs
