#!/usr/bin/env bash
# Builds the installable packages from the laid-out program (build/app):
#   - a Debian package <package name>_<version>_amd64.deb (program folder in
#     /usr/lib/velmorant, launcher /usr/bin/velmorant, desktop entry, icons);
#   - a self-contained installer <product>-<version>-linux-x86_64.run, which
#     also carries the fonts of the PDF export (the .deb depends on Debian's);
#   - with a signing key: a minisign signature beside each (.minisig) and the
#     update manifest latest.json that installed programs read.
#
#   scripts/package.sh --app DIR --info PROGRAM --out DIR
#                      [--key SECRET_KEY_FILE] [--url BASE_URL] [--notes FILE]
#                      [--maintainer 'Name <address>'] [--compression xz|gzip]
#
# --info is the built velmorant_package_info: the identity, icons and update
# key come from the program itself. Without --key the packages are built
# unsigned and no manifest is written (the program refuses unsigned updates).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
app= info= out= key= base_url= notes= compression=xz
maintainer='Velmorant <packages@velmorant.app>'
while (($#)); do
  case $1 in
    --app) app=$2; shift ;;
    --info) info=$2; shift ;;
    --out) out=$2; shift ;;
    --key) key=$2; shift ;;
    --url) base_url=$2; shift ;;
    --notes) notes=$2; shift ;;
    --maintainer) maintainer=$2; shift ;;
    --compression) compression=$2; shift ;;
    *) echo "package.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
[[ -n $app && -n $info && -n $out ]] || { echo "package.sh: --app, --info and --out are needed" >&2; exit 2; }
[[ -x $app/velmorant && -x $app/node && -f $app/resources/sidecar/server.mjs ]] ||
  { echo "package.sh: $app is not a laid-out program (make build)" >&2; exit 1; }
[[ -f $app/resources/fonts/DejaVuSans.ttf ]] ||
  { echo "package.sh: $app carries no fonts for the PDF export (make build)" >&2; exit 1; }
[[ -z $key || -r $key ]] || { echo "package.sh: cannot read the signing key $key" >&2; exit 1; }
[[ -z $notes || -r $notes ]] || { echo "package.sh: cannot read the release notes $notes" >&2; exit 1; }
case $compression in xz|gzip) ;; *) echo "package.sh: compression is xz or gzip" >&2; exit 2 ;; esac

# ---- what the program says about itself
info_json=$("$info")
field() { node -e 'const v = JSON.parse(process.argv[1])[process.argv[2]]; console.log(Array.isArray(v) ? v.join("\n") : v)' "$info_json" "$1"; }
product=$(field productName)
version=$(field version)
identifier=$(field identifier)
package_name=$(field packageName)
description=$(field description)
mapfile -t icons < <(field icons)
mapfile -t binaries < <(field externalBinaries)
builtin_pubkey=$(field updatePublicKey)

file_version=$(tr -d '[:space:]' < "$root/VERSION")
[[ $version == "$file_version" ]] ||
  { echo "package.sh: the program is version $version but VERSION says $file_version: rebuild it" >&2; exit 1; }
if [[ -n $key ]]; then
  [[ -n $base_url ]] || { echo "package.sh: signed packages need --url (where they will be published)" >&2; exit 2; }
  [[ $base_url == https://* ]] || { echo "package.sh: --url must be https (the program refuses other addresses)" >&2; exit 2; }
fi

# Debian orders "~" before anything, as semantic versions order pre-releases.
deb_version=${version/-/\~}
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)}
deb_file="${package_name}_${deb_version}_amd64.deb"
run_file="${product,,}-${version}-linux-x86_64.run"

