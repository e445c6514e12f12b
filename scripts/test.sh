#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite, then the Windows build's
# tests under Wine.
# Optional argument: "address" (ASan+UBSan) or "thread" (TSan) for a sanitizer build.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
sanitize="${1:-}"
build="$root/build-test${sanitize:+-$sanitize}"
"$root/scripts/install-deps.sh"
# Sanitizer builds compile at -O1 with line tables only (see CMakeLists.txt): about twice as
# fast to build as -O2 with full debug information, and still with file and line in reports.
type=RelWithDebInfo
[ -n "$sanitize" ] && type=Debug
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="$type" -DPORTFWD_SANITIZE="$sanitize" >/dev/null
cmake --build "$build" -j"$(nproc)"
(cd "$build" && ctest --output-on-failure -j2 --timeout 300)

# The Windows build under Wine, with the plain suite (a sanitizer run is about this build's code).
if [ -z "$sanitize" ] && command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 &&
   [ -x /usr/lib/wine/wine64 ]; then
  "$root/scripts/test-windows.sh"
fi
