#!/usr/bin/env bash
# Builds the bare io_uring relay and runs keepalive_ceiling.py beside the gateway and the peers.
# Usage: bench/experiments/uring_ceiling.sh [--rounds N] [--seconds S]
# Needs what bench/run.sh installs and builds (run that once first) and liburing-dev.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$(dirname "$here")")"
out="$root/build-bench/experiments"

if [ ! -f /usr/include/liburing.h ]; then
  if [ "$(id -u)" -eq 0 ]; then apt-get install -y -q liburing-dev; else sudo apt-get install -y -q liburing-dev; fi
fi
[ -x "$root/build-bench/portfwd" ] || { echo "build the gateway first: bench/run.sh --only tcp --quick" >&2; exit 1; }
mkdir -p "$out"
g++ -O2 -std=c++20 -Wall -Wextra -o "$out/uring_relay" "$here/uring_relay.cpp" -luring -pthread
ulimit -n "$(ulimit -Hn)"
exec python3 "$here/keepalive_ceiling.py" --relay "$out/uring_relay" --gateway "$root/build-bench/portfwd" "$@"