work=$(mktemp -d "${TMPDIR:-/tmp}/velmorant-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
umask 022
mkdir -p "$out"
rm -f "$out/$deb_file" "$out/$deb_file.minisig" "$out/$run_file" "$out/$run_file.minisig" "$out/latest.json"

# ---- the program folder, as both packages ship it
program=$work/program
mkdir -p "$program/resources"
install -m 0755 "$app/velmorant" "$program/velmorant"
for binary in "${binaries[@]}"; do
  name=${binary##*/}
  install -m 0755 "$app/$name" "$program/$name"
done
cp -a "$app/resources/sidecar" "$program/resources/sidecar"
# The web process extension, in the folder the shell looks in beside itself.
web_extension=$app/web-extensions/libvelmorant-web.so
[[ -f $web_extension ]] || { echo "package: the web process extension is missing: $web_extension (run make build)" >&2; exit 1; }
install -D -m 0644 "$web_extension" "$program/web-extensions/libvelmorant-web.so"
# The speech tool, where the shell looks for it beside the engine.
whisper_cli=$app/resources/whisper/whisper-cli
[[ -x $whisper_cli ]] || { echo "package: the speech tool is missing: $whisper_cli (run make build)" >&2; exit 1; }
install -D -m 0755 "$whisper_cli" "$program/resources/whisper/whisper-cli"
# The native SQLite module needs only its built library at run time, not its
# sources and build leftovers.
sqlite=$program/resources/sidecar/node_modules/better-sqlite3
if [[ -f $sqlite/build/Release/better_sqlite3.node ]]; then
  mv "$sqlite/build/Release/better_sqlite3.node" "$work/better_sqlite3.node"
  rm -rf "$sqlite/build" "$sqlite/deps" "$sqlite/src" "$sqlite/binding.gyp"
  mkdir -p "$sqlite/build/Release"
  mv "$work/better_sqlite3.node" "$sqlite/build/Release/better_sqlite3.node"
fi
find "$program" -name '.*' ! -path "$program" -prune -exec rm -rf {} +
elf_files=()
while IFS= read -r -d '' f; do
  if [[ $(head -c4 "$f" | tr -d '\0') == $'\x7fELF' ]]; then elf_files+=("$f"); fi
done < <(find "$program" -type f \( -perm -u+x -o -name '*.node' -o -name '*.so' \) -print0)
for f in "${elf_files[@]}"; do
  strip --strip-unneeded --remove-section=.comment --remove-section=.note "$f"
done
chmod -R u+rwX,go+rX,go-w "$program"
find "$program" -type f ! -perm -u+x -exec chmod 0644 {} +
# The engine's files are read by node, never run by themselves.
find "$program/resources/sidecar" -type f -exec chmod 0644 {} +

# ---- desktop entry and icons, shared by both packages
share=$work/share
mkdir -p "$share/applications"
install -m 0644 "$root/packaging/velmorant.desktop" "$share/applications/$identifier.desktop"
for icon in "${icons[@]}"; do
  [[ $icon == *.png ]] || continue  # .ico and .icns are for other systems
  src="$root/src/config/$icon"
  size=$(node -e 'const b = require("fs").readFileSync(process.argv[1]); console.log(b.readUInt32BE(16) + "x" + b.readUInt32BE(20))' "$src")
  install -D -m 0644 "$src" "$share/icons/hicolor/$size/apps/$identifier.png"
done

# ---- Debian package
deb=$work/deb
mkdir -p "$deb/DEBIAN" "$deb/usr/lib" "$deb/usr/bin" "$deb/usr/share/doc/$package_name" "$deb/usr/share/man/man1"
cp -al "$program" "$deb/usr/lib/velmorant"
# The updater takes the manifest entry of the kind it was installed from.
printf 'deb\n' > "$deb/usr/lib/velmorant/resources/package-kind"
ln -s ../lib/velmorant/velmorant "$deb/usr/bin/velmorant"
cp -a "$share/applications" "$share/icons" "$deb/usr/share/"
install -m 0644 "$root/packaging/copyright" "$deb/usr/share/doc/$package_name/copyright"
printf '%s (%s) unstable; urgency=medium\n\n  * %s %s.\n\n -- %s  %s\n' \
  "$package_name" "$deb_version" "$product" "$version" "$maintainer" "$(LC_ALL=C date -u -R -d "@$epoch")" |
  gzip -9n > "$deb/usr/share/doc/$package_name/changelog.gz"
gzip -9n < "$root/packaging/velmorant.1" > "$deb/usr/share/man/man1/velmorant.1.gz"
mkdir -p "$deb/usr/share/lintian/overrides"
install -m 0644 "$root/packaging/lintian-overrides" "$deb/usr/share/lintian/overrides/$package_name"
chmod 0644 "$deb/usr/share/doc/$package_name/changelog.gz" "$deb/usr/share/man/man1/velmorant.1.gz"

# The Debian libraries the shipped executables link, with their versions;
# the engine's PDF export takes its fonts from Debian's font packages (lintian
# rejects copies of packaged fonts), while the .run carries its own.
mkdir -p "$work/shlibs/debian"
printf 'Source: velmorant\n\nPackage: %s\nArchitecture: any\n' "$package_name" > "$work/shlibs/debian/control"
depends=$(cd "$work/shlibs" && dpkg-shlibdeps -O "${elf_files[@]/#$program/$deb/usr/lib/velmorant}" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
[[ -n $depends ]] || { echo "package.sh: dpkg-shlibdeps found no libraries" >&2; exit 1; }
installed_size=$(du -sk --exclude=DEBIAN "$deb" | cut -f1)
cat > "$deb/DEBIAN/control" <<CONTROL
Package: $package_name
Version: $deb_version
Architecture: amd64
Maintainer: $maintainer
Installed-Size: $installed_size
Depends: $depends, fonts-dejavu-core
Recommends: ffmpeg, fonts-droid-fallback, fonts-nanum
Section: utils
Priority: optional
Description: $description
 $product gathers sources (web pages, audio and video with transcripts),
 arranges ideas as maps, writes them up as documents and asks an AI
 assistant about them. Its local engine (Node.js with SQLite) keeps all
 data on this machine.
CONTROL
(cd "$deb" && find usr -type f -print0 | sort -z | xargs -0 md5sum > DEBIAN/md5sums)
chmod 0644 "$deb/DEBIAN/md5sums"
find "$deb" -type d -exec chmod 0755 {} +
dpkg-deb --root-owner-group -Z"$compression" --build "$deb" "$out/$deb_file" >/dev/null
echo "built $out/$deb_file"

# ---- self-contained installer: a shell script followed by a tar payload
payload_root=$work/run
mkdir -p "$payload_root/lib"
cp -al "$program" "$payload_root/lib/velmorant"
printf 'run\n' > "$payload_root/lib/velmorant/resources/package-kind"
# The PDF export's fonts with their copyright files: a machine without
# Debian's font packages prints every title too.
cp -a "$app/resources/fonts" "$payload_root/lib/velmorant/resources/fonts"
cp -a "$share" "$payload_root/share"
tar -C "$payload_root" -c --owner=0 --group=0 --numeric-owner --sort=name --mtime="@$epoch" . |
  gzip -n -6 > "$work/payload.tar.gz"
header_lines=$(wc -l < "$root/packaging/installer.sh")
sed -e "s|@PRODUCT@|$product|g" -e "s|@VERSION@|$version|g" -e "s|@IDENTIFIER@|$identifier|g" \
    -e "s|@PAYLOAD_LINE@|$((header_lines + 1))|" \
    -e "s|@PAYLOAD_SHA256@|$(sha256sum "$work/payload.tar.gz" | cut -d' ' -f1)|" \
    "$root/packaging/installer.sh" > "$work/header.sh"
[[ $(wc -l < "$work/header.sh") == "$header_lines" ]]
cat "$work/header.sh" "$work/payload.tar.gz" > "$out/$run_file"
chmod 0755 "$out/$run_file"
echo "built $out/$run_file"

# ---- signatures and the update manifest
if [[ -z $key ]]; then
  echo "NOTE: the packages are NOT signed and no latest.json was written;" \
       "installed programs refuse unsigned updates. Sign with: make package SIGNING_KEY=<minisign secret key file>"
  exit 0
fi
for f in "$deb_file" "$run_file"; do
  minisign -S -s "$key" -m "$out/$f" -x "$out/$f.minisig" -t "$product $version $f" >/dev/null
done
# Installed programs trust only their built-in key: say so when this is not it.
printf '%s' "$builtin_pubkey" | base64 -d > "$work/builtin.pub"
if ! minisign -V -q -p "$work/builtin.pub" -m "$out/$deb_file" -x "$out/$deb_file.minisig" >/dev/null 2>&1; then
  echo "WARNING: $key is not the key built into the program: installed programs will refuse these packages as updates"
fi
node - "$out" "$version" "$base_url" "$epoch" "$deb_file" "$run_file" "${notes:-}" <<'NODE'
const { readFileSync, writeFileSync } = require('node:fs');
const [out, version, base, epoch, deb, run, notes] = process.argv.slice(2);
const entry = (file) => ({
  url: base.replace(/\/?$/, '/') + encodeURIComponent(file),
  signature: readFileSync(`${out}/${file}.minisig`).toString('base64'),
});
const manifest = {
  version,
  notes: notes ? readFileSync(notes, 'utf8').trim() : null,
  pub_date: new Date(Number(epoch) * 1000).toISOString().replace(/\.\d{3}Z$/, 'Z'),
  platforms: { 'linux-x86_64-deb': entry(deb), 'linux-x86_64': entry(run) },
};
writeFileSync(`${out}/latest.json`, JSON.stringify(manifest, null, 2) + '\n');
NODE
echo "signed both packages; wrote $out/latest.json"
