#!/usr/bin/env bash
# Lays out the runnable program: the shell, the machine's Node beside it as
# `node`, and the engine with its production dependencies under resources/.
#   scripts/layout-app.sh <cmake build folder> <app folder>
set -euo pipefail
cmake_dir=$1
app=$2
sidecar=resources/sidecar
root=$PWD

mkdir -p "$app"
install -m 0755 "$cmake_dir/src/velmorant" "$app/velmorant"

node_bin=$(readlink -f "$(command -v node)")
cmp -s "$node_bin" "$app/node" || install -m 0755 "$node_bin" "$app/node"

# The engine's own files, without tests and type-check settings.
target="$app/resources/sidecar"
rm -rf "$target"
mkdir -p "$target/node_modules"
(cd "$sidecar" && find . -path ./node_modules -prune -o -path ./test -prune -o -type f \
   ! -name 'tsconfig*.json' ! -name package-lock.json -print0 |
   xargs -0 -r cp --parents -t "$root/$target")
# The engine reads the program's version from a copy of the VERSION file.
install -m 0644 VERSION "$target/VERSION"

# Only the packages the engine needs at run time, not its dev tools.
copied=()
while IFS= read -r dir; do
  rel=${dir#"$root/$sidecar/"}
  [[ $rel == node_modules/* ]] || continue
  for c in "${copied[@]}"; do [[ $rel == "$c"/* ]] && continue 2; done
  (cd "$sidecar" && cp -a --parents "$rel" "$root/$target/")
  copied+=("$rel")
done < <(cd "$sidecar" && npm ls --omit=dev --all --parseable 2>/dev/null)
echo "program laid out in $app"
