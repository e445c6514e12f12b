#!/usr/bin/env python3
"""Soak run of the gateway on loopback: a long mixed TCP and UDP load, every byte checked.

  soak.py --gateway PATH [--minutes M] [--relays N] [--udp-sessions U] [--seed S] ...
      starts the gateway in a temporary directory, adds and starts its tasks through the panel,
      keeps about N TCP relays and U UDP sessions busy for M minutes, watches the gateway's
      memory, descriptors and connection figures, and prints the figures and a verdict
      (exit 1 on FAIL, 2 when the run could not be set up).
  soak.py serve --ports A,B --seed S --max-bytes B --summary FILE
      the targets: TCP and UDP on each port of 127.0.0.1, until terminated.

Normally started through bench/soak.sh, which builds the gateway and raises the open-file limit.

A TCP client sends a 28-byte header (magic, mode, id, offset, length) and then:
  echo mode "E": its payload, which the target sends back until the client's end of stream;
  generate mode "G": nothing; the target sends `length` bytes and closes.
Payloads are slices of one pseudo-random pool made from the seed, so the driver and the target
process agree on every byte without sending it twice, and a slice from another relay does not
match the expected one.

Hostile relays go through a task of their own to a target inside the driver, which learns the relay
from the same header (modes "N", "F", "S") by peeking at it, and then does what that relay asks of
it: never read, flood and reset, or read the request and stay silent (see Soak.hostile_relay)."""

import argparse
import asyncio
import collections
import errno
import json
import math
import os
import random
import shutil
import signal
import socket
import struct
import sys
import tempfile
import time

from panel_client import PanelClient
from procs import Procs, listening_ports, rss_kb, wait_listening

HOST = "127.0.0.1"
MiB = 1 << 20
PANEL_PASSWORD = "soak-panel-pass"
TCP_HEADER = struct.Struct("!4sc3xIQQ")
TCP_MAGIC = b"SOAK"
UDP_HEADER = struct.Struct("!4sIIQ")
UDP_MAGIC = b"SOKU"
# Offsets into the pool are drawn from this window; the pool is the window plus the largest payload.
WINDOW = 8 * MiB
# Largest UDP payload after the header: well inside the gateway's 2 KiB datagram buffer.
UDP_MAX_BODY = 1400 - UDP_HEADER.size
# Receive and send buffer of the target's sockets.
TARGET_BUFFER = 128 * 1024
# A client with a paced lifetime waits at most this long between two pieces.
MAX_GAP = 5.0
# Hostile relays, by what the side that stays does while the other leaves; see hostile_relay.
HOSTILE_KINDS = ("deaf", "flood", "silent")
HOSTILE_MODES = {"deaf": b"N", "flood": b"F", "silent": b"S"}
HOSTILE_NAMES = {"deaf": "target not reading", "flood": "target flooding", "silent": "target silent"}
# A sender counts its way as full once it could not write for this long; a fill stops at the bounds below.
FULL_AFTER = 0.5
FILL_SECONDS = 10.0
FILL_MAX_BYTES = 64 * MiB
# How often a hostile relay's socket in the gateway is looked up while its drop is awaited.
DROP_POLL = 0.05
TCP_LISTEN = 10


def say(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", file=sys.stderr, flush=True)


def make_pool(seed, max_bytes):
    return random.Random(f"soak-pool/{seed}").randbytes(WINDOW + max_bytes)


def log_uniform(rng, low, high):
    return math.exp(rng.uniform(math.log(low), math.log(high)))


def mib(kb):
    return "-" if kb is None else f"{kb / 1024:.1f}"


# ---------------------------------------------------------------- targets (separate process)

class TargetStats:
    def __init__(self):
        self.counts = collections.Counter()
        self.live = set()

    def snapshot(self):
        counts = dict(self.counts)
        counts["open"] = len(self.live)
        counts["blocked_writing"] = sum(1 for c in self.live if c.paused)
        return counts


class TargetTCP(asyncio.Protocol):
    """Echo or generate, per the client's header. An echo stops reading while its own writes are
    blocked, as a simple blocking echo server would: the gateway then sees a target that does not
    read because it cannot write. Like a real server, it closes a connection that has been waiting
    for input for the idle time, but never one that is blocked writing."""

    def __init__(self, pool, stats):
        self.pool, self.stats = pool, stats
        self.transport = None
        self.head = b""
        self.mode = None
        self.paused = False
        self.offset = self.length = self.sent = 0
        self.last_input = time.monotonic()

    def connection_made(self, transport):
        self.transport = transport
        self.stats.counts["connections"] += 1
        self.stats.live.add(self)

    def data_received(self, data):
        self.last_input = time.monotonic()
        if self.mode is None:
            self.head += data
            if len(self.head) < TCP_HEADER.size:
                return
            magic, mode, _, offset, length = TCP_HEADER.unpack_from(self.head)
            data = self.head[TCP_HEADER.size:]
            self.head = b""
            if magic != TCP_MAGIC or mode not in (b"E", b"G") or (mode == b"G" and offset + length > len(self.pool)):
                self.stats.counts["bad_header"] += 1
                self.transport.abort()
                return
            self.mode, self.offset, self.length = mode, offset, length
            self.stats.counts["echo" if mode == b"E" else "generate"] += 1
            if mode == b"G":
                self.fill()
        if self.mode == b"E" and data:
            self.stats.counts["bytes_out"] += len(data)
            self.transport.write(data)

    def fill(self):
        while not self.paused and self.sent < self.length and not self.transport.is_closing():
            n = min(256 * 1024, self.length - self.sent)
            start = self.offset + self.sent
            self.transport.write(self.pool[start:start + n])
            self.sent += n
            self.stats.counts["bytes_out"] += n
        if self.sent >= self.length and not self.transport.is_closing():
            self.transport.close()

    def idle_for(self, now):
        """Seconds spent waiting for input with nothing left to send, or None while it has work."""
        if self.transport.is_closing() or self.paused or self.transport.get_write_buffer_size():
            return None
        if self.mode == b"G" and self.sent < self.length:
            return None
        return now - self.last_input

    def pause_writing(self):
        self.paused = True
        if self.mode == b"E":
            self.transport.pause_reading()

    def resume_writing(self):
        self.paused = False
        if self.transport.is_closing():
            return
        if self.mode == b"E":
            self.last_input = time.monotonic()
            self.transport.resume_reading()
        elif self.mode == b"G":
            self.fill()

    def eof_received(self):
        if self.mode is None:
            # A connection that closes before its header: the gateway's health probe.
            self.stats.counts["no_header"] += 1
        # An echo closes (after flushing) at the client's end of stream; a generator finishes first.
        return self.mode == b"G"

    def connection_lost(self, exc):
        self.stats.live.discard(self)
        if exc is not None:
            self.stats.counts["lost_with_error"] += 1


class TargetUDP(asyncio.DatagramProtocol):
    def __init__(self, stats):
        self.stats = stats
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        self.stats.counts["datagrams"] += 1
        self.transport.sendto(data, addr)


def close_idle(stats, idle):
    now = time.monotonic()
    for conn in list(stats.live):
        waited = conn.idle_for(now)
        if waited is not None and waited >= idle:
            stats.counts["idle_closed"] += 1
            conn.transport.close()


async def serve(args):
    pool = memoryview(make_pool(args.seed, args.max_bytes))
    stats = TargetStats()
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        loop.add_signal_handler(sig, stop.set)

    def sweep():
        # Asked for once the clients have gone: close every idle connection now, and say what is left.
        close_idle(stats, 0.0)
        with open(args.summary + ".sweep", "w") as f:
            json.dump(stats.snapshot(), f)

    loop.add_signal_handler(signal.SIGUSR1, sweep)
    servers, transports = [], []
    for port in (int(p) for p in args.ports.split(",")):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        # Fixed, modest buffers, inherited by every accepted socket: a server's usual size, and an echo
        # that cannot write stops reading sooner.
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, TARGET_BUFFER)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, TARGET_BUFFER)
        listener.bind((HOST, port))
        servers.append(await loop.create_server(lambda: TargetTCP(pool, stats), sock=listener, backlog=4096))
        transport, _ = await loop.create_datagram_endpoint(lambda: TargetUDP(stats), local_addr=(HOST, port))
        transports.append(transport)
    while not stop.is_set():
        try:
            await asyncio.wait_for(stop.wait(), 1.0)
        except TimeoutError:
            close_idle(stats, args.idle)
    with open(args.summary, "w") as f:
        json.dump(stats.snapshot(), f)
    for s in servers:
        s.close()
    for t in transports:
        t.close()
    return 0


