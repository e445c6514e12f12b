#!/usr/bin/env bash
# Times GET /metrics of the real gateway with 1,000 running tasks (see bench/README.md).
# Usage: bench/metrics_scrape.sh [--gateway=PATH] [--tasks N] [--scrapes N] [--keep]
# Without --gateway it builds build-bench/portfwd (Release) first.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build="$root/build-bench"
gateway=""
args=()
for arg in "$@"; do
  case "$arg" in
    --gateway=*) gateway="${arg#--gateway=}" ;;
    *) args+=("$arg") ;;
  esac
done
if [ -z "$gateway" ]; then
  [ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$build" -j2 --target portfwd >/dev/null
  gateway="$build/portfwd"
fi
# Each task holds a listener and its relays' sockets: raise the open-file limit to its hard limit.
ulimit -n "$(ulimit -Hn)"
exec python3 "$here/tools/metrics_scrape.py" --gateway "$gateway" "${args[@]}"
