"""Processes started by the benchmark: start, stop, resident memory, listening ports."""

import os
import signal
import subprocess
import time


class Procs:
    """Every process the benchmark starts, each in its own process group so that its
    children (nginx workers, socat forks) go with it."""

    def __init__(self):
        self.running = []

    def start(self, argv, *, cwd=None, env=None, stdout=None, stderr=None):
        out = open(stdout, "ab") if isinstance(stdout, str) else subprocess.DEVNULL
        err = open(stderr, "ab") if isinstance(stderr, str) else subprocess.DEVNULL
        try:
            proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                    start_new_session=True)
        finally:
            if out is not subprocess.DEVNULL:
                out.close()
            if err is not subprocess.DEVNULL:
                err.close()
        self.running.append(proc)
        return proc

    def stop(self, proc, grace=5.0):
        if proc not in self.running:
            return
        self.running.remove(proc)
        for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, 5.0)):
            try:
                os.killpg(proc.pid, sig)
            except ProcessLookupError:
                break
            try:
                proc.wait(timeout=wait)
            except subprocess.TimeoutExpired:
                continue
            # The leader is gone; its group may still hold forked children.
            if not group_alive(proc.pid):
                break
        try:
            proc.wait(timeout=1)
        except subprocess.TimeoutExpired:
            pass

    def stop_all(self):
        for proc in list(reversed(self.running)):
            self.stop(proc, grace=3.0)


def group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except (ProcessLookupError, PermissionError):
        return False


def _parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    # The command name may hold spaces and parentheses; the fields after the last ')' are plain.
    return int(text[text.rfind(")") + 2:].split()[1])


def descendants(pid):
    """pid and all processes below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            parent = _parent_of(int(entry))
            if parent is not None:
                children.setdefault(parent, []).append(int(entry))
    found, todo = [], [pid]
    while todo and len(found) < 100000:
        current = todo.pop()
        found.append(current)
        todo.extend(children.get(current, []))
    return found


def rss_kb(pid):
    """Resident memory of pid and its descendants, in KiB."""
    total = 0
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            pass
    return total


def _cpu_ticks(path):
    """(utime + stime, cutime + cstime) of a stat(5) file, or None when it is gone."""
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        return None
    fields = text[text.rfind(")") + 2:].split()
    # utime, stime, cutime, cstime are fields 14 to 17 of stat(5); here 11 to 14.
    return int(fields[11]) + int(fields[12]), int(fields[13]) + int(fields[14])


def cpu_seconds(pid):
    """CPU time (user + system) of pid and its descendants so far, with the children it has
    already reaped."""
    total = 0
    for p in descendants(pid):
        ticks = _cpu_ticks(f"/proc/{p}/stat")
        if ticks:
            total += ticks[0] + (ticks[1] if p == pid else 0)
    return total / os.sysconf("SC_CLK_TCK")


def thread_cpu_seconds(pid):
    """CPU time (user + system) of each thread of pid so far, by thread id."""
    found = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return found
    for tid in tids:
        ticks = _cpu_ticks(f"/proc/{pid}/task/{tid}/stat")
        if ticks:
            found[tid] = ticks[0] / os.sysconf("SC_CLK_TCK")
    return found


def listening_ports(proto="tcp"):
    """Ports with a TCP socket in LISTEN state (0A), or with any bound UDP socket."""
    ports = set()
    for name in (f"/proc/net/{proto}", f"/proc/net/{proto}6"):
        try:
            with open(name) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if proto == "udp" or fields[3] == "0A":
                        ports.add(int(fields[1].rsplit(":", 1)[1], 16))
        except OSError:
            pass
    return ports


def is_listening(port, proto="tcp"):
    return port in listening_ports(proto)


def wait_listening(port, proto="tcp", timeout=10.0, proc=None):
    """Waits without connecting (a probe connection would count as a client)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if is_listening(port, proto):
            return True
        if proc is not None and proc.poll() is not None:
            return False
        time.sleep(0.05)
    return False


def settled_rss_kb(pid, timeout=30.0, interval=1.0, tolerance=0.01):
    """Resident memory once it stops moving (two samples within 1 %), and the seconds that took."""
    began = time.monotonic()
    last = rss_kb(pid)
    while time.monotonic() - began < timeout:
        time.sleep(interval)
        now = rss_kb(pid)
        if abs(now - last) <= tolerance * max(last, 1):
            return now, time.monotonic() - began
        last = now
    return last, time.monotonic() - began
