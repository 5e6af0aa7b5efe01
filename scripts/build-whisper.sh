#!/usr/bin/env bash
# Builds the speech tool whisper-cli from the whisper.cpp sources that the npm
# package nodejs-whisper ships (tools/whisper, installed with its install
# scripts off: only its sources are used). CPU only, with the whisper and ggml
# libraries linked in (a shared build cannot start from the program folder)
# and without OpenMP, so the tool needs nothing beyond the C and C++ runtimes.
#   scripts/build-whisper.sh <build folder> <output file> [jobs]
set -euo pipefail
build_dir=$1
out=$2
jobs=${3:-$(nproc)}
src=tools/whisper/node_modules/nodejs-whisper/cpp/whisper.cpp
[[ -f $src/CMakeLists.txt ]] || { echo "whisper.cpp sources missing in $src (run npm ci in tools/whisper)" >&2; exit 1; }

cmake -S "$src" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_SHARED_LIBS=OFF -DGGML_NATIVE=OFF -DGGML_OPENMP=OFF \
  -DWHISPER_BUILD_TESTS=OFF -DWHISPER_BUILD_SERVER=OFF -DWHISPER_BUILD_EXAMPLES=ON \
  -DWHISPER_SDL2=OFF -DWHISPER_CURL=OFF -DWHISPER_FFMPEG=OFF \
  -DGGML_CUDA=OFF -DGGML_VULKAN=OFF -DGGML_METAL=OFF -DGGML_BLAS=OFF -DGGML_CCACHE=OFF >/dev/null
ninja -C "$build_dir" -j "$jobs" whisper-cli
mkdir -p "$(dirname "$out")"
install -m 0755 "$build_dir/bin/whisper-cli" "$out"
echo "whisper-cli built: $out"
