#!/usr/bin/env python3
"""Resident memory per idle relayed connection.

Runs a target that accepts and never speaks, opens --count connections through the
forwarder on --port, waits until the target holds all of them, and prints one JSON
line with the forwarder's resident memory before and after, and the cost per relay."""

import argparse
import json
import socket
import sys
import threading
import time

from conns import HOST, close_all, open_many
from procs import rss_kb


class SilentTarget:
    def __init__(self, port):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((HOST, port))
        self.listener.listen(4096)
        self.listener.settimeout(0.2)
        self.held = []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                if self.stopping.is_set():
                    return
                time.sleep(0.05)
                continue
            self.held.append(conn)

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=2)
        self.listener.close()
        close_all(self.held)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--port", type=int, required=True, help="forwarder port")
    ap.add_argument("--target-port", type=int, required=True, help="port for the silent target")
    ap.add_argument("--count", type=int, default=4000)
    ap.add_argument("--pid", type=int, required=True, help="forwarder process (its children count too)")
    ap.add_argument("--timeout", type=float, default=60.0)
    ap.add_argument("--settle", type=float, default=1.0)
    args = ap.parse_args()

    target = SilentTarget(args.target_port)
    clients = []
    try:
        time.sleep(args.settle)
        before = rss_kb(args.pid)
        deadline = time.monotonic() + args.timeout
        clients, failed = open_many([args.port], args.count, deadline)
        while len(target.held) < len(clients) and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(args.settle)
        after = rss_kb(args.pid)
        relays = min(len(clients), len(target.held))
        result = {
            "count": args.count,
            "connected": len(clients),
            "failed": failed,
            "relayed": len(target.held),
            "rss_before_kb": before,
            "rss_after_kb": after,
            "bytes_per_relay": (after - before) * 1024 / relays if relays else None,
        }
        print(json.dumps(result))
        return 0 if relays == args.count else 1
    finally:
        close_all(clients)
        target.stop()


if __name__ == "__main__":
    sys.exit(main())
