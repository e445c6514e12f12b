#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite.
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
cd "$build"
ctest --output-on-failure -j2 --timeout 300
