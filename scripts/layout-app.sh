#!/usr/bin/env bash
# Lays out the runnable program: the shell with its web process extension,
# the machine's Node beside it as `node`, the engine with its production
# dependencies and its native addon under resources/, and the fonts of the
# engine's PDF export under resources/fonts with their Debian copyright files.
#   scripts/layout-app.sh <cmake build folder> <app folder>
set -euo pipefail
cmake_dir=$1
app=$2
sidecar=resources/sidecar
root=$PWD

mkdir -p "$app"
install -m 0755 "$cmake_dir/src/velmorant" "$app/velmorant"
# The web process extension, in the folder the shell names beside itself.
install -D -m 0644 "$cmake_dir/src/web-extensions/libvelmorant-web.so" "$app/web-extensions/libvelmorant-web.so"

node_bin=$(readlink -f "$(command -v node)")
cmp -s "$node_bin" "$app/node" || install -m 0755 "$node_bin" "$app/node"

# The engine's own files, without tests, type-check settings and the sources
# of its native addon.
target="$app/resources/sidecar"
rm -rf "$target"
mkdir -p "$target/node_modules"
(cd "$sidecar" && find . -path ./node_modules -prune -o -path ./test -prune -o -path ./native -prune -o -type f \
   ! -name 'tsconfig*.json' ! -name package-lock.json -print0 |
   xargs -0 -r cp --parents -t "$root/$target")
# The native memory trim the engine loads from native/ beside its sources,
# built with the shell.
install -D -m 0644 "$cmake_dir/resources/sidecar/native/memtrim.node" "$target/native/memtrim.node"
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
# The PDF export's fonts, taken from the folders the engine itself searches
# (VELMORANT_PDF_FONT_DIR, then Debian's), with each package's copyright file
# and the licence texts those name.
fonts="$app/resources/fonts"
rm -rf "$fonts"
mkdir -p "$fonts/copyright"
mapfile -t font_paths < <(cd "$sidecar" && node --input-type=module -e '
  import { FONT_FILES, SYSTEM_FONT_DIRS, findFonts } from "./src/export/fonts.mjs";
  const found = findFonts([process.env.VELMORANT_PDF_FONT_DIR, ...SYSTEM_FONT_DIRS]);
  const missing = ["regular", "bold", "mono"].filter((k) => !found[k]);
  if (missing.length) {
    console.error(`layout-app: the PDF export needs ${missing.map((k) => FONT_FILES[k]).join(", ")} (scripts/deps.sh installs fonts-dejavu-core)`);
    process.exit(1);
  }
  for (const [key, file] of Object.entries(FONT_FILES)) {
    if (found[key]) console.log(found[key]);
    else console.error(`layout-app: ${file} not found, the PDF export falls back to DejaVu for it`);
  }')
((${#font_paths[@]})) || exit 1
for font in "${font_paths[@]}"; do
  install -m 0644 "$font" "$fonts/"
  package=$(dpkg-query -S "$(readlink -f "$font")" 2>/dev/null | cut -d: -f1 | head -n1) || true
  if [[ -n $package && -f /usr/share/doc/$package/copyright ]]; then
    install -m 0644 "/usr/share/doc/$package/copyright" "$fonts/copyright/$package"
  else
    echo "layout-app: no copyright file found for $font" >&2
  fi
done
# The full texts of the licences those files name by their Debian path.
while IFS= read -r licence; do
  install -D -m 0644 "$licence" "$fonts/copyright/common-licenses/${licence##*/}"
done < <(grep -ho '/usr/share/common-licenses/[A-Za-z0-9.+-]*[A-Za-z0-9]' "$fonts"/copyright/fonts-* 2>/dev/null | sort -u |
         while IFS= read -r f; do [[ -f $f ]] && echo "$f"; done)
echo "program laid out in $app"
