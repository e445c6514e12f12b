#!/usr/bin/env python3
"""Times GET /metrics of the real gateway with many running tasks, scraped with an API token.

Writes tasks.json with --tasks tasks (names that need the text format's escapes), starts the
binary, starts every task through the panel, sends one small echo through each so that every
family has figures, then times --scrapes scrapes on one kept-alive connection, as Prometheus
makes them, and prints the median, the 90th percentile and the slowest.
"""

import argparse
import http.client
import json
import os
import shutil
import socket
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from panel_client import PanelClient  # noqa: E402
from procs import Procs  # noqa: E402

HOST = "127.0.0.1"
PASSWORD = "metrics-bench-pass"
AIM_MS = 50.0


def free_ports(n):
    """n distinct ports the kernel hands out for port 0, all held until every one is known."""
    held = []
    try:
        for _ in range(n):
            s = socket.socket()
            s.bind((HOST, 0))
            held.append(s)
        return [s.getsockname()[1] for s in held]
    finally:
        for s in held:
            s.close()


def serve_echo(listener):
    def echo(conn):
        with conn:
            while data := conn.recv(65536):
                conn.sendall(data)

    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=echo, args=(conn,), daemon=True).start()


def wait_listening(port, proc, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            socket.create_connection((HOST, port), timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def echo_once(port):
    with socket.create_connection((HOST, port), timeout=5) as s:
        s.sendall(b"x" * 64)
        s.shutdown(socket.SHUT_WR)
        got = b""
        while chunk := s.recv(4096):
            got += chunk
        return len(got) == 64


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--gateway", required=True, help="the portfwd binary")
    parser.add_argument("--tasks", type=int, default=1000)
    parser.add_argument("--scrapes", type=int, default=50)
    parser.add_argument("--keep", action="store_true", help="keep the work directory")
    args = parser.parse_args()

    workdir = tempfile.mkdtemp(prefix="metrics-scrape-")
    procs = Procs()
    listener = socket.socket()
    listener.bind((HOST, 0))
    listener.listen(1024)
    threading.Thread(target=serve_echo, args=(listener,), daemon=True).start()
    target = listener.getsockname()[1]
    try:
        ports = free_ports(args.tasks + 1)
        panel_port, task_ports = ports[0], ports[1:]
        ids = [f"task_{i + 1}" for i in range(args.tasks)]
        config = {
            "tasks": [{"id": ids[i], "name": f'任务 "{i + 1}" \\ web', "listenPort": str(task_ports[i]),
                       "targetAddr": f"{HOST}:{target}"} for i in range(args.tasks)],
            "webPort": str(panel_port),
        }
        with open(os.path.join(workdir, "tasks.json"), "w") as f:
            json.dump(config, f)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": workdir, "ENABLE_HEALTH_CHECK": "false",
               "PORT_FWD_SSE_ENABLED": "false", "PORT_FWD_SHUTDOWN_TIMEOUT": "2s"}
        gateway = procs.start([os.path.abspath(args.gateway)], cwd=workdir, env=env, stdout=os.path.join(workdir, "console.log"),
                              stderr=os.path.join(workdir, "stderr.log"))
        if not wait_listening(panel_port, gateway, 15):
            raise RuntimeError(f"the panel did not listen on {panel_port} (see {workdir})")
        panel = PanelClient(panel_port, timeout=30)
        ok, message = panel.login(PASSWORD)
        if not ok:
            raise RuntimeError(f"login refused: {message}")
        began = time.monotonic()
        refused = [i for i in ids if not panel.start_task(i)[0]]
        print(f"{args.tasks - len(refused)} of {args.tasks} tasks started in {time.monotonic() - began:.1f} s")
        echoed = sum(echo_once(p) for p in task_ports)
        print(f"{echoed} of {args.tasks} tasks relayed a 64-byte echo")
        made, _ = panel._call("/api/tokens/create", {"name": "metrics-bench"})
        token = made.get("data", {}).get("token")
        if not token:
            raise RuntimeError(f"no API token: {made}")
        panel.close()

        conn = http.client.HTTPConnection(HOST, panel_port, timeout=30)
        headers = {"Authorization": f"Bearer {token}"}
        times, size, series = [], 0, 0
        for _ in range(args.scrapes + 1):
            start = time.perf_counter()
            conn.request("GET", "/metrics", headers=headers)
            resp = conn.getresponse()
            body = resp.read()
            took = (time.perf_counter() - start) * 1000
            if resp.status != 200 or not body.startswith(b"# HELP"):
                raise RuntimeError(f"scrape answered {resp.status}: {body[:120]!r}")
            times.append(took)
            size = len(body)
            series = sum(1 for line in body.split(b"\n") if line and not line.startswith(b"#"))
        conn.close()
        # The first scrape warms the connection and the allocator; it is left out.
        times = sorted(times[1:])
        median = statistics.median(times)
        p90 = times[min(len(times) - 1, int(len(times) * 0.9))]
        print(f"scrape of {args.tasks} tasks: {size / 1024:.0f} KiB, {series} series")
        verdict = "met" if median < AIM_MS else "NOT met"
        print(f"metrics scrape, {args.tasks} tasks, {args.scrapes} scrapes: median {median:.1f} ms, "
              f"p90 {p90:.1f} ms, slowest {times[-1]:.1f} ms (aim: under {AIM_MS:.0f} ms, {verdict})")
        return 0 if median < AIM_MS else 1
    finally:
        listener.close()
        for proc in list(procs.running):
            procs.stop(proc)
        if args.keep:
            print(f"work directory kept: {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
