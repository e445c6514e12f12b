#!/usr/bin/env bash
# New connections per second (wrk, "Connection: close") through a round-robin task and a
# source-hash task of one gateway, both over the same two targets (one nginx on two ports), in
# alternating rounds of 2 s with a pause between runs for the closed connections to clear.
# Usage: bench/experiments/balance_check.sh GATEWAY_BINARY [ROUNDS]
# The gateway runs on the cores of GATEWAY_CPUS (default 2-5), nginx and wrk on LOAD_CPUS (6-13).
# Needs nginx and wrk (bench/run.sh installs them). Fixed ports 31801-31812 and 31890 on 127.0.0.1.
set -euo pipefail
gateway="$(readlink -f "$1")"
rounds="${2:-6}"
gateway_cpus="${GATEWAY_CPUS:-2-5}"
load_cpus="${LOAD_CPUS:-6-13}"
work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
cat > "$work/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 4096; }
http {
  access_log off;
  server { listen 127.0.0.1:31801; listen 127.0.0.1:31802; location / { return 200 "ok\n"; } }
}
CONF
targets='"targetAddr":"127.0.0.1:31801","targetAddrs":["127.0.0.1:31801","127.0.0.1:31802"]'
cat > "$work/tasks.json" <<JSON
{"tasks":[{"id":"rr","name":"rr","listenPort":"31811",$targets},
 {"id":"sh","name":"sh","listenPort":"31812",$targets,"balance":"sourcehash"}],"webPort":"31890"}
JSON
taskset -c "$load_cpus" nginx -c "$work/nginx.conf" &
(cd "$work" && HOME="$work" ENABLE_HEALTH_CHECK=false PORT_FWD_SSE_ENABLED=false taskset -c "$gateway_cpus" "$gateway" >"$work/console.log" 2>&1) &
# The tasks of tasks.json start as the gateway loads it.
sleep 2
for round in $(seq 1 "$rounds"); do
  for port in 31811 31812; do
    rate=$(taskset -c "$load_cpus" wrk -t4 -c50 -d2s -H "Connection: close" "http://127.0.0.1:$port/" | awk '/Requests\/sec/ {print $2}')
    echo "round $round $([ $port = 31811 ] && echo roundrobin || echo sourcehash) $rate"
    sleep 8
  done
done
