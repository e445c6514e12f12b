#!/usr/bin/env bash
# Cross-builds the gateway for 64-bit Windows with Debian's MinGW-w64 into build-windows/:
# build-windows/portfwd.exe, a console program that needs only Windows' own DLLs.
# Optional argument: "tests" also builds the unit tests as Windows programs. PORTFWD_BUILD_JOBS
# caps the parallel compile jobs (default: one per core).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-windows"
what="${1:-}"
"$root/scripts/install-deps.sh"

# The cross compiler sees only the header-only libraries it needs, never the host's /usr/include.
deps="$build/deps/include"
mkdir -p "$deps"
for lib in boost nlohmann fmt; do
  ln -sfn "/usr/include/$lib" "$deps/$lib"
done

testing=OFF
[ "$what" = tests ] && testing=ON
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DPORTFWD_WINDOWS_DEPS="$deps" -DBUILD_TESTING="$testing" >/dev/null
cmake --build "$build" -j"${PORTFWD_BUILD_JOBS:-$(nproc)}"
echo "built $build/portfwd.exe"
