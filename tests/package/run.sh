#!/usr/bin/env bash
# The installable packages, end to end: builds the .deb and the .run with a
# throw-away signing key; checks the .deb with dpkg-deb and lintian; serves
# the release from a loopback HTTPS fake and lets the program's own update
# code check, download and verify both packages (minisign checks them too);
# installs the .deb into a temporary root and the .run into a temporary
# prefix, then updates that installation the way the updater starts the .run;
# each installed program is started under a virtual display until its engine
# is healthy. Everything started here is ended on the way out, pass or fail.
#   tests/package/run.sh <app folder> <package_info program> <package_check program>
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)

if [[ -z ${VELMORANT_PACKAGE_TEST_DISPLAY:-} ]]; then
  bus=()
  command -v dbus-run-session >/dev/null && bus=(dbus-run-session --)
  VELMORANT_PACKAGE_TEST_DISPLAY=1 exec node "$here/../support/with-display.mjs" 1280x800x24 \
    "${bus[@]}" bash "${BASH_SOURCE[0]}" "$@"
fi

app=$(realpath "${1:?app folder}")
info=$(realpath "${2:?package_info program}")
check=$(realpath "${3:?package_check program}")
version=$(tr -d '[:space:]' < "$root/VERSION")

tmp=$(mktemp -d "${TMPDIR:-/tmp}/velmorant-package-test-XXXXXX")
started=()  # process groups of the programs started here
fake_pid=

