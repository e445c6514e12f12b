#!/usr/bin/env bash
# Data-path benchmark: the gateway beside HAProxy, nginx stream and socat, on loopback.
# Usage: bench/run.sh [--quick] [--duration S] [--rounds N] [--keep] [--only tcp,udp,limit,memory,scale,controls] [--no-build] ...
# Everything after the options below is passed to bench/tools/bench.py (see --help there).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build="$root/build-bench"
build_gateway=1
args=()
for arg in "$@"; do
  case "$arg" in
    --no-build) build_gateway=0 ;;
    --gateway=*) build_gateway=0; args+=("--gateway" "${arg#--gateway=}") ;;
    *) args+=("$arg") ;;
  esac
done

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for tool in haproxy nginx socat iperf3 wrk; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
[ -f /usr/lib/nginx/modules/ngx_stream_module.so ] || missing+=(libnginx-mod-stream)
if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing ${missing[*]}" >&2
  as_root apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    haproxy nginx libnginx-mod-stream socat iperf3 wrk
fi

if [ "$build_gateway" -eq 1 ]; then
  log="$(mktemp)"
  if ! { [ -f "$build/CMakeCache.txt" ] ||
         cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF; } >"$log" 2>&1 ||
     ! cmake --build "$build" -j2 --target portfwd >>"$log" 2>&1; then
    tail -n 40 "$log" >&2
    rm -f "$log"
    echo "building the gateway failed" >&2
    exit 1
  fi
  rm -f "$log"
fi

# 8,000 relays hold 16,000 descriptors in the forwarder.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt 17000 ]; then
  echo "warning: open-file limit $(ulimit -n) is below what 8,000 relays need" >&2
fi

python=python3
# Keep compiled caches out of the source tree.
export PYTHONDONTWRITEBYTECODE=1
[ -x /usr/bin/python3 ] && python=/usr/bin/python3
"$python" "$here/tools/bench.py" "${args[@]}" &
pid=$!
# The driver stops everything it started; pass it the signal and wait for it to finish that.
trap 'kill -TERM "$pid" 2>/dev/null || true' INT TERM HUP
status=0
wait "$pid" || status=$?
# A trapped signal interrupts the first wait; the second one waits for the clean-up.
if kill -0 "$pid" 2>/dev/null; then wait "$pid" || status=$?; fi
exit "$status"
