#!/usr/bin/env python3
"""Rate-limit accuracy: uploads through a forwarder into a sink that times every byte.

Opens STREAMS connections to --port, sends as fast as they are taken for --seconds, and counts
what reaches the sink on --sink-port (the forwarder's target). Prints one JSON line: the rate
at the sink from the end of the first second to the end of the run (the first second is the
limiter's initial bucket), and the totals."""

import argparse
import json
import socket
import sys
import threading
import time

HOST = "127.0.0.1"
CHUNK = 64 * 1024
SAMPLE = 0.05


class Sink:
    def __init__(self, port):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((HOST, port))
        self.listener.listen(64)
        self.received = 0
        self.lock = threading.Lock()
        self.conns = []
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.conns.append(conn)
            threading.Thread(target=self.drain, args=(conn,), daemon=True).start()

    def drain(self, conn):
        while True:
            try:
                data = conn.recv(1 << 20)
            except OSError:
                return
            if not data:
                return
            with self.lock:
                self.received += len(data)

    def count(self):
        with self.lock:
            return self.received

    def close(self):
        self.listener.close()
        for c in self.conns:
            c.close()


def send(port, stop, errors):
    payload = b"x" * CHUNK
    try:
        with socket.create_connection((HOST, port), timeout=5) as s:
            s.settimeout(1)
            while not stop.is_set():
                try:
                    s.sendall(payload)
                except socket.timeout:
                    continue
    except OSError as e:
        errors.append(str(e))


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--port", type=int, required=True, help="the forwarder's listen port")
    ap.add_argument("--sink-port", type=int, required=True, help="the forwarder's target port")
    ap.add_argument("--streams", type=int, default=1)
    ap.add_argument("--seconds", type=float, default=10)
    args = ap.parse_args()
    if args.seconds <= 1:
        ap.error("--seconds must be above 1: the first second is left out")

    sink = Sink(args.sink_port)
    stop, errors = threading.Event(), []
    began = time.monotonic()
    senders = [threading.Thread(target=send, args=(args.port, stop, errors), daemon=True)
               for _ in range(args.streams)]
    for t in senders:
        t.start()
    samples = []
    while True:
        now = time.monotonic() - began
        samples.append((now, sink.count()))
        if now >= args.seconds:
            break
        time.sleep(SAMPLE)
    stop.set()
    for t in senders:
        t.join(timeout=5)
    sink.close()
    after_first = next(s for s in samples if s[0] >= 1.0)
    last = samples[-1]
    rate = (last[1] - after_first[1]) / (last[0] - after_first[0])
    # The longest time the sink saw nothing, after the first second.
    stall, since = 0.0, after_first
    for at, count in samples:
        if at < 1.0:
            continue
        if count != since[1]:
            since = (at, count)
        stall = max(stall, at - since[0])
    print(json.dumps({"rate": rate, "first_second": after_first[1], "total": last[1], "seconds": last[0],
                      "longest_stall": stall, "errors": errors[:3]}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
