#!/bin/sh
# @PRODUCT@ @VERSION@ installer for Linux x86_64: this script followed by its
# payload (a gzip-compressed tar archive). Run it with --help for its options.
set -eu

PRODUCT='@PRODUCT@'
VERSION='@VERSION@'
IDENTIFIER='@IDENTIFIER@'
PAYLOAD_LINE=@PAYLOAD_LINE@
PAYLOAD_SHA256='@PAYLOAD_SHA256@'

usage() {
  cat <<USAGE
$PRODUCT $VERSION installer

usage: $0 [options] [/ARGS argument...]

  --prefix=DIR, /D=DIR  install under DIR (DIR/lib/velmorant, DIR/bin/velmorant,
                        DIR/share/applications, DIR/share/icons); default:
                        ~/.local, or /usr/local when run as root
  /P                    passive: show progress, ask nothing
  /S                    silent: show only errors, ask nothing
  /UPDATE               replace the installation made before (its folder is
                        remembered); waits for the running program to end
  /R                    start the program once installed
  /ARGS ...             the arguments for the started program (the rest of
                        the command line)
  --help                show this text
USAGE
}

mode=interactive
update=0
relaunch=0
prefix=
while [ $# -gt 0 ]; do
  case $1 in
    /P) mode=passive ;;
    /S) mode=silent ;;
    /UPDATE) update=1 ;;
    /R) relaunch=1 ;;
    /ARGS) shift; break ;;
    /D=*) prefix=${1#/D=} ;;
    --prefix=*) prefix=${1#--prefix=} ;;
    --prefix) [ $# -ge 2 ] || { echo "--prefix needs a folder" >&2; exit 2; }; prefix=$2; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "unknown option: $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
# What remains are the started program's arguments.

say() { [ "$mode" = silent ] || printf '%s\n' "$*"; }
fail() { printf '%s installer: %s\n' "$PRODUCT" "$*" >&2; exit 1; }

# The program that started this installer (an update), while it still runs.
parent=$PPID
parent_exe=$(readlink "/proc/$parent/exe" 2>/dev/null || true)

state_dir=${XDG_STATE_HOME:-${HOME:?HOME is not set}/.local/state}/velmorant
record="$state_dir/install-prefix"
if [ -z "$prefix" ] && [ "$update" = 1 ] && [ -s "$record" ]; then
  prefix=$(cat "$record")
fi
if [ -z "$prefix" ]; then
  if [ "$(id -u)" = 0 ]; then prefix=/usr/local; else prefix=$HOME/.local; fi
fi
case $prefix in
  /*) ;;
  *) prefix=$(pwd)/$prefix ;;
esac

target="$prefix/lib/velmorant"
launcher="$prefix/bin/velmorant"

if [ "$mode" = interactive ] && [ -t 0 ]; then
  printf '%s %s will be installed in %s (launcher %s).\nContinue? [Y/n] ' \
    "$PRODUCT" "$VERSION" "$target" "$launcher"
  read -r answer || answer=n
  case $answer in ''|y|Y|yes|s|S|si|sì) ;; *) say "Nothing installed."; exit 1 ;; esac
fi

# Only a folder this installer made is ever replaced.
if [ -e "$target" ] && ! { [ -x "$target/velmorant" ] && [ -d "$target/resources/sidecar" ]; }; then
  fail "$target exists and is not a $PRODUCT installation; nothing was changed"
fi

mkdir -p "$prefix/lib" "$prefix/bin" || fail "cannot create $prefix (run as root for a system folder)"
[ -w "$prefix/lib" ] || fail "cannot write to $prefix/lib (run as root for a system folder)"

say "Checking the installer..."
actual=$(tail -n +"$PAYLOAD_LINE" "$0" | sha256sum | cut -d' ' -f1)
[ "$actual" = "$PAYLOAD_SHA256" ] || fail "the installer is damaged (checksum mismatch): download it again"

stage=$(mktemp -d "$prefix/lib/.velmorant-new-XXXXXX")
old=
cleanup() {
  rm -rf "$stage"
  [ -z "$old" ] || [ ! -e "$old" ] || rm -rf "$old"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

say "Unpacking $PRODUCT $VERSION into $target..."
tail -n +"$PAYLOAD_LINE" "$0" | gzip -dc | tar -x -C "$stage" || fail "cannot unpack the payload into $prefix"
chmod 0755 "$stage"

# Swap folders: a running program keeps the files it has open.
if [ -e "$target" ]; then
  old=$(mktemp -d "$prefix/lib/.velmorant-old-XXXXXX")
  mv "$target" "$old/velmorant"
fi
mv "$stage/lib/velmorant" "$target" || {
  [ -z "$old" ] || mv "$old/velmorant" "$target"
  fail "cannot move the program into $target"
}
ln -sfn ../lib/velmorant/velmorant "$launcher"

# Desktop entry and icons, with the launcher's full path (the folder may not
# be on the search path).
apps="$prefix/share/applications"
mkdir -p "$apps"
sed "s|^Exec=velmorant|Exec=$launcher|" "$stage/share/applications/$IDENTIFIER.desktop" > "$apps/$IDENTIFIER.desktop"
chmod 0644 "$apps/$IDENTIFIER.desktop"
(cd "$stage/share" && find icons -type f) | while read -r icon; do
  mkdir -p "$prefix/share/$(dirname "$icon")"
  cp "$stage/share/$icon" "$prefix/share/$icon"
done
if command -v update-desktop-database >/dev/null 2>&1; then update-desktop-database -q "$apps" 2>/dev/null || true; fi

mkdir -p "$state_dir" && printf '%s\n' "$prefix" > "$record" || say "(could not remember $prefix for updates)"
say "$PRODUCT $VERSION installed: $launcher"

if [ "$relaunch" = 1 ]; then
  # An update: the old program ends right after starting this installer; the
  # new one starts once it is gone (it would hand over to it otherwise).
  case ${parent_exe##*/} in velmorant*) ;; *) parent_exe= ;; esac
  if [ "$update" = 1 ] && [ -n "$parent_exe" ]; then
    waited=0
    while kill -0 "$parent" 2>/dev/null && [ "$waited" -lt 300 ]; do
      sleep 0.1
      waited=$((waited + 1))
    done
  fi
  setsid "$launcher" "$@" </dev/null &
  say "$PRODUCT started (pid $!)"
fi
exit 0
