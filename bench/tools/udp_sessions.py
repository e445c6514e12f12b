#!/usr/bin/env python3
"""New UDP sessions per second: many client sockets, each from a port of its own, send one datagram
and wait for its echo, a window of them at a time; every socket is a new session to a forwarder.

  udp_sessions.py serve --port P                      UDP echo on 127.0.0.1:P until killed
  udp_sessions.py run --port P [--count N] [--window W] [--source 127.0.1.1]   prints one JSON line
"""

import argparse
import json
import os
import select
import socket
import sys
import time

HOST = "127.0.0.1"
PAYLOAD = 64


def serve(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    sock.bind((HOST, port))
    while True:
        data, peer = sock.recvfrom(65536)
        try:
            sock.sendto(data, peer)
        except OSError:
            pass


def run(port, count, window, timeout, source):
    """Opens `count` sessions from `source`, at most `window` awaiting their echo at once; each
    gives up after `timeout` seconds. The rate counts answered sessions over the whole run. Every
    socket stays open to the end, so no port serves twice (a port used again would find the
    session of the one before)."""
    poller = select.epoll()
    open_socks = {}
    done = []
    answered = failed = started = 0
    began = time.monotonic()
    # The whole run is bounded, whatever the forwarder does.
    stop_at = began + max(30.0, count / 500.0)

    def start_one():
        nonlocal started, failed
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((source, 0))
        sock.setblocking(False)
        token = started.to_bytes(8, "big") * (PAYLOAD // 8)
        started += 1
        try:
            sock.sendto(token, (HOST, port))
        except OSError:
            failed += 1
            sock.close()
            return
        poller.register(sock.fileno(), select.EPOLLIN)
        open_socks[sock.fileno()] = (sock, token, time.monotonic() + timeout)

    def finish(fd, ok):
        nonlocal answered, failed
        sock, _, _ = open_socks.pop(fd)
        poller.unregister(fd)
        done.append(sock)
        if ok:
            answered += 1
        else:
            failed += 1

    while (started < count or open_socks) and time.monotonic() < stop_at:
        while started < count and len(open_socks) < window:
            start_one()
        for fd, _ in poller.poll(0.05):
            sock, token, _ = open_socks[fd]
            try:
                data = sock.recv(65536)
            except OSError:
                finish(fd, False)
                continue
            finish(fd, data == token)
        now = time.monotonic()
        for fd in [fd for fd, (_, _, due) in open_socks.items() if due < now]:
            finish(fd, False)
    elapsed = time.monotonic() - began
    for fd in list(open_socks):
        finish(fd, False)
    for sock in done:
        sock.close()
    return {"answered": answered, "failed": failed + (count - started), "seconds": elapsed,
            "rate": answered / elapsed if elapsed > 0 else 0.0}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="mode", required=True)
    s = sub.add_parser("serve")
    s.add_argument("--port", type=int, required=True)
    r = sub.add_parser("run")
    r.add_argument("--port", type=int, required=True)
    r.add_argument("--count", type=int, default=3000)
    r.add_argument("--window", type=int, default=64)
    r.add_argument("--timeout", type=float, default=1.0)
    r.add_argument("--source", default=HOST, help="the clients' address (127.0.0.0/8), one per round")
    args = ap.parse_args()
    if args.mode == "serve":
        serve(args.port)
        return 0
    print(json.dumps(run(args.port, args.count, args.window, args.timeout, args.source)))
    return 0


if __name__ == "__main__":
    os.environ.setdefault("PYTHONDONTWRITEBYTECODE", "1")
    sys.exit(main())
