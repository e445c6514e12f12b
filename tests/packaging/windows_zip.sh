#!/usr/bin/env bash
# Builds the Windows zip from a cross-built portfwd.exe and lists it: exactly portfwd.exe and the
# guide, the exe the one given, the guide in both languages with Windows line ends.
# Exits 77 (a skip) when there is no cross-built portfwd.exe.
#
#   tests/packaging/windows_zip.sh <portfwd.exe>
set -euo pipefail
exe="$1"
root="$(cd "$(dirname "$0")/../.." && pwd)"
if [ ! -f "$exe" ]; then
  echo "SKIP: no cross-built $exe (scripts/build-windows.sh makes it; scripts/test.sh runs this check in the Windows build's tests)"
  exit 77
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
check() { local what="$1"; shift; if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi; }

"$root/scripts/package-windows.sh" --exe "$exe" --out "$work"
version="$(sed -n 's/^project(portfwd VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
zip="$work/portfwd-$version-windows-x64.zip"
check "the zip is named portfwd-<version>-windows-x64.zip" test -f "$zip"
entries="$(unzip -Z1 "$zip" | sort | tr '\n' ' ')"
check "the zip holds exactly portfwd.exe and README.txt ($entries)" test "$entries" = "README.txt portfwd.exe "
check "the zip tests sound" unzip -tq "$zip"
check "its portfwd.exe is the one built" cmp -s <(unzip -p "$zip" portfwd.exe) "$exe"
guide="$(unzip -p "$zip" README.txt)"
for part in "English" "中文" "portfwd.exe --help" "http://localhost:9999" "Ctrl+C"; do
  check "the guide mentions $part" grep -qF -- "$part" <<<"$guide"
done
check "the guide has Windows line ends" test "$(grep -c $'\r$' <<<"$guide")" -eq "$(wc -l <<<"$guide")"

if ((failures)); then echo "$failures check(s) failed"; exit 1; fi
echo "all checks passed"
