#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Velmorant need.
# Only what is missing is installed, so a second run costs one dpkg query.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config
  # shell libraries
  libgtk-3-dev libwebkit2gtk-4.1-dev libcurl4-openssl-dev libsodium-dev
  nlohmann-json3-dev libzip-dev libbrotli-dev libgtest-dev
  # the interface shows a few emoji
  fonts-noto-color-emoji
  # the engine's PDF export: Unicode fonts (Latin, Greek, Cyrillic; Chinese and Japanese; Korean)
  fonts-dejavu-core fonts-droid-fallback fonts-nanum
  # tests: browser, virtual display, key presses, signature oracle
  chromium xvfb xauth xdotool x11-utils dbus-x11 minisign openssl poppler-utils
  # tests: a WebDAV server for the sync storage
  rclone
  # packages: build and check the .deb
  dpkg-dev lintian
  # media: the engine's media tools; spoken test recordings
  ffmpeg espeak-ng
  # benchmarks: an HTTP load client that costs the server under test little
  wrk
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Node 20 and npm come with the machine (Debian 12's own nodejs is 18, too old).
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "Node.js 20 with npm is needed on PATH" >&2
  exit 1
fi
node_major=$(node -p 'process.versions.node.split(".")[0]')
if ((node_major < 20)); then
  echo "Node 20 or newer is needed (found $(node --version))" >&2
  exit 1
fi
