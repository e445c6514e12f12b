#!/usr/bin/env python3
"""Many concurrent relays, each checked byte for byte.

  echo_relays.py serve --port P
      an echo target that runs until it is terminated
  echo_relays.py check --ports 20054 | 21000-21999 --count N --bytes B [--pid PID]
      opens N connections (spread over the ports), keeps them all open, sends each B
      random bytes, checks they come back unchanged, and prints one JSON line with the
      counts and the forwarder's resident memory before and with all relays open."""

import argparse
import json
import os
import selectors
import signal
import socket
import sys
import time

from conns import HOST, close_all, open_many, parse_ports
from procs import rss_kb


def serve(port):
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((HOST, port))
    listener.listen(4096)
    listener.setblocking(False)
    sel = selectors.DefaultSelector()
    sel.register(listener, selectors.EVENT_READ, None)
    pending = {}
    while not stop:
        for key, events in sel.select(timeout=0.5):
            s = key.fileobj
            if s is listener:
                for _ in range(256):
                    try:
                        conn, _ = listener.accept()
                    except (BlockingIOError, InterruptedError):
                        break
                    except OSError:
                        time.sleep(0.01)
                        break
                    conn.setblocking(False)
                    pending[conn] = b""
                    sel.register(conn, selectors.EVENT_READ, None)
                continue
            if events & selectors.EVENT_READ:
                try:
                    data = s.recv(65536)
                except (BlockingIOError, InterruptedError):
                    data = None
                except OSError:
                    data = b""
                if data == b"":
                    sel.unregister(s)
                    pending.pop(s, None)
                    s.close()
                    continue
                if data:
                    pending[s] += data
            if pending.get(s):
                try:
                    sent = s.send(pending[s])
                    pending[s] = pending[s][sent:]
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    sel.unregister(s)
                    pending.pop(s, None)
                    s.close()
                    continue
            wanted = selectors.EVENT_READ | (selectors.EVENT_WRITE if pending[s] else 0)
            if key.events != wanted:
                sel.modify(s, wanted)
    return 0


class Relay:
    __slots__ = ("sock", "payload", "sent", "received")

    def __init__(self, sock, size):
        self.sock = sock
        self.payload = os.urandom(size)
        self.sent = 0
        self.received = bytearray()


def exchange(relays, deadline):
    """Sends every relay its payload and reads it back. Returns (exact, mismatched, broken, unfinished)."""
    sel = selectors.DefaultSelector()
    for r in relays:
        sel.register(r.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, r)
    exact = mismatched = broken = 0
    live = len(relays)
    while live and time.monotonic() < deadline:
        for key, events in sel.select(timeout=min(0.5, max(0.0, deadline - time.monotonic()))):
            r = key.data
            done = False
            try:
                if events & selectors.EVENT_WRITE and r.sent < len(r.payload):
                    r.sent += r.sock.send(r.payload[r.sent:])
                    if r.sent == len(r.payload):
                        sel.modify(r.sock, selectors.EVENT_READ, r)
                if events & selectors.EVENT_READ:
                    data = r.sock.recv(65536)
                    if not data:
                        broken += 1
                        done = True
                    else:
                        r.received += data
                        if len(r.received) >= len(r.payload):
                            if bytes(r.received) == r.payload:
                                exact += 1
                            else:
                                mismatched += 1
                            done = True
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                broken += 1
                done = True
            if done:
                sel.unregister(r.sock)
                live -= 1
    sel.close()
    return exact, mismatched, broken, live


def check(args):
    ports = parse_ports(args.ports)
    before = rss_kb(args.pid) if args.pid else None
    started = time.monotonic()
    deadline = started + args.timeout
    socks, failed = open_many(ports, args.count, deadline)
    opened_at = time.monotonic()
    relays = [Relay(s, args.bytes) for s in socks]
    try:
        exact, mismatched, broken, unfinished = exchange(relays, deadline)
        exchanged_at = time.monotonic()
        # Memory while every relay is still open.
        after = rss_kb(args.pid) if args.pid else None
        result = {
            "count": args.count,
            "connected": len(socks),
            "connect_failed": failed,
            "exact": exact,
            "mismatched": mismatched,
            "broken": broken,
            "unfinished": unfinished,
            "open_seconds": round(opened_at - started, 3),
            "exchange_seconds": round(exchanged_at - opened_at, 3),
            "rss_before_kb": before,
            "rss_after_kb": after,
        }
        print(json.dumps(result))
        return 0 if exact == args.count else 1
    finally:
        close_all(socks)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="mode", required=True)
    s = sub.add_parser("serve")
    s.add_argument("--port", type=int, required=True)
    c = sub.add_parser("check")
    c.add_argument("--ports", required=True)
    c.add_argument("--count", type=int, required=True)
    c.add_argument("--bytes", type=int, default=2048)
    c.add_argument("--pid", type=int, default=0)
    c.add_argument("--timeout", type=float, default=60.0)
    args = ap.parse_args()
    return serve(args.port) if args.mode == "serve" else check(args)


if __name__ == "__main__":
    sys.exit(main())
