#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite.
# Optional argument: "address" (ASan+UBSan) or "thread" (TSan) for a sanitizer build.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
sanitize="${1:-}"
build="$root/build-test${sanitize:+-$sanitize}"
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPORTFWD_SANITIZE="$sanitize" >/dev/null
cmake --build "$build" -j"$(nproc)"
cd "$build"
ctest --output-on-failure -j2 --timeout 300
