"""Opening many loopback TCP connections at once without overrunning listen backlogs."""

import errno
import selectors
import socket
import time

HOST = "127.0.0.1"


def parse_ports(text):
    """'20050' or '21000-21999' or '1,2,3'."""
    ports = []
    for part in text.split(","):
        if "-" in part:
            low, high = part.split("-", 1)
            ports.extend(range(int(low), int(high) + 1))
        else:
            ports.append(int(part))
    return ports


def open_many(ports, count, deadline, batch=200):
    """Opens count connections spread over ports in turn, one batch at a time.
    Returns (connected sockets, number that failed or were never tried)."""
    sel = selectors.DefaultSelector()
    opened, failed, tried = [], 0, 0
    while tried < count and time.monotonic() < deadline:
        pending = set()
        for _ in range(min(batch, count - tried)):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            rc = s.connect_ex((HOST, ports[tried % len(ports)]))
            tried += 1
            if rc in (0, errno.EINPROGRESS):
                sel.register(s, selectors.EVENT_WRITE)
                pending.add(s)
            else:
                s.close()
                failed += 1
        while pending and time.monotonic() < deadline:
            for key, _ in sel.select(timeout=min(0.5, max(0.0, deadline - time.monotonic()))):
                s = key.fileobj
                sel.unregister(s)
                pending.discard(s)
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                    s.close()
                    failed += 1
                else:
                    opened.append(s)
        for s in pending:
            sel.unregister(s)
            s.close()
            failed += 1
    sel.close()
    return opened, failed + (count - tried)


def close_all(sockets):
    for s in sockets:
        try:
            s.close()
        except OSError:
            pass