# ---------------------------------------------------------------- the driver

class Panel(PanelClient):
    """The panel calls the soak needs beyond start and stop."""

    def add_task(self, name, port, target):
        envelope, _ = self._call("/api/task/add", {"name": name, "listenPort": str(port), "targetAddr": target})
        if not envelope.get("success"):
            raise RuntimeError(f"adding task {name} refused: {envelope.get('message')}")
        return str(envelope["data"]["id"])

    def tasks(self):
        envelope, _ = self._call("/api/tasks", {})
        if not envelope.get("success"):
            raise RuntimeError(f"task list refused: {envelope.get('message')}")
        return envelope.get("data") or []

    def stats(self):
        envelope, _ = self._call("/api/stats", {})
        if not envelope.get("success"):
            raise RuntimeError(f"statistics refused: {envelope.get('message')}")
        return envelope.get("data") or {}


def free_ports(count, rng):
    """Ports free for TCP and UDP, below the ephemeral range so that no client socket can take them."""
    taken = listening_ports("tcp") | listening_ports("udp")
    found = []
    for _ in range(2000):
        port = rng.randrange(20000, 32000)
        if port in taken or port in found:
            continue
        try:
            for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
                with socket.socket(socket.AF_INET, kind) as s:
                    s.bind(("0.0.0.0", port))
        except OSError:
            continue
        found.append(port)
        if len(found) == count:
            return found
    raise RuntimeError("no free ports found between 20000 and 32000")


def descriptor_kinds(pid):
    kinds = collections.Counter()
    try:
        names = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return None
    for name in names:
        try:
            link = os.readlink(f"/proc/{pid}/fd/{name}")
        except OSError:
            continue
        kind = link.split(":", 1)[0] if link.startswith(("socket:", "pipe:", "anon_inode:")) else "other"
        kinds[kind] += 1
    kinds["total"] = sum(kinds.values())
    return kinds


def kernel_tcp_mib():
    """Memory the kernel holds for all TCP sockets of the machine (sockstat counts pages)."""
    try:
        with open("/proc/net/sockstat") as f:
            for line in f:
                if line.startswith("TCP:"):
                    fields = line.split()
                    return int(fields[fields.index("mem") + 1]) * os.sysconf("SC_PAGE_SIZE") / MiB
    except (OSError, ValueError, IndexError):
        pass
    return None


def established_to(ports):
    """TCP sockets in ESTABLISHED state whose local port is one of ports (the targets' side)."""
    count = 0
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "01" and int(fields[1].rsplit(":", 1)[1], 16) in ports:
                        count += 1
        except OSError:
            pass
    return count


async def ready(sock, writing, timeout):
    """Waits until sock can be written (or read); False after timeout seconds."""
    loop = asyncio.get_running_loop()
    done = loop.create_future()
    add, remove = (loop.add_writer, loop.remove_writer) if writing else (loop.add_reader, loop.remove_reader)
    add(sock.fileno(), lambda: done.done() or done.set_result(True))
    try:
        async with asyncio.timeout(timeout):
            return await done
    except TimeoutError:
        return False
    finally:
        remove(sock.fileno())


