#!/usr/bin/env bash
# Builds portfwd-<version>-windows-x64.zip: portfwd.exe and its guide in Chinese and English
# (packaging/windows/README.txt, with Windows line ends), nothing else.
#
#   scripts/package-windows.sh [--exe PATH] [--out DIR]
#
# By default it cross-builds with scripts/build-windows.sh (Release, build-windows/) and writes
# the zip there. --exe packages a portfwd.exe built elsewhere, from that build folder's version.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
exe=""
out=""
while (($#)); do
  case "$1" in
    --exe) exe="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    -h|--help) sed -n '2,8p' "$0"; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done

if [ -z "$exe" ]; then
  "$root/scripts/build-windows.sh"
  exe="$root/build-windows/portfwd.exe"
fi
[ -f "$exe" ] || { echo "no portfwd.exe at $exe" >&2; exit 1; }
build="$(cd "$(dirname "$exe")" && pwd)"
out="${out:-$build}"
# The version the exe was built with, as its build folder's configure wrote it.
version="$(sed -n 's/^#define PORTFWD_VERSION "\(.*\)"$/\1/p' "$build/generated/version_number.h" 2>/dev/null || true)"
[ -n "$version" ] || { echo "no version in $build/generated/version_number.h" >&2; exit 1; }

mkdir -p "$out"
out="$(cd "$out" && pwd)"
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
cp "$exe" "$stage/portfwd.exe"
sed 's/$/\r/' "$root/packaging/windows/README.txt" >"$stage/README.txt"
# Timestamps from the last commit, so one commit gives one archive.
stamp="${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)}"
touch -d "@$stamp" "$stage/portfwd.exe" "$stage/README.txt"
zip="$out/portfwd-$version-windows-x64.zip"
rm -f "$zip"
(cd "$stage" && TZ=UTC zip -q -X -9 "$zip" portfwd.exe README.txt)
echo "built $zip"
