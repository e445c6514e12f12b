#!/usr/bin/env bash
# Installs what is missing, builds and starts the gateway on its defaults.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$root/build" --target portfwd -j"$(nproc)"
exec "$root/build/portfwd"