def reset(sock):
    """Closes with SO_LINGER 0, so that the peer gets a reset; returns the time it left."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()
    return asyncio.get_running_loop().time()


class SocketTable:
    """Whether the gateway still holds one of its TCP sockets, found by its address pair. A socket that a
    process still has a descriptor for carries an inode; once closed it has none (the kernel may keep it a
    while to send what is queued) or is gone. The kernel's socket diagnostics look one socket up exactly,
    which costs nothing next to reading all of /proc/net/tcp under a thousand relays; that file is the
    fallback where the lookup is refused."""

    NETLINK_SOCK_DIAG = 4
    SOCK_DIAG_BY_FAMILY = 20
    NLMSG_ERROR = 2

    def __init__(self):
        self.seq = 0
        try:
            self.diag = socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, self.NETLINK_SOCK_DIAG)
            self.diag.settimeout(1.0)
        except (OSError, AttributeError):
            self.diag = None

    def close(self):
        if self.diag is not None:
            self.diag.close()
            self.diag = None

    def held(self, local, remote):
        if self.diag is not None:
            try:
                return self.held_by_diag(local, remote)
            except OSError:
                self.close()
        return self.held_by_proc(local, remote)

    def held_by_diag(self, local, remote):
        self.seq += 1
        sockid = (struct.pack("!HH", local[1], remote[1]) + socket.inet_aton(local[0]) + bytes(12) +
                  socket.inet_aton(remote[0]) + bytes(12) + struct.pack("=III", 0, 0xFFFFFFFF, 0xFFFFFFFF))
        request = struct.pack("=BBBxI", socket.AF_INET, socket.IPPROTO_TCP, 0, 0xFFFFFFFF) + sockid
        # Without NLM_F_DUMP this asks for the one socket with that address pair.
        self.diag.sendto(struct.pack("=IHHII", 16 + len(request), self.SOCK_DIAG_BY_FAMILY, 1, self.seq, 0) + request,
                         (0, 0))
        for _ in range(8):
            data = self.diag.recv(8192)
            _, kind, _, seq, _ = struct.unpack_from("=IHHII", data)
            if seq != self.seq:
                continue
            if kind == self.NLMSG_ERROR:
                error = -struct.unpack_from("=i", data, 16)[0]
                if error == errno.ENOENT:
                    return False
                raise OSError(error, os.strerror(error))
            state = data[16 + 1]
            dport = struct.unpack_from("!H", data, 16 + 6)[0]
            inode = struct.unpack_from("=I", data, 16 + 68)[0]
            # With the connection gone the lookup falls back to a listener on the same local port.
            return state != TCP_LISTEN and dport == remote[1] and inode != 0
        raise OSError(errno.EIO, "no answer to the socket lookup")

    @staticmethod
    def held_by_proc(local, remote):
        try:
            with open("/proc/net/tcp") as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if (int(fields[1].rsplit(":", 1)[1], 16) == local[1] and
                            int(fields[2].rsplit(":", 1)[1], 16) == remote[1] and fields[3] != f"{TCP_LISTEN:02X}"):
                        return fields[9] != "0"
        except OSError:
            pass
        return False


class HostileBackend:
    """The target of the hostile relays, in the driver so that each relay's two ends meet in one place.
    It accepts, learns the relay's id from the header by peeking at it, and hands the socket over to
    the relay that waits for it; what the target then does is up to that relay."""

    def __init__(self, stats):
        self.stats = stats
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, TARGET_BUFFER)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, TARGET_BUFFER)
        self.listener.setblocking(False)
        self.waiting = {}
        self.tasks = set()
        self.accepting = self.port = None

    def listen(self, port):
        self.listener.bind((HOST, port))
        self.listener.listen(1024)
        self.port = port

    def start(self):
        self.accepting = asyncio.ensure_future(self.accept_loop())

    def expect(self, rid):
        self.waiting[rid] = asyncio.get_running_loop().create_future()
        return self.waiting[rid]

    def forget(self, rid):
        found = self.waiting.pop(rid, None)
        if found is not None and found.done() and not found.cancelled():
            found.result().close()

    async def accept_loop(self):
        loop = asyncio.get_running_loop()
        while True:
            conn, _ = await loop.sock_accept(self.listener)
            conn.setblocking(False)
            task = asyncio.ensure_future(self.identify(conn))
            self.tasks.add(task)
            task.add_done_callback(self.tasks.discard)

    async def identify(self, conn):
        # A peek leaves the header in the socket: a target that never reads must not take even that.
        loop = asyncio.get_running_loop()
        until = loop.time() + 10.0
        head = b""
        while len(head) < TCP_HEADER.size and loop.time() < until:
            if not await ready(conn, False, until - loop.time()):
                break
            try:
                peeked = conn.recv(TCP_HEADER.size, socket.MSG_PEEK)
            except BlockingIOError:
                continue
            except OSError:
                break
            if not peeked:
                break
            if len(peeked) == len(head):
                # Part of a header and nothing new: the socket stays readable, so wait rather than spin.
                await asyncio.sleep(0.01)
            head = peeked
        if len(head) == TCP_HEADER.size:
            magic, mode, rid, _, _ = TCP_HEADER.unpack(head)
            waiting = self.waiting.get(rid)
            if magic != TCP_MAGIC or mode not in HOSTILE_MODES.values():
                self.stats.hostile["bad_header"] += 1
            elif waiting is None or waiting.done():
                # Its client gave up before the gateway's connection arrived.
                self.stats.hostile["unclaimed"] += 1
            else:
                waiting.set_result(conn)
                return
        elif head:
            self.stats.hostile["bad_header"] += 1
        conn.close()

    def close(self):
        if self.accepting is not None:
            self.accepting.cancel()
        for task in self.tasks:
            task.cancel()
        for rid in list(self.waiting):
            self.forget(rid)
        self.listener.close()


class Stats:
    def __init__(self):
        self.tcp = collections.Counter()
        self.errors = collections.Counter()
        self.udp = collections.Counter()
        self.hostile = collections.Counter()
        self.slowest_drop = {}
        self.hostile_errors = collections.Counter()
        self.examples = []
        self.hostile_examples = []

    def error(self, kind, detail):
        self.errors[kind] += 1
        if len(self.examples) < 8:
            self.examples.append(f"{kind}: {detail}")


class RelayFailed(Exception):
    def __init__(self, kind, detail):
        super().__init__(detail)
        self.kind = kind


class UdpClient(asyncio.DatagramProtocol):
    def __init__(self, soak, uid):
        self.soak, self.uid = soak, uid
        self.pending = {}
        self.answered = set()

    def datagram_received(self, data, addr):
        self.soak.check_datagram(self, data)

    def error_received(self, exc):
        self.soak.stats.udp["socket_errors"] += 1


class Soak:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(f"soak/{args.seed}")
        self.procs = Procs()
        self.workdir = tempfile.mkdtemp(prefix="pfsoak.")
        self.pool = make_pool(args.seed, args.max_bytes)
        self.view = memoryview(self.pool)
        self.stats = Stats()
        self.samples = []
        self.notes = []
        self.reasons = []
        self.next_id = 0
        self.open_relays = 0
        self.gateway = self.target = self.panel = None
        self.task_ids, self.task_ports, self.target_ports = [], [], []
        self.load_start = self.load_end = None
        self.interrupted = None
        self.figures = {}
        self.console_log = os.path.join(self.workdir, "console.log")
        self.hostile_lanes = round(args.relays * args.hostile_share) if args.hostile_share > 0 else 0
        if args.hostile_share > 0 and args.relays > 0:
            self.hostile_lanes = max(1, self.hostile_lanes)
        self.hostile_task = self.hostile_port = None
        self.backend = HostileBackend(self.stats)
        self.sockets = SocketTable()
        # Every hostile relay of the last minute: when it began and by when the gateway must have dropped it.
        self.hostile_open = collections.deque()

    def note(self, text):
        self.notes.append(text)
        say("note: " + text)

    # ------------------------------------------------------------ set-up

    def setup(self):
        a = self.args
        ports = free_ports(5 + a.tasks, self.rng)
        self.panel_port, self.target_ports, self.task_ports = ports[0], ports[1:3], ports[3:3 + a.tasks]
        self.hostile_port, backend_port = ports[3 + a.tasks:]
        if self.hostile_lanes:
            self.backend.listen(backend_port)
        summary = os.path.join(self.workdir, "targets.json")
        self.target_summary = summary
        log = os.path.join(self.workdir, "targets.log")
        self.target = self.procs.start([sys.executable, os.path.abspath(__file__), "serve", "--ports",
                                        ",".join(map(str, self.target_ports)), "--seed", str(a.seed), "--max-bytes",
                                        str(a.max_bytes), "--summary", summary, "--idle", str(a.target_idle)],
                                        stdout=log, stderr=log)
        for port in self.target_ports:
            if not (wait_listening(port, "tcp", 20, self.target) and wait_listening(port, "udp", 5, self.target)):
                raise RuntimeError(f"targets did not start (see {log})")
        gwdir = os.path.join(self.workdir, "gateway")
        os.makedirs(gwdir)
        with open(os.path.join(gwdir, "tasks.json"), "w") as f:
            json.dump({"tasks": [], "webPort": str(self.panel_port)}, f)
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": gwdir,
            # Sessions of clients that have gone end this long after the last answer; the end check waits for it.
            "PORT_FWD_UDP_READ_TIMEOUT": f"{a.udp_timeout}s",
            "PORT_FWD_SHUTDOWN_TIMEOUT": "2s",
        }
        self.console_log = os.path.join(gwdir, "console.log")
        self.gateway = self.procs.start([a.gateway], cwd=gwdir, env=env, stdout=self.console_log,
                                        stderr=os.path.join(gwdir, "stderr.log"))
        if not wait_listening(self.panel_port, "tcp", 20, self.gateway):
            raise RuntimeError(f"gateway panel not listening on {self.panel_port} (see {gwdir})")
        self.panel = Panel(self.panel_port, timeout=15.0)
        # A fresh directory has no password: the first login sets it.
        ok, message = self.panel.login(PANEL_PASSWORD)
        if not ok:
            raise RuntimeError(f"panel login refused: {message}")
        one, two = (f"{HOST}:{p}" for p in self.target_ports)
        for n, port in enumerate(self.task_ports):
            # Every other task rotates over both targets.
            target = one if n % 2 == 0 else f"{one},{two}"
            task_id = self.panel.add_task(f"soak-{n + 1}", port, target)
            ok, message = self.panel.start_task(task_id)
            if not ok:
                raise RuntimeError(f"task soak-{n + 1} on {port} did not start: {message}")
            self.task_ids.append(task_id)
        listening = list(self.task_ports)
        if self.hostile_lanes:
            # The hostile relays have a task of their own, whose open relays the panel then counts apart.
            self.hostile_task = self.panel.add_task("soak-hostile", self.hostile_port, f"{HOST}:{self.backend.port}")
            ok, message = self.panel.start_task(self.hostile_task)
            if not ok:
                raise RuntimeError(f"task soak-hostile on {self.hostile_port} did not start: {message}")
            self.task_ids.append(self.hostile_task)
            listening.append(self.hostile_port)
        for port in listening:
            if not (wait_listening(port, "tcp", 10, self.gateway) and wait_listening(port, "udp", 10, self.gateway)):
                raise RuntimeError(f"gateway not listening on task port {port}")
        say(f"gateway pid {self.gateway.pid}, panel {self.panel_port}, tasks on {self.task_ports}, "
            f"targets on {self.target_ports}, work directory {self.workdir}")

    # ------------------------------------------------------------ measuring

    def panel_figures(self):
        tasks = [t for t in self.panel.tasks() if t.get("id") in self.task_ids]
        stats = self.panel.stats()
        return {
            "tcp": sum(int(t.get("tcpConnections", 0)) for t in tasks),
            "udp": sum(int(t.get("udpConnections", 0)) for t in tasks),
            "running": sum(1 for t in tasks if t.get("status") == "running"),
            "bytes": sum(int(t.get("bytesSent", 0)) + int(t.get("bytesRecv", 0)) for t in tasks),
            "global": int(stats.get("globalConns", 0)),
            "hostile": sum(int(t.get("tcpConnections", 0)) for t in tasks if t.get("id") == self.hostile_task),
        }

    async def sample(self):
        figures = {}
        loop = asyncio.get_running_loop()
        # The sampler and the end checks share one panel connection.
        async with self.panel_lock:
            asked = loop.time()
            try:
                async with asyncio.timeout(20):
                    figures = await asyncio.to_thread(self.panel_figures)
            except (OSError, RuntimeError, ValueError, KeyError, TimeoutError) as e:
                self.stats.tcp["panel_failures"] += 1
                if self.stats.tcp["panel_failures"] <= 3:
                    self.note(f"panel figures failed: {e!r}")
            answered = loop.time()
            # Descriptors right after the panel call, so that its keep-alive connection is always counted.
            fds = descriptor_kinds(self.gateway.pid)
        now = loop.time()
        overdue = self.hostile_overdue(figures.get("hostile"), asked, answered)
        return {
            "t": round(now - self.load_start, 1) if self.load_start else 0.0,
            "rss_kb": rss_kb(self.gateway.pid) if self.gateway.poll() is None else None,
            "fds": dict(fds) if fds else None,
            "panel": figures,
            "client_relays": self.open_relays,
            "hostile_overdue": overdue,
            "kernel_tcp_mib": kernel_tcp_mib(),
            "completed": self.stats.tcp["completed"],
            "checked": self.stats.tcp["bytes_checked"],
        }

    def hostile_overdue(self, counted, asked, answered):
        """How many more hostile relays the panel counted open than may still be: those begun before its
        answer whose peer had not left, or left less than --drop-limit before it was asked."""
        while self.hostile_open and self.hostile_open[0]["deadline"] is not None and \
                self.hostile_open[0]["deadline"] < asked - 60:
            self.hostile_open.popleft()
        if counted is None or not self.hostile_task:
            return None
        allowed = sum(1 for r in self.hostile_open if r["began"] < answered and
                      (r["deadline"] is None or r["deadline"] > asked))
        overdue = max(0, counted - allowed)
        if overdue > self.stats.hostile["panel_overdue"]:
            self.stats.hostile["panel_overdue"] = overdue
        return overdue

    def gateway_gone(self):
        if self.gateway.poll() is not None:
            if "gateway exited" not in " ".join(self.reasons):
                self.reasons.append(f"gateway exited with status {self.gateway.returncode} during the run")
            return True
        return False

    async def sampler(self, main):
        loop = asyncio.get_running_loop()
        while True:
            s = await self.sample()
            self.samples.append(s)
            p = s["panel"]
            st = self.stats
            say(f"{s['t']:6.0f} s  relays {s['client_relays']} (gateway tcp {p.get('tcp', '?')}, "
                f"udp {p.get('udp', '?')}, global {p.get('global', '?')})  completed {st.tcp['completed']}, "
                f"{st.tcp['bytes_checked'] / MiB:.0f} MiB checked, mismatches {st.tcp['mismatches']}, "
                f"errors {sum(st.errors.values())}, aborts {st.tcp['aborts']}  udp {st.udp['sent']}/"
                f"{st.udp['received']}  rss {mib(s['rss_kb'])} MiB  fds {(s['fds'] or {}).get('total', '-')}  "
                f"kernel TCP {s['kernel_tcp_mib'] or 0:.0f} MiB" + (
                    f"  hostile {sum(st.hostile[k] for k in HOSTILE_KINDS)} checked (gateway {p.get('hostile', '?')} "
                    f"open, kept past {self.args.drop_limit:g} s {sum(st.hostile[k + '_kept'] for k in HOSTILE_KINDS)})"
                    if self.hostile_lanes else ""))
            if self.gateway_gone():
                main.cancel()
                return
            wait = self.args.interval - (loop.time() - self.load_start - s["t"])
            await asyncio.sleep(max(0.5, wait))

    # ------------------------------------------------------------ TCP clients

    def rest_until(self, seconds):
        """A pause of the pacing, cut short at the end of the load so that every client hurries."""
        return max(0.0, min(seconds, self.load_end - asyncio.get_running_loop().time()))

    async def read_checked(self, reader, r, expect_eof, gap, abort_at=None):
        """Reads r's bytes and compares them with the pool; returns True when stopped at abort_at."""
        io = self.args.io_timeout
        got = 0
        while got < r["size"]:
            try:
                async with asyncio.timeout(io):
                    data = await reader.read(256 * 1024)
            except TimeoutError:
                raise RelayFailed("stalled", f"no byte for {io:.0f} s after {got} of {r['size']}")
            if not data:
                raise RelayFailed("early_end", f"end of stream after {got} of {r['size']}")
            if got + len(data) > r["size"]:
                raise RelayFailed("extra_bytes", f"{got + len(data) - r['size']} bytes beyond {r['size']}")
            start = r["offset"] + got
            if data != self.pool[start:start + len(data)]:
                expected = self.pool[start:start + len(data)]
                first = next(i for i in range(len(data)) if data[i] != expected[i])
                self.stats.tcp["mismatches"] += 1
                raise RelayFailed("mismatch", f"byte {got + first} of {r['size']} differs")
            got += len(data)
            self.stats.tcp["bytes_checked"] += len(data)
            if abort_at is not None and got >= abort_at:
                return True
            if gap:
                await asyncio.sleep(self.rest_until(gap))
        if expect_eof:
            try:
                async with asyncio.timeout(io):
                    tail = await reader.read(1)
            except TimeoutError:
                raise RelayFailed("no_end_of_stream", f"no end of stream within {io:.0f} s after all {got} bytes")
            if tail:
                raise RelayFailed("extra_bytes", f"bytes beyond {r['size']} instead of the end of stream")
        return False

    async def send_paced(self, writer, r, gap, rng, half):
        io = self.args.io_timeout
        sent = 0
        while sent < r["size"]:
            n = min(r["size"] - sent, int(log_uniform(rng, 512, 256 * 1024)))
            start = r["offset"] + sent
            writer.write(self.view[start:start + n])
            sent += n
            try:
                async with asyncio.timeout(io):
                    await writer.drain()
            except TimeoutError:
                raise RelayFailed("stalled", f"could not send for {io:.0f} s after {sent} of {r['size']}")
            if gap:
                await asyncio.sleep(self.rest_until(gap))
        if half:
            writer.write_eof()

    async def send_until_full(self, writer, r):
        """Sends without reading until the whole way is full (a write waits a second) or all is sent.
        Returns whether the way was full. The bytes are never read back, so any will do."""
        sent = 0
        while sent < r["size"]:
            n = min(r["size"] - sent, 64 * 1024)
            start = (r["offset"] + sent) % WINDOW
            writer.write(self.view[start:start + n])
            sent += n
            try:
                async with asyncio.timeout(1.0):
                    await writer.drain()
            except TimeoutError:
                return True
        await asyncio.sleep(1.0)
        return False

    def plan(self, rng, port):
        a = self.args
        ending = rng.choices(("close", "half", "abort"), (1 - a.half - a.aborts, a.half, a.aborts))[0]
        style = None
        if ending == "abort":
            style = "stall" if rng.random() < a.stall_share else "mid"
            # A relay left open that way holds about 30 MiB of kernel buffers, on a machine others share:
            # at most --stall-limit of them, spread over the run.
            elapsed = (asyncio.get_running_loop().time() - self.load_start) / (a.minutes * 60)
            if style == "stall" and self.stats.tcp["stalls"] >= min(a.stall_limit, 1 + int(a.stall_limit * elapsed)):
                style = "mid"
            if style == "stall":
                self.stats.tcp["stalls"] += 1
        mode = b"E" if style == "stall" or rng.random() < 0.7 else b"G"
        size = int(log_uniform(rng, a.min_bytes, a.max_bytes))
        if style == "stall":
            # The gateway's socket buffers grow to tens of MiB on loopback: the way fills only after that.
            size = a.stall_max_mib * MiB
        self.next_id += 1
        return {
            "id": self.next_id, "port": port, "mode": mode, "ending": ending, "style": style, "size": size,
            "offset": rng.randrange(WINDOW),
            "life": log_uniform(rng, 0.05, a.max_life),
            "abort_fraction": rng.random(),
        }

    async def relay(self, rng, port):
        loop = asyncio.get_running_loop()
        r = self.plan(rng, port)
        began = loop.time()
        try:
            async with asyncio.timeout(self.args.io_timeout):
                reader, writer = await asyncio.open_connection(HOST, port, limit=256 * 1024)
        except (OSError, TimeoutError) as e:
            self.stats.error("connect", f"relay {r['id']} to {port}: {e!r}")
            return
        self.open_relays += 1
        reset = False
        try:
            writer.write(TCP_HEADER.pack(TCP_MAGIC, r["mode"], r["id"] & 0xFFFFFFFF, r["offset"], r["size"]))
            pieces = max(1, r["size"] // (64 * 1024))
            gap = min(MAX_GAP, r["life"] / (pieces + 1)) if r["life"] > 0.2 else 0.0
            if r["style"] == "stall":
                if await self.send_until_full(writer, r):
                    self.stats.tcp["aborts_path_full"] += 1
                reset = True
            elif r["mode"] == b"E":
                abort_at = max(1, int(r["size"] * r["abort_fraction"])) if r["ending"] == "abort" else None
                sender = asyncio.ensure_future(self.send_paced(writer, r, gap, rng, r["ending"] == "half"))
                try:
                    reset = await self.read_checked(reader, r, r["ending"] == "half", 0.0, abort_at)
                    if not reset:
                        await sender
                finally:
                    sender.cancel()
                    await asyncio.gather(sender, return_exceptions=True)
            else:
                if r["ending"] == "half":
                    writer.write_eof()
                abort_at = max(1, int(r["size"] * r["abort_fraction"])) if r["ending"] == "abort" else None
                reset = await self.read_checked(reader, r, r["ending"] == "half", gap, abort_at)
            if reset:
                self.stats.tcp["aborts"] += 1
            else:
                # Hold the relay open, idle, for the rest of its lifetime.
                await asyncio.sleep(self.rest_until(r["life"] - (loop.time() - began)))
                self.stats.tcp["completed"] += 1
                self.stats.tcp["completed_" + r["ending"]] += 1
                self.stats.tcp["completed_" + ("echo" if r["mode"] == b"E" else "generated")] += 1
        except RelayFailed as e:
            if e.kind != "mismatch" or self.stats.tcp["mismatches"] <= 8:
                self.stats.error(e.kind, f"relay {r['id']} ({r['mode'].decode()}, {r['ending']}, {r['size']} B, "
                                          f"port {port}): {e}")
        except (ConnectionError, OSError) as e:
            self.stats.error("reset_by_peer" if isinstance(e, ConnectionResetError) else "socket_error",
                             f"relay {r['id']} ({r['mode'].decode()}, {r['ending']}, {r['size']} B): {e!r}")
        except asyncio.CancelledError:
            self.stats.tcp["cut_at_end"] += 1
            reset = writer.transport.get_write_buffer_size() > 0
            raise
        finally:
            # A client that could not hand over all it wrote resets too: a plain close would wait for a
            # way that may be stuck.
            if reset or writer.transport.get_write_buffer_size() > 0:
                sock = writer.transport.get_extra_info("socket")
                try:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                except OSError:
                    pass
                writer.transport.abort()
            else:
                writer.transport.close()
            self.open_relays -= 1

    async def tcp_slot(self, slot):
        if slot < self.hostile_lanes:
            return await self.hostile_lane(slot)
        rng = random.Random(f"soak/{self.args.seed}/tcp/{slot}")
        loop = asyncio.get_running_loop()
        port = self.task_ports[slot % len(self.task_ports)]
        # Spread the first connections over two seconds rather than opening all at once.
        await asyncio.sleep(rng.uniform(0, 2))
        while loop.time() < self.load_end:
            await self.relay(rng, port)

    # ------------------------------------------------------------ hostile relays

    async def hostile_lane(self, lane):
        """A client slot that runs hostile relays back to back, taking the kinds in turn."""
        rng = random.Random(f"soak/{self.args.seed}/hostile/{lane}")
        loop = asyncio.get_running_loop()
        await asyncio.sleep(rng.uniform(0, 2))
        turn = lane
        while loop.time() < self.load_end:
            await self.hostile_relay(HOSTILE_KINDS[turn % len(HOSTILE_KINDS)], rng)
            turn += 1

    def hostile_error(self, kind, detail):
        self.stats.hostile_errors[kind] += 1
        if len(self.stats.hostile_examples) < 4:
            self.stats.hostile_examples.append(f"hostile {kind}: {detail}")

    async def fill_until_blocked(self, sock, offset):
        """Sends without reading until a write has waited FULL_AFTER s, or a bound is reached. False when
        the gateway closed the way first: a relay it cuts while the peer is still there is not one it keeps."""
        loop = asyncio.get_running_loop()
        began = loop.time()
        sent = 0
        while sent < FILL_MAX_BYTES and loop.time() - began < FILL_SECONDS:
            try:
                # Up to 4 MiB a turn of the event loop: a turn takes milliseconds under a thousand relays.
                for _ in range(64):
                    start = (offset + sent) % WINDOW
                    sent += sock.send(self.view[start:start + 64 * 1024])
            except BlockingIOError:
                if not await ready(sock, True, FULL_AFTER):
                    return True
                continue
            except (ConnectionResetError, BrokenPipeError):
                self.stats.hostile["cut_early"] += 1
                return False
            await asyncio.sleep(0)
        self.stats.hostile["not_full"] += 1
        return True

    async def read_request(self, target, offset, size):
        """The silent target reads the header and the request up to the client's end of stream."""
        loop = asyncio.get_running_loop()
        got = bytearray()
        try:
            async with asyncio.timeout(self.args.io_timeout):
                while len(got) <= TCP_HEADER.size + size:
                    data = await loop.sock_recv(target, 256 * 1024)
                    if not data:
                        break
                    got += data
        except TimeoutError:
            raise RelayFailed("no_end_of_stream", f"{len(got)} of {TCP_HEADER.size + size} bytes and no end of "
                                                  f"stream within {self.args.io_timeout:g} s")
        if len(got) != TCP_HEADER.size + size:
            raise RelayFailed("early_end" if len(got) < TCP_HEADER.size + size else "extra_bytes",
                              f"the target got {len(got)} of {TCP_HEADER.size + size} bytes")
        if got[TCP_HEADER.size:] != self.pool[offset:offset + size]:
            raise RelayFailed("mismatch", "the request reached the target changed")

    async def hostile_relay(self, kind, rng):
        """One relay whose client or target leaves while the other side takes no part:
          deaf: the target accepts and never reads; the client sends until its sends block, then resets;
          flood: the target writes until blocked, then resets; the client never reads;
          silent: the client sends a request and half-closes; the target reads it all, never answers;
                  then the client resets.
        The gateway must then drop the relay within --drop-limit s, which is looked up on its socket
        toward the side that stays. That side keeps its socket until the relay is dropped, or for
        --hostile-hold s: a relay the gateway keeps ends then, when that side closes too."""
        a = self.args
        loop = asyncio.get_running_loop()
        self.next_id += 1
        rid = self.next_id & 0xFFFFFFFF
        offset = rng.randrange(WINDOW)
        size = int(log_uniform(rng, 1, 64 * 1024)) if kind == "silent" else 0
        record = {"began": loop.time(), "deadline": None}
        self.hostile_open.append(record)
        accepted = self.backend.expect(rid)
        client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        client.setblocking(False)
        target = None
        self.open_relays += 1
        try:
            try:
                async with asyncio.timeout(a.io_timeout):
                    await loop.sock_connect(client, (HOST, self.hostile_port))
                    await loop.sock_sendall(client, TCP_HEADER.pack(TCP_MAGIC, HOSTILE_MODES[kind], rid, offset, size))
                    if kind == "silent":
                        await loop.sock_sendall(client, self.view[offset:offset + size])
                        client.shutdown(socket.SHUT_WR)
                    target = await accepted
            except TimeoutError:
                raise RelayFailed("not_set_up", f"no connection at the target within {a.io_timeout:g} s")
            # The gateway's sockets of this relay: the one toward the target and the one it accepted.
            upstream = ((HOST, target.getpeername()[1]), (HOST, self.backend.port))
            accepted_side = ((HOST, self.hostile_port), (HOST, client.getsockname()[1]))
            if kind == "deaf":
                if not await self.fill_until_blocked(client, offset):
                    return
                left, client = reset(client), None
                watched = upstream
            elif kind == "flood":
                target.recv(TCP_HEADER.size)
                if not await self.fill_until_blocked(target, offset):
                    return
                left, target = reset(target), None
                watched = accepted_side
            else:
                await self.read_request(target, offset, size)
                # The relay sits half-closed a moment, as with a client waiting for its answer.
                await asyncio.sleep(rng.uniform(0.05, 0.5))
                left, client = reset(client), None
                watched = upstream
            record["deadline"] = left + a.drop_limit
            await self.await_drop(kind, rid, watched, left)
            # The side that stayed closes without a reset; with bytes it never read the kernel resets anyway.
            for sock in (client, target):
                if sock is not None:
                    sock.close()
            client = target = None
        except RelayFailed as e:
            self.hostile_error(e.kind, f"relay {rid} ({HOSTILE_NAMES[kind]}): {e}")
        except OSError as e:
            self.hostile_error("reset_by_peer" if isinstance(e, ConnectionResetError) else "socket_error",
                               f"relay {rid} ({HOSTILE_NAMES[kind]}): {e!r}")
        except asyncio.CancelledError:
            self.stats.hostile["cut_at_end"] += 1
            raise
        finally:
            if record["deadline"] is None:
                record["deadline"] = loop.time() + a.drop_limit
            for sock in (client, target):
                if sock is not None:
                    reset(sock)
            self.backend.forget(rid)
            self.open_relays -= 1

    async def await_drop(self, kind, rid, watched, left):
        """Looks the gateway's socket up until it is gone; counts the relay kept if it is still there
        --drop-limit s after its peer left, and stops looking --hostile-hold s after."""
        a = self.args
        loop = asyncio.get_running_loop()
        limit_at, give_up = left + a.drop_limit, left + a.hostile_hold
        kept = False
        while True:
            held = self.sockets.held(*watched)
            now = loop.time()
            if not held or now >= give_up:
                break
            if now >= limit_at and not kept:
                kept = True
                self.stats.hostile[kind + "_kept"] += 1
            await asyncio.sleep(DROP_POLL if not kept else 0.25)
        self.stats.hostile[kind] += 1
        if held:
            self.stats.hostile[kind + "_never"] += 1
        if not kept:
            self.stats.slowest_drop[kind] = max(self.stats.slowest_drop.get(kind, 0.0), now - left)
        elif len(self.stats.hostile_examples) < 4:
            gone = "target" if kind == "flood" else "client"
            self.stats.hostile_examples.append(
                f"hostile relay {rid} ({HOSTILE_NAMES[kind]}): the gateway still held it {a.drop_limit:g} s after "
                f"the {gone} left" + (f" and after {a.hostile_hold:g} s, when the other side closed" if held else
                                      f"; dropped after {now - left:.1f} s"))

    # ------------------------------------------------------------ UDP sessions

    def check_datagram(self, client, data):
        st = self.stats.udp
        if len(data) < UDP_HEADER.size:
            st["corrupted"] += 1
            return
        magic, uid, seq, offset = UDP_HEADER.unpack_from(data)
        if magic != UDP_MAGIC or uid != client.uid:
            st["misdelivered"] += 1
            return
        sent = client.pending.pop(seq, None)
        if sent is None:
            st["duplicated" if seq in client.answered else "misdelivered"] += 1
            return
        client.answered.add(seq)
        body = data[UDP_HEADER.size:]
        if offset != sent[0] or len(body) != sent[1] or body != self.pool[offset:offset + sent[1]]:
            st["corrupted"] += 1
            return
        st["received"] += 1

    async def udp_slot(self, slot):
        a = self.args
        rng = random.Random(f"soak/{a.seed}/udp/{slot}")
        loop = asyncio.get_running_loop()
        port = self.task_ports[slot % len(self.task_ports)]
        await asyncio.sleep(rng.uniform(0, 2))
        while loop.time() < self.load_end:
            self.next_id += 1
            uid = self.next_id & 0xFFFFFFFF
            life = log_uniform(rng, 3, 120)
            interval = rng.uniform(0.1, 1.0)
            transport, client = await loop.create_datagram_endpoint(lambda: UdpClient(self, uid),
                                                                    remote_addr=(HOST, port))
            self.stats.udp["sessions"] += 1
            try:
                end = min(loop.time() + life, self.load_end)
                seq = 0
                while loop.time() < end:
                    n = rng.randrange(UDP_MAX_BODY + 1)
                    offset = rng.randrange(WINDOW)
                    client.pending[seq] = (offset, n)
                    transport.sendto(UDP_HEADER.pack(UDP_MAGIC, uid, seq, offset) + self.pool[offset:offset + n])
                    self.stats.udp["sent"] += 1
                    seq += 1
                    await asyncio.sleep(interval)
                # Answers still on their way.
                for _ in range(20):
                    if not client.pending:
                        break
                    await asyncio.sleep(0.1)
            finally:
                self.stats.udp["lost"] += len(client.pending)
                client.pending.clear()
                transport.close()

    # ------------------------------------------------------------ the run

    async def run(self):
        a = self.args
        loop = asyncio.get_running_loop()
        main = asyncio.current_task()
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGALRM):
            loop.add_signal_handler(sig, self.interrupt, sig, main)
        # Nothing outlives the run by more than a small grace, whatever hangs.
        signal.alarm(int(a.minutes * 60 + a.drain + a.settle + 2 * a.udp_timeout + 60))
        self.panel_lock = asyncio.Lock()
        await asyncio.to_thread(self.setup)
        if self.hostile_lanes:
            self.backend.start()
        await asyncio.sleep(1.0)
        idle = await self.sample()
        self.figures["idle"] = idle
        self.load_start = loop.time()
        self.load_end = self.load_start + a.minutes * 60
        say(f"load for {a.minutes:g} min: {a.relays} TCP relays ({self.hostile_lanes} of them hostile), "
            f"{a.udp_sessions} UDP sessions, seed {a.seed}")
        sampler = asyncio.ensure_future(self.sampler(main))
        clients = [asyncio.ensure_future(self.tcp_slot(i)) for i in range(a.relays)]
        clients += [asyncio.ensure_future(self.udp_slot(i)) for i in range(a.udp_sessions)]
        try:
            # The end figure just before the load stops: at the end every client hurries to close.
            await asyncio.sleep(max(0.0, self.load_end - 1.0 - loop.time()))
            self.figures["end"] = await self.sample()
            await asyncio.sleep(max(0.0, self.load_end - loop.time()))
            say(f"load ends; clients finish within {a.drain:g} s")
            _, late = await asyncio.wait(clients, timeout=a.drain)
            for c in late:
                c.cancel()
            await asyncio.gather(*clients, return_exceptions=True)
            for c in clients:
                if c.done() and not c.cancelled() and c.exception() is not None:
                    self.stats.error("client_crash", repr(c.exception()))
            # Whatever reached the hostile target after its client had gone closes now.
            self.backend.close()
            await self.settle()
        finally:
            for c in clients:
                c.cancel()
            sampler.cancel()
            await asyncio.gather(sampler, *clients, return_exceptions=True)
            self.backend.close()
            self.sockets.close()

    def interrupt(self, sig, main):
        self.interrupted = "out of time" if sig == signal.SIGALRM else f"signal {signal.Signals(sig).name}"
        main.cancel()

    async def settle(self):
        """After the last client has closed: open relays must reach 0 within --settle seconds, UDP
        sessions within the gateway's session time-out, descriptors must come back to the idle count."""
        a = self.args
        loop = asyncio.get_running_loop()
        self.figures["at_close"] = await self.sample()
        # The targets close what waits for input at once, as servers do at their idle time-out: what
        # stays open then is held by the gateway alone, or by a target that cannot write.
        try:
            os.kill(self.target.pid, signal.SIGUSR1)
        except OSError as e:
            self.note(f"targets could not be asked to close idle connections: {e}")
        closed = loop.time()
        idle_sockets = (self.figures["idle"]["fds"] or {}).get("socket", 0)
        tcp_zero = udp_zero = fds_idle = None
        tcp_left = None
        last = None
        while True:
            now = loop.time() - closed
            s = await self.sample()
            last = s
            p = s["panel"]
            sockets = (s["fds"] or {}).get("socket")
            if tcp_zero is None and p.get("tcp") == 0:
                tcp_zero = now
            if udp_zero is None and p.get("udp") == 0:
                udp_zero = now
            if fds_idle is None and sockets is not None and sockets <= idle_sockets + a.fd_slack:
                fds_idle = now
            if tcp_left is None and (tcp_zero is not None or now >= a.settle):
                tcp_left = 0 if tcp_zero is not None else p.get("tcp")
                self.figures["after_settle"] = s
                try:
                    with open(self.target_summary + ".sweep") as f:
                        self.figures["targets_at_sweep"] = json.load(f)
                except (OSError, ValueError):
                    pass
            if (tcp_zero is not None and udp_zero is not None and fds_idle is not None) or \
                    now >= a.settle + 2 * a.udp_timeout + 5 or self.gateway_gone():
                break
            await asyncio.sleep(0.5)
        self.figures.update(tcp_zero=tcp_zero, udp_zero=udp_zero, fds_idle=fds_idle, tcp_left=tcp_left,
                            udp_left=last["panel"].get("udp"), final=last,
                            target_open_final=established_to(set(self.target_ports)))

    # ------------------------------------------------------------ report

    def warmup_sample(self):
        start = self.args.warmup * self.args.minutes * 60
        for s in self.samples:
            if s["t"] >= start and s["rss_kb"] is not None:
                return s
        return None

    def scan_console(self):
        kinds = collections.Counter()
        try:
            with open(self.console_log, errors="replace") as f:
                f.seek(0, os.SEEK_END)
                size = f.tell()
                f.seek(max(0, size - 64 * MiB))
                for line in f:
                    if "[ERROR]" in line or "⚠" in line or "panic" in line.lower():
                        kind = "".join("#" if c.isdigit() else c for c in line.strip())[:140]
                        kinds[kind] += 1
        except OSError:
            return
        for kind, count in kinds.most_common(4):
            self.notes.append(f"gateway console: {count} x {kind}")

    def report(self):
        a, st, f = self.args, self.stats, self.figures
        target = {}
        try:
            with open(self.target_summary) as fh:
                target = json.load(fh)
        except (OSError, ValueError, AttributeError):
            pass
        idle, warm, end = f.get("idle"), self.warmup_sample(), f.get("end")
        final = f.get("final")
        reasons = list(self.reasons)
        if self.interrupted:
            reasons.append(f"run interrupted ({self.interrupted})")
        lines = []

        def row(name, value):
            lines.append(f"{name:<46} {value}")

        def fd_text(s):
            fds = (s or {}).get("fds")
            if not fds:
                return "-"
            return (f"{fds['total']} (sockets {fds.get('socket', 0)}, pipes {fds.get('pipe', 0)}, "
                    f"other {fds['total'] - fds.get('socket', 0) - fds.get('pipe', 0)})")

        minutes = (self.load_end - self.load_start) / 60 if self.load_start else 0
        lines.append(f"soak: {minutes:.1f} min of load, {a.relays} TCP relays, {a.udp_sessions} UDP sessions, "
                     f"seed {a.seed}, {a.tasks} tasks, sizes {a.min_bytes} B to {a.max_bytes / MiB:g} MiB")
        row("TCP relays completed and checked", f"{st.tcp['completed']} (echo {st.tcp['completed_echo']}, "
            f"generated {st.tcp['completed_generated']}; half-closed {st.tcp['completed_half']})")
        row("TCP bytes checked", f"{st.tcp['bytes_checked'] / MiB / 1024:.2f} GiB")
        row("TCP mismatches", st.tcp["mismatches"])
        row("TCP aborts (reset, SO_LINGER 0)", f"{st.tcp['aborts']} ({st.tcp['aborts_path_full']} of "
            f"{st.tcp['stalls']} sent without reading until the way was full: target blocked writing)")
        errors = {k: v for k, v in st.errors.items() if k != "mismatch"}
        row("TCP errors", f"{sum(errors.values())}" + (f" ({', '.join(f'{k} {v}' for k, v in errors.items())})"
                                                        if errors else ""))
        row("TCP relays cut at the end", st.tcp["cut_at_end"])
        h = st.hostile

        def per_kind(suffix):
            return " / ".join(str(h[k + suffix]) for k in HOSTILE_KINDS)

        kept = sum(h[k + "_kept"] for k in HOSTILE_KINDS)
        hostile_errors = dict(st.hostile_errors)
        if self.hostile_lanes:
            row("hostile relays (target not reading / flooding / silent)",
                f"{per_kind('')} ({self.hostile_lanes} client slots; {h['cut_at_end']} cut at the end, "
                f"{h['cut_early']} cut by the gateway while filling, {h['not_full']} fills stopped by their bounds "
                f"before blocking)")
            row(f"hostile relays kept {a.drop_limit:g} s after the peer left",
                f"{per_kind('_kept')} (still kept after {a.hostile_hold:g} s: {per_kind('_never')})")
            row("hostile relays, slowest drop in time", " / ".join(
                f"{st.slowest_drop[k]:.2f}" if k in st.slowest_drop else "-" for k in HOSTILE_KINDS) + " s")
            row(f"hostile relays open in the panel past {a.drop_limit:g} s", f"{h['panel_overdue']} at most "
                f"(the task's tcpConnections against the relays whose peer had not left that long before)")
            row("hostile relays failed", f"{sum(hostile_errors.values())}" + (
                f" ({', '.join(f'{k} {v}' for k, v in hostile_errors.items())})" if hostile_errors else ""))
        u = st.udp
        row("UDP sessions opened", u["sessions"])
        row("UDP datagrams sent / received", f"{u['sent']} / {u['received']}")
        lost_pct = 100.0 * u["lost"] / u["sent"] if u["sent"] else 0.0
        row("UDP lost", f"{u['lost']} ({lost_pct:.3f} %)")
        row("UDP corrupted / misdelivered / dup", f"{u['corrupted']} / {u['misdelivered']} / {u['duplicated']}")
        rss = {k: (s or {}).get("rss_kb") for k, s in (("idle", idle), ("warm", warm), ("end", end),
                                                         ("settle", final))}
        row("gateway RSS idle / warm-up / end / idle again",
            f"{mib(rss['idle'])} / {mib(rss['warm'])} (at {warm['t'] if warm else '-'} s) / {mib(rss['end'])} / "
            f"{mib(rss['settle'])} MiB")
        growth = None
        if rss["warm"] and rss["end"]:
            growth = rss["end"] - rss["warm"]
            row("gateway RSS growth warm-up to end",
                f"{growth / 1024:+.1f} MiB ({100.0 * growth / rss['warm']:+.1f} %)")
        peak = max((s["rss_kb"] for s in self.samples if s.get("rss_kb")), default=None)
        row("gateway RSS peak", f"{mib(peak)} MiB")
        row("gateway descriptors idle", fd_text(idle))
        row("gateway descriptors warm-up", fd_text(warm))
        row("gateway descriptors end of load", fd_text(end))
        row("gateway descriptors after clients closed", fd_text(final) + (
            f", idle count reached after {f['fds_idle']:.1f} s" if f.get("fds_idle") is not None else
            ", idle count NOT reached"))
        tcp_left = f.get("tcp_left")
        swept = f.get("targets_at_sweep") or {}
        row("open relays when the last client closed", (f.get("at_close") or {}).get("panel", {}).get("tcp", "-"))
        row(f"open relays {a.settle:g} s after clients closed",
            "-" if tcp_left is None else f"{tcp_left}" + (
                f" (0 after {f['tcp_zero']:.1f} s)" if f.get("tcp_zero") is not None else
                f", still {final['panel'].get('tcp')} at the end; target connections open: "
                f"{f.get('target_open_final')}, {swept.get('blocked_writing', '?')} of them blocked writing"))
        row("UDP sessions left after clients closed", "-" if f.get("udp_left") is None else
            f"{f['udp_left']}" + (f" (0 after {f['udp_zero']:.1f} s)" if f.get("udp_zero") is not None else ""))
        if target:
            row("targets", f"{target.get('connections', 0)} connections ({target.get('no_header', 0)} without a "
                f"header), bad headers {target.get('bad_header', 0)}, {target.get('datagrams', 0)} datagrams")
            row("target connections closed for idleness", f"{target.get('idle_closed', 0)} (a reset client's relay "
                f"stays open until its target closes; the targets close after {a.target_idle:g} s, and all idle "
                f"ones once the clients have gone)")

        # The verdict.
        if st.tcp["mismatches"]:
            reasons.append(f"{st.tcp['mismatches']} TCP relays returned bytes that differ")
        if errors:
            reasons.append(f"{sum(errors.values())} TCP relays failed ({', '.join(errors)})")
        if target.get("bad_header"):
            reasons.append(f"targets got {target['bad_header']} corrupted headers")
        if u["corrupted"] or u["misdelivered"] or u["duplicated"]:
            reasons.append(f"UDP: {u['corrupted']} corrupted, {u['misdelivered']} misdelivered, "
                           f"{u['duplicated']} duplicated datagrams")
        if not st.tcp["completed"]:
            reasons.append("no TCP relay completed")
        if kept:
            reasons.append(f"{kept} hostile relays kept more than {a.drop_limit:g} s after their peer left (" +
                           ", ".join(f"{HOSTILE_NAMES[k]} {h[k + '_kept']}" for k in HOSTILE_KINDS) + ")")
        if h["panel_overdue"]:
            reasons.append(f"the panel counted up to {h['panel_overdue']} hostile relays open more than "
                           f"{a.drop_limit:g} s after their peer left")
        if hostile_errors:
            reasons.append(f"{sum(hostile_errors.values())} hostile relays failed ({', '.join(hostile_errors)})")
        if h["bad_header"]:
            reasons.append(f"the hostile target got {h['bad_header']} corrupted headers")
        if self.hostile_lanes and final is not None and not all(h[k] for k in HOSTILE_KINDS):
            reasons.append("not every kind of hostile relay ran: " + per_kind(""))
        if final is None:
            reasons.append("the checks after the load were not reached")
        elif tcp_left is None:
            reasons.append("open relays could not be read from the panel")
        elif tcp_left:
            reasons.append(f"{tcp_left} relays still open {a.settle:g} s after every client had closed "
                           f"({swept.get('blocked_writing', '?')} target connections blocked writing)")
        if f.get("udp_left"):
            reasons.append(f"{f['udp_left']} UDP sessions still open {a.settle + 2 * a.udp_timeout + 5:g} s after the "
                           f"clients closed")
        if final is not None and idle and idle.get("fds") and f.get("fds_idle") is None:
            final_fds = (final or {}).get("fds") or {}
            reasons.append(f"descriptors did not come back to the idle count: sockets {final_fds.get('socket')} "
                           f"against {idle['fds'].get('socket')} idle")
        if growth is not None and growth > a.max_rss_growth_mib * 1024 and \
                growth > rss["warm"] * a.max_rss_growth / 100:
            reasons.append(f"resident memory grew {growth / 1024:.1f} MiB ({100.0 * growth / rss['warm']:.0f} %) "
                           f"from warm-up to the end")
        if lost_pct > a.max_udp_loss:
            reasons.append(f"UDP loss {lost_pct:.2f} % above {a.max_udp_loss:g} %")
        self.scan_console()
        for example in st.examples + st.hostile_examples:
            lines.append(f"- {example}")
        for n in self.notes:
            lines.append(f"- {n}")
        lines.append(f"load average at the end {tuple(round(x, 2) for x in os.getloadavg())}")
        verdict = "PASS" if not reasons else "FAIL: " + "; ".join(reasons)
        lines.append(f"verdict: {verdict}")
        print("\n".join(lines), flush=True)
        if a.json:
            with open(a.json, "w") as fh:
                json.dump({"args": vars(a), "tcp": st.tcp, "errors": st.errors, "udp": st.udp, "hostile": st.hostile,
                           "hostile_errors": st.hostile_errors, "slowest_drop": st.slowest_drop,
                           "figures": {k: v for k, v in f.items()}, "warmup": warm, "samples": self.samples,
                           "targets": target, "reasons": reasons, "examples": st.examples, "notes": self.notes},
                          fh, indent=1)
        return not reasons

    def close(self):
        signal.alarm(0)
        if self.panel is not None:
            self.panel.close()
        self.procs.stop_all()
        if self.args.keep:
            say(f"kept {self.workdir}")
        else:
            shutil.rmtree(self.workdir, ignore_errors=True)
        self.backend.close()
        self.sockets.close()