# Every process whose program file lies under the test folder (a relaunched
# program runs in a session of its own).
own_processes() {
  local exe pid
  for exe in /proc/[0-9]*/exe; do
    pid=${exe#/proc/}; pid=${pid%/exe}
    [[ $(readlink "$exe" 2>/dev/null) == "$tmp"/* ]] && echo "$pid"
  done
  return 0
}
cleanup() {
  local status=$?
  for group in "${started[@]}"; do kill -TERM -- "-$group" 2>/dev/null || true; done
  mapfile -t left < <(own_processes)
  ((${#left[@]})) && kill -KILL "${left[@]}" 2>/dev/null
  for group in "${started[@]}"; do kill -KILL -- "-$group" 2>/dev/null || true; done
  [[ -n $fake_pid ]] && { exec {fake_in}>&- 2>/dev/null || true; kill "$fake_pid" 2>/dev/null || true; wait "$fake_pid" 2>/dev/null || true; }
  rm -rf "$tmp"
  ((status == 0)) && echo "package tests passed" || echo "package tests FAILED"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

failures=0
ok() { echo "ok - $*"; }
bad() { echo "not ok - $*"; failures=$((failures + 1)); }
check_that() {  # check_that "description" command...
  local what=$1; shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}

# Waits for a line matching the pattern in the log while the process lives;
# prints the first match. Gives up after the limit (seconds) or when the
# process has ended.
wait_for_line() {
  local log=$1 pattern=$2 pid=$3 limit=$4 line
  local deadline=$((SECONDS + limit))
  while ((SECONDS < deadline)); do
    line=$(grep -m1 -E "$pattern" "$log" 2>/dev/null) && { echo "$line"; return 0; }
    kill -0 "$pid" 2>/dev/null || { grep -m1 -E "$pattern" "$log" 2>/dev/null && return 0; return 1; }
    sleep 0.2
  done
  return 1
}

# An isolated user: home, XDG folders, no way out to the network (every
# HTTPS request of the program goes to a closed loopback proxy).
user_env() {
  local home=$1
  mkdir -p "$home/run" && chmod 0700 "$home/run"
  echo env -i PATH=/usr/bin:/bin HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
    XDG_CACHE_HOME="$home/cache" XDG_STATE_HOME="$home/state" XDG_RUNTIME_DIR="$home/run" \
    DISPLAY="$DISPLAY" ${XAUTHORITY:+XAUTHORITY=$XAUTHORITY} ${DBUS_SESSION_BUS_ADDRESS:+DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS} \
    ${VELMORANT_TEST_SESSION:+VELMORANT_TEST_SESSION=$VELMORANT_TEST_SESSION} NO_AT_BRIDGE=1 GTK_A11Y=none LANG=C.UTF-8 https_proxy=http://127.0.0.1:9 http_proxy=http://127.0.0.1:9 no_proxy=
}

# Checks a started program up to a healthy engine answering the version,
# then ends it and checks that the engine ended with it.
check_running_program() {
  local what=$1 pid=$2 log=$3
  local line port health
  if ! line=$(wait_for_line "$log" 'sidecar sano su 127\.0\.0\.1:[0-9]+$' "$pid" 120); then
    bad "$what: the engine becomes healthy"; sed 's/^/    /' "$log"; return
  fi
  ok "$what: the engine becomes healthy"
  port=${line##*:}
  health=$(node -e 'fetch(`http://127.0.0.1:${process.argv[1]}/healthz`).then((r) => r.text()).then(console.log)' "$port")
  check_that "$what: the engine answers version $version" \
    [ "$health" = "{\"status\":\"ok\",\"version\":\"$version\"}" ]
  if wait_for_line "$log" 'web process extension loaded \(full collection\)$' "$pid" 60 >/dev/null; then
    ok "$what: its web process loads the web process extension beside the program"
  else
    bad "$what: its web process loads the web process extension beside the program"
  fi
  # The release program asks its built-in update address, which only reaches
  # the closed loopback proxy.
  line=$(wait_for_line "$log" 'check aggiornamenti: ' "$pid" 60) || line=
  check_that "$what: checked for updates without leaving the machine" \
    grep -q 'error sending request for url (https://' <<<"$line"
  kill -TERM "$pid"
  local deadline=$((SECONDS + 30))
  while kill -0 "$pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.2; done
  check_that "$what: ends on SIGTERM with its engine" \
    bash -c "! kill -0 $pid 2>/dev/null && grep -q 'sidecar terminato' '$log' && ! (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null"
}

# ---- build both packages, signed with a key made for this run
minisign -G -W -f -p "$tmp/test.pub" -s "$tmp/test.key" >/dev/null
pubkey=$(base64 -w0 "$tmp/test.pub")
coproc FAKE { exec node "$root/tests/fixtures/updates/server.mjs"; }
fake_pid=$FAKE_PID
exec {fake_in}>&"${FAKE[1]}"
read -r fake_line <&"${FAKE[0]}"
port=$(node -p 'JSON.parse(process.argv[1]).port' "$fake_line")
ca=$(node -p 'JSON.parse(process.argv[1]).ca' "$fake_line")

dist=$tmp/dist
bash "$root/scripts/package.sh" --app "$app" --info "$info" --out "$dist" --key "$tmp/test.key" \
  --url "https://127.0.0.1:$port/file?path=$dist/" --compression gzip | sed 's/^/    /'
deb=$(echo "$dist"/*.deb)
run=$(echo "$dist"/*.run)

# ---- the Debian package as dpkg and lintian see it
check_that "deb: name, version and architecture" \
  [ "$(dpkg-deb -f "$deb" Package Version Architecture | tr '\n' ' ')" = "Package: velmorant-desktop Version: ${version/-/\~} Architecture: amd64 " ]
depends=$(dpkg-deb -f "$deb" Depends)
check_that "deb: depends on the libraries the shell links and the fonts of the PDF export ($depends)" \
  bash -c "grep -q 'libwebkit2gtk-4.1-0' <<<'$depends' && grep -q 'libgtk-3-0' <<<'$depends' && grep -q 'libsodium' <<<'$depends' && grep -q 'fonts-dejavu-core' <<<'$depends'"
contents=$(dpkg-deb -c "$deb" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }')
for path in ./usr/lib/velmorant/velmorant ./usr/lib/velmorant/node ./usr/lib/velmorant/resources/sidecar/server.mjs \
            ./usr/lib/velmorant/web-extensions/libvelmorant-web.so \
            ./usr/lib/velmorant/resources/sidecar/VERSION ./usr/lib/velmorant/resources/whisper/whisper-cli \
            ./usr/lib/velmorant/resources/sidecar/node_modules/better-sqlite3/build/Release/better_sqlite3.node \
            ./usr/lib/velmorant/resources/sidecar/native/memtrim.node \
            ./usr/share/applications/com.velmorant.desktop.desktop \
            ./usr/share/icons/hicolor/32x32/apps/com.velmorant.desktop.png \
            ./usr/share/icons/hicolor/128x128/apps/com.velmorant.desktop.png \
            ./usr/share/icons/hicolor/256x256/apps/com.velmorant.desktop.png; do
  grep -qxF "$path" <<<"$contents" || bad "deb: holds $path"
done
if grep -q '^\./usr/lib/velmorant/resources/fonts' <<<"$contents"; then
  bad "deb: leaves the PDF export's fonts to Debian's font packages"
else
  ok "deb: leaves the PDF export's fonts to Debian's font packages"
fi
check_that "deb: the launcher links to the program" grep -qxF './usr/bin/velmorant -> ../lib/velmorant/velmorant' <<<"$contents"
lintian_out=$(lintian --tag-display-limit 0 -X binaries/spelling --fail-on error "$deb" 2>&1) && lintian_ok=1 || lintian_ok=0
grep -E '^[EW]:' <<<"$lintian_out" | sed 's/^/    /' || true
check_that "deb: lintian finds no error" bash -c "[ $lintian_ok = 1 ] && ! grep -q '^E:' <<<'$lintian_out'"

# ---- signatures: minisign and the program's own update code
for f in "$deb" "$run"; do
  check_that "minisign verifies ${f##*/}" minisign -V -q -p "$tmp/test.pub" -m "$f" -x "$f.minisig"
done
check_that "latest.json offers version $version with both packages" \
  node -e '
    const m = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
    const ok = m.version === process.argv[2] && /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/.test(m.pub_date) &&
      m.platforms["linux-x86_64-deb"].url.endsWith(".deb") && m.platforms["linux-x86_64"].url.endsWith(".run");
    process.exit(ok ? 0 : 1);' "$dist/latest.json" "$version"

# The signatures are the packages' own: the .deb's does not pass for the .run
# (as a build run in place takes the .run when the manifest has no .deb).
swapped=$(node -e 'const m = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
  m.platforms["linux-x86_64"].signature = m.platforms["linux-x86_64-deb"].signature; delete m.platforms["linux-x86_64-deb"];
  console.log(encodeURIComponent(JSON.stringify(m)))' "$dist/latest.json")
mkdir -p "$tmp/updater-swapped"
swapped_out=$("$check" "https://127.0.0.1:$port/echo?type=application/json&body=$swapped" "$pubkey" "$ca" "$tmp/updater-swapped" 2>&1) &&
  bad "updater: refuses the .run with the .deb's signature" ||
  check_that "updater: refuses the .run with the .deb's signature" grep -q 'The signature verification failed' <<<"$swapped_out"

# ---- the .deb installed into a temporary root, started through its launcher
dpkg-deb -x "$deb" "$tmp/debroot"
check_that "deb: the launcher resolves inside the root" \
  [ "$(readlink -f "$tmp/debroot/usr/bin/velmorant")" = "$tmp/debroot/usr/lib/velmorant/velmorant" ]
check_that "deb: the program records that it came from a Debian package" \
  [ "$(cat "$tmp/debroot/usr/lib/velmorant/resources/package-kind")" = deb ]
check_that "deb: the speech tool starts from the installed program" \
  bash -c "'$tmp/debroot/usr/lib/velmorant/resources/whisper/whisper-cli' --help >/dev/null 2>&1"
# The installed program's update, from the manifest with both packages.
mkdir -p "$tmp/updater-deb"
if deb_report=$("$check" "https://127.0.0.1:$port/file?path=$dist/latest.json" "$pubkey" "$ca" "$tmp/updater-deb" \
                  "$tmp/debroot/usr/lib/velmorant"); then
  ok "updater of the .deb installation: checks, downloads and verifies the .deb"
  written=$(node -p 'JSON.parse(process.argv[1]).args.at(-1)' "$deb_report")
  check_that "updater: hands the .deb to dpkg -i" \
    node -e 'const r = JSON.parse(process.argv[1]); process.exit(r.version === process.argv[2] && r.program === "pkexec" &&
      r.args.slice(0, 2).join(" ") === "dpkg -i" && r.finished ? 0 : 1)' "$deb_report" "$version"
  check_that "updater: wrote the very .deb that was published" cmp -s "$written" "$deb"
else
  bad "updater of the .deb installation: checks, downloads and verifies the .deb"
fi
log=$tmp/deb.log
$(user_env "$tmp/home-deb") setsid "$tmp/debroot/usr/bin/velmorant" >"$log" 2>&1 &
started+=("$!")
check_running_program "deb" "$!" "$log"

# ---- the .run: refusals first, then a fresh install, then an update
home=$tmp/home-run
prefix=$tmp/prefix
mkdir -p "$home"
damaged=$tmp/damaged.run
cp "$run" "$damaged"
# Every bit of one payload byte flipped: a fixed byte would leave the file whole where it stood there already.
at=$(($(stat -c %s "$damaged") - 100))
byte=$(od -An -tu1 -j "$at" -N 1 "$damaged" | tr -d ' ')
printf "\\$(printf '%03o' $((byte ^ 255)))" | dd of="$damaged" bs=1 seek="$at" conv=notrunc status=none
cmp -s "$run" "$damaged" && { echo "the damaged copy of the installer is unchanged" >&2; exit 1; }
check_that "run: a damaged installer installs nothing" \
  bash -c "! $(user_env "$home") sh '$damaged' --prefix='$prefix' /S 2>'$tmp/damaged.err' && grep -q damaged '$tmp/damaged.err' && [ ! -e '$prefix/lib/velmorant' ]"
mkdir -p "$tmp/other/lib/velmorant" && echo keep > "$tmp/other/lib/velmorant/notes.txt"
check_that "run: a foreign folder in the way is left alone" \
  bash -c "! $(user_env "$home") sh '$run' --prefix='$tmp/other' /S 2>/dev/null && [ \"\$(cat '$tmp/other/lib/velmorant/notes.txt')\" = keep ]"

$(user_env "$home") sh "$run" --prefix="$prefix" /S
check_that "run: installs the program, its launcher, desktop entry and icons" \
  bash -c "[ -x '$prefix/lib/velmorant/velmorant' ] && [ -x '$prefix/lib/velmorant/node' ] &&
    [ \"\$(readlink -f '$prefix/bin/velmorant')\" = '$prefix/lib/velmorant/velmorant' ] &&
    grep -qx 'Exec=$prefix/bin/velmorant' '$prefix/share/applications/com.velmorant.desktop.desktop' &&
    [ -f '$prefix/share/icons/hicolor/256x256/apps/com.velmorant.desktop.png' ]"
check_that "run: carries the PDF export's fonts with their copyright files, and the engine reads those first" \
  bash -c "[ -f '$prefix/lib/velmorant/resources/fonts/copyright/fonts-dejavu-core' ] &&
    [ \"\$(cd '$prefix/lib/velmorant/resources/sidecar' && env -u VELMORANT_PDF_FONT_DIR '$prefix/lib/velmorant/node' --input-type=module \
      -e 'import { findFonts, fontDirs } from \"./src/export/fonts.mjs\"; console.log(findFonts(fontDirs()).regular)')\" = \
      '$prefix/lib/velmorant/resources/fonts/DejaVuSans.ttf' ]"
check_that "run: the installed engine loads its native memory trim" \
  bash -c "[ \"\$(cd '$prefix/lib/velmorant/resources/sidecar' && '$prefix/lib/velmorant/node' --input-type=module \
      -e 'import { loadNativeTrim } from \"./src/idle-trim.mjs\"; const t = loadNativeTrim(); console.log(typeof t.release?.(), t.problem)')\" = 'boolean undefined' ]"
check_that "run: remembers where it installed for updates" [ "$(cat "$home/state/velmorant/install-prefix")" = "$prefix" ]
check_that "run: the program records that it came from the self-contained installer" \
  [ "$(cat "$prefix/lib/velmorant/resources/package-kind")" = run ]
# The installed program's update, from the same manifest: the .run, never dpkg.
mkdir -p "$tmp/updater-run"
run_report=
if run_report=$("$check" "https://127.0.0.1:$port/file?path=$dist/latest.json" "$pubkey" "$ca" "$tmp/updater-run" \
                  "$prefix/lib/velmorant"); then
  ok "updater of the .run installation: checks, downloads and verifies the .run"
else
  bad "updater of the .run installation: checks, downloads and verifies the .run"
fi

# The update: the .run that the updater wrote, started with the arguments it
# passes; it replaces the installation it remembers and starts the program.
if [[ -n $run_report ]]; then
  program=$(node -p 'JSON.parse(process.argv[1]).program' "$run_report")
  mapfile -t args < <(node -e 'for (const a of JSON.parse(process.argv[1]).args) console.log(a)' "$run_report")
  check_that "updater: starts the .run with /P /UPDATE /R /ARGS" [ "${args[*]}" = "/P /UPDATE /R /ARGS" ]
  check_that "updater: wrote the very .run that was published" cmp -s "$program" "$run"
  touch "$prefix/lib/velmorant/left-from-before"
  log=$tmp/run.log
  # Whatever follows /ARGS goes to the restarted program as it stands.
  passed=(--from-update 'two words' '')
  $(user_env "$home") setsid "$program" "${args[@]}" "${passed[@]}" >"$log" 2>&1 &
  installer=$!
  started+=("$installer")
  if line=$(wait_for_line "$log" 'started \(pid [0-9]+\)' "$installer" 120); then
    relaunched=${line##*pid }; relaunched=${relaunched%)}
    check_that "run: the update replaced the installation" [ ! -e "$prefix/lib/velmorant/left-from-before" ]
    got=()
    if wait_for_line "$log" 'sidecar sano su ' "$relaunched" 120 >/dev/null; then
      mapfile -d '' -t got <"/proc/$relaunched/cmdline"
    fi
    expected=("$prefix/bin/velmorant" "${passed[@]}")
    check_that "run: the restarted program gets the arguments after /ARGS" \
      [ "$(printf '<%s>' "${got[@]}")" = "$(printf '<%s>' "${expected[@]}")" ]
    check_running_program "run (relaunched after the update)" "$relaunched" "$log"
  else
    bad "run: the update installs and starts the program"; sed 's/^/    /' "$log"
  fi
fi

((failures == 0)) || { echo "$failures check(s) failed"; exit 1; }
