#!/usr/bin/env bash
# Cross-builds the gateway and its unit tests for Windows and runs them under Wine: the unit
# tests as a Windows program, then the smoke test of portfwd.exe (panel, task API, TCP and UDP
# relays, Ctrl+C). Wine runs in a prefix of its own under build-windows/, with one wineserver
# kept up for the whole run and stopped at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-windows"
"$root/scripts/build-windows.sh" tests

export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
wineserver=/usr/lib/wine/wineserver
[ -x "$wineserver" ] || wineserver="$(command -v wineserver)"
trap '"$wineserver" -k 2>/dev/null || true' EXIT
# A new prefix is set up once; later runs find it ready.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 || true
  # Lets the server that the set-up started end, so that the one started next stays up.
  "$wineserver" -w
fi
"$wineserver" -p
cd "$build"
ctest --output-on-failure --timeout 600