def options():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--gateway", default=os.path.join(os.path.dirname(here), "build-bench", "portfwd"))
    ap.add_argument("--minutes", type=float, default=10.0, help="minutes of load (10)")
    ap.add_argument("--relays", type=int, default=1000, help="concurrent TCP relays (1000)")
    ap.add_argument("--udp-sessions", type=int, default=200, help="concurrent UDP sessions (200)")
    ap.add_argument("--tasks", type=int, default=2, help="tasks sharing the load; every other one has 2 targets (2)")
    ap.add_argument("--seed", type=int, default=1, help="seed of the payloads and of every client's choices (1)")
    ap.add_argument("--min-bytes", type=int, default=4, help="smallest TCP payload (4)")
    ap.add_argument("--max-bytes", type=int, default=8 * MiB, help="largest TCP payload (8 MiB)")
    ap.add_argument("--max-life", type=float, default=30.0, help="longest relay lifetime in seconds (30)")
    ap.add_argument("--aborts", type=float, default=0.10, help="share of clients that reset mid-transfer (0.10)")
    ap.add_argument("--stall-share", type=float, default=0.2,
                    help="share of the resets done after filling the way without reading (0.2)")
    ap.add_argument("--stall-limit", type=int, default=8, help="most such resets in the whole run (8)")
    ap.add_argument("--stall-max-mib", type=int, default=64, help="most such a client sends, MiB (64)")
    ap.add_argument("--target-idle", type=float, default=15.0,
                    help="seconds a target waits for input before it closes the connection (15)")
    ap.add_argument("--half", type=float, default=0.20, help="share of clients that half-close (0.20)")
    ap.add_argument("--hostile-share", type=float, default=0.02,
                    help="share of the client slots that run hostile relays, whose client or target leaves while "
                         "the other side takes no part (0.02; 0 for none)")
    ap.add_argument("--drop-limit", type=float, default=2.0,
                    help="seconds the gateway has to drop a hostile relay once its peer has left (2)")
    ap.add_argument("--hostile-hold", type=float, default=10.0,
                    help="seconds the other side of a hostile relay stays while the gateway keeps it (10)")
    ap.add_argument("--io-timeout", type=float, default=30.0, help="seconds any socket wait may take (30)")
    ap.add_argument("--interval", type=float, default=5.0, help="seconds between samples (5)")
    ap.add_argument("--warmup", type=float, default=0.2, help="share of the load counted as warm-up (0.2)")
    ap.add_argument("--drain", type=float, default=20.0, help="seconds clients get to finish after the load (20)")
    ap.add_argument("--settle", type=float, default=5.0, help="seconds open relays get to reach 0 (5)")
    ap.add_argument("--udp-timeout", type=int, default=5, help="the gateway's PORT_FWD_UDP_READ_TIMEOUT, s (5)")
    ap.add_argument("--fd-slack", type=int, default=2, help="sockets above the idle count still idle (2)")
    ap.add_argument("--max-rss-growth", type=float, default=25.0, help="RSS growth that fails, percent (25)")
    ap.add_argument("--max-rss-growth-mib", type=float, default=16.0, help="... and MiB, both exceeded (16)")
    ap.add_argument("--max-udp-loss", type=float, default=1.0, help="UDP loss that fails, percent (1)")
    ap.add_argument("--json", help="write every figure and sample to this file")
    ap.add_argument("--keep", action="store_true", help="keep the work directory with the gateway's logs")
    args = ap.parse_args()
    if not os.access(args.gateway, os.X_OK):
        ap.error(f"no gateway binary at {args.gateway}")
    if not (0 < args.minutes and args.relays >= 0 and args.udp_sessions >= 0 and args.tasks >= 1):
        ap.error("minutes must be above 0, relays and sessions at least 0, tasks at least 1")
    if not (1 <= args.min_bytes <= args.max_bytes <= 256 * MiB):
        ap.error("need 1 <= --min-bytes <= --max-bytes <= 256 MiB")
    if not (0 <= args.aborts and 0 <= args.half and args.aborts + args.half <= 1 and 0 <= args.stall_share <= 1):
        ap.error("--aborts and --half are shares that add up to at most 1; --stall-share is a share")
    if not (0 <= args.hostile_share <= 1 and 0 < args.drop_limit < args.hostile_hold <= 60):
        ap.error("--hostile-share is a share; need 0 < --drop-limit < --hostile-hold <= 60")
    if args.target_idle < 2 * MAX_GAP or args.stall_max_mib < 1:
        ap.error(f"--target-idle must be at least {2 * MAX_GAP:g} s (clients pause up to {MAX_GAP:g} s), "
                 "--stall-max-mib at least 1")
    return args


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "serve":
        ap = argparse.ArgumentParser(prog="soak.py serve")
        ap.add_argument("serve")
        ap.add_argument("--ports", required=True)
        ap.add_argument("--seed", type=int, required=True)
        ap.add_argument("--max-bytes", type=int, required=True)
        ap.add_argument("--summary", required=True)
        ap.add_argument("--idle", type=float, required=True)
        return asyncio.run(serve(ap.parse_args()))
    args = options()
    soak = Soak(args)
    ok = False
    try:
        try:
            asyncio.run(soak.run())
        except asyncio.CancelledError:
            pass
        except (RuntimeError, OSError) as e:
            soak.reasons.append(f"run failed: {e}")
            if soak.load_start is None:
                say(f"set-up failed: {e}")
                return 2
        # The targets write their counts when stopped.
        soak.procs.stop(soak.target)
        ok = soak.report()
    finally:
        soak.close()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
