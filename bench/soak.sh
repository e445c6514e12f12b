#!/usr/bin/env bash
# Soak run: the gateway under a long mixed TCP and UDP load on loopback, every byte checked,
# memory, descriptors and open relays watched until the end.
# Usage: bench/soak.sh [--minutes M] [--relays N] [--seed S] [--no-build | --gateway=PATH] [--jobs=N] ...
# Everything after the options below is passed to bench/tools/soak.py (see --help there).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build="$root/build-bench"
build_gateway=1
build_only=0
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}"
gateway="$build/portfwd"
args=()
for arg in "$@"; do
  case "$arg" in
    --no-build) build_gateway=0 ;;
    --build-only) build_only=1 ;;
    --jobs=*) jobs="${arg#--jobs=}" ;;
    --gateway=*) build_gateway=0; gateway="${arg#--gateway=}" ;;
    *) args+=("$arg") ;;
  esac
done
case "$jobs" in
  ''|*[!0-9]*|0) echo "--jobs wants a positive number, not '$jobs'" >&2; exit 2 ;;
esac

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# The driver needs only Python's standard library; the build needs the compiler and the libraries.
missing=()
command -v python3 >/dev/null 2>&1 || missing+=(python3)
if [ "$build_gateway" -eq 1 ]; then
  command -v cmake >/dev/null 2>&1 || missing+=(cmake)
  command -v g++ >/dev/null 2>&1 || missing+=(g++)
  [ -d /usr/include/boost/asio ] || missing+=(libboost-dev)
  [ -f /usr/include/nlohmann/json.hpp ] || missing+=(nlohmann-json3-dev)
  [ -d /usr/include/fmt ] || missing+=(libfmt-dev)
  [ -f /usr/include/openssl/ssl.h ] || missing+=(libssl-dev)
  [ -d /usr/include/x86_64-linux-gnu/curl ] || [ -d /usr/include/curl ] || missing+=(libcurl4-openssl-dev)
  [ -f /usr/include/liburing.h ] || missing+=(liburing-dev)
fi
if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing ${missing[*]}" >&2
  as_root apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if [ "$build_gateway" -eq 1 ]; then
  log="$(mktemp)"
  if ! { [ -f "$build/CMakeCache.txt" ] ||
         cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF; } >"$log" 2>&1 ||
     ! cmake --build "$build" -j"$jobs" --target portfwd >>"$log" 2>&1; then
    tail -n 40 "$log" >&2
    rm -f "$log"
    echo "building the gateway failed" >&2
    exit 1
  fi
  rm -f "$log"
fi
[ "$build_only" -eq 1 ] && exit 0

# About 1,000 relays hold 2,000 descriptors in the gateway and as many in the driver.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt 8192 ]; then
  echo "warning: open-file limit $(ulimit -n) may be too low for the relays asked for" >&2
fi

python=python3
# Keep compiled caches out of the source tree.
export PYTHONDONTWRITEBYTECODE=1
[ -x /usr/bin/python3 ] && python=/usr/bin/python3
"$python" "$here/tools/soak.py" --gateway "$gateway" "${args[@]}" &
pid=$!
# The driver stops everything it started; pass it the signal and wait for it to finish that.
trap 'kill -TERM "$pid" 2>/dev/null || true' INT TERM HUP
status=0
wait "$pid" || status=$?
# A trapped signal interrupts the first wait; the second one waits for the clean-up.
if kill -0 "$pid" 2>/dev/null; then wait "$pid" || status=$?; fi
exit "$status"
