#!/usr/bin/env bash
# A development run: starts the interface's Vite server, waits until it
# answers, then runs the development build of the shell, which loads its page
# from that server (the window layer takes that loopback origin, and only
# that one, as the app's own). The server ends with the shell, or on Ctrl+C.
#   scripts/dev.sh <development shell> <app folder> <package_info program> [shell arguments...]
# VELMORANT_DEV_SERVER_URL chooses another loopback address than the built-in one.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dev_shell=$(realpath "${1:?development shell}")
app=$(realpath "${2:?app folder}")
info=$(realpath "${3:?package_info program}")
shift 3

url=${VELMORANT_DEV_SERVER_URL:-$("$info" | node -e 'let t = ""; process.stdin.on("data", (d) => (t += d)).on("end", () => console.log(JSON.parse(t).devServerUrl))')}
read -r host port < <(node -e 'const u = new URL(process.argv[1]); console.log(u.hostname, u.port)' "$url")
[[ -n $port ]] || { echo "dev.sh: $url has no port" >&2; exit 2; }

# Vite in a process group of its own, ended on the way out.
cd "$root/frontend"
setsid npx vite --host "$host" --port "$port" --strictPort &
vite=$!
trap 'kill -TERM -- "-$vite" 2>/dev/null || true; wait "$vite" 2>/dev/null || true' EXIT
trap 'exit 130' INT TERM
for _ in $(seq 1 600); do
  kill -0 "$vite" 2>/dev/null || { echo "dev.sh: the Vite server ended" >&2; exit 1; }
  node -e 'fetch(process.argv[1]).then((r) => process.exit(r.ok ? 0 : 1), () => process.exit(1))' "$url" && break
  sleep 0.1
done

# Beside the laid-out program, so that it finds `node` and the engine.
install -m 0755 "$dev_shell" "$app/velmorant-dev"
VELMORANT_DEV_SERVER_URL=$url "$app/velmorant-dev" "$@"
