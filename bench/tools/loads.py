"""Load generators: iperf3 for TCP and UDP throughput, wrk for HTTP request rates."""

import json
import os
import re
import subprocess

from procs import wait_listening

HOST = "127.0.0.1"
DATAGRAM = 1400


class LoadError(Exception):
    pass


def _run(argv, timeout):
    try:
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise LoadError(f"{argv[0]} did not finish within {timeout:.0f} s")
    return done


def _tail(path, offset, lines=3):
    """The last lines a log gained since offset, on one line."""
    try:
        with open(path, errors="replace") as f:
            f.seek(offset)
            text = [line.strip() for line in f.read().splitlines() if line.strip()]
    except OSError:
        return "(no log)"
    return " / ".join(text[-lines:]) or "(nothing)"


class Iperf:
    """A one-test iperf3 server per measurement, so a broken test never leaves it stuck."""

    def __init__(self, procs, workdir, server_port):
        self.procs, self.workdir, self.server_port = procs, workdir, server_port

    def _client(self, port, extra, seconds):
        log = os.path.join(self.workdir, "iperf3-server.log")
        offset = os.path.getsize(log) if os.path.exists(log) else 0
        server = self.procs.start(["iperf3", "-s", "-1", "-B", HOST, "-p", str(self.server_port)], stdout=log,
                                  stderr=log)
        try:
            if not wait_listening(self.server_port, "tcp", 5, server):
                raise LoadError("iperf3 server did not start")
            done = _run(["iperf3", "-c", HOST, "-p", str(port), "-t", str(seconds), "-J", "--connect-timeout",
                         "3000", *extra], seconds + 20)
        except LoadError as e:
            raise LoadError(f"{e}; the server saw: {_tail(log, offset)}")
        finally:
            self.procs.stop(server, grace=1)
        try:
            report = json.loads(done.stdout)
        except ValueError:
            raise LoadError(f"iperf3: {(done.stderr or done.stdout).strip()[:160]}")
        if report.get("error"):
            raise LoadError(f"iperf3: {report['error']}")
        return report["end"]

    def tcp_gbits(self, port, seconds, streams):
        end = self._client(port, ["-P", str(streams)], seconds)
        return end["sum_received"]["bits_per_second"] / 1e9

    def udp_step(self, port, seconds, mbits, flows=1):
        """One run at a fixed offered rate (in all, shared by `flows` client sockets of one iperf3):
        (delivered datagrams/s, loss %, offered rate reached)."""
        extra = ["-P", str(flows)] if flows > 1 else []
        # iperf3's -b is per stream.
        end = self._client(port, ["-u", "-l", str(DATAGRAM), "-b", f"{mbits / flows:.0f}M", "-w", "4M", *extra],
                           seconds)
        received, sent = end["sum_received"], end["sum_sent"]
        delivered = (received["packets"] - received["lost_packets"]) / max(received["seconds"], 1e-9)
        reached = sent["bits_per_second"] / (mbits * 1e6)
        return delivered, received["lost_percent"], reached


def udp_capacity(step, start_mbits=200.0, top_mbits=6400.0, floor_mbits=12.0, bisections=2, retries=1):
    """Highest delivered datagram rate with under 1 % loss. The offered rate doubles until loss
    reaches 1 % (or halves until it stays below), then the gap is halved `bisections` times.
    Returns (best datagrams/s or None, trace of (offered Mbit/s, delivered/s, loss %), errors)."""
    best, trace, errors = None, [], []

    def attempt(mbits):
        nonlocal best
        reached = 1.0
        for _ in range(retries + 1):
            try:
                delivered, loss, reached = step(mbits)
            except LoadError as e:
                # A run that breaks counts as total loss; the caller reports why.
                errors.append(f"at {mbits:.0f} Mbit/s: {e}")
                delivered, loss = 0.0, 100.0
            trace.append((mbits, delivered, loss))
            if loss < 1.0:
                best = max(best or 0.0, delivered)
                return True, reached
        return False, reached

    passed, failed = None, None
    rate = start_mbits
    while rate <= top_mbits:
        ok, reached = attempt(rate)
        if not ok:
            failed = rate
            break
        passed = rate
        # The sender itself cannot go faster: higher offers measure nothing new.
        if reached < 0.9:
            break
        rate *= 2
    while passed is None and failed is not None and failed / 2 >= floor_mbits:
        ok, _ = attempt(failed / 2)
        if ok:
            passed = failed / 2
        else:
            failed /= 2
    if passed is not None and failed is not None:
        low, high = passed, failed
        for _ in range(bisections):
            mid = (low + high) / 2
            ok, _ = attempt(mid)
            if ok:
                low = mid
            else:
                high = mid
    return best, trace, errors


_UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3}


def _ms(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text)
    if not m:
        raise LoadError(f"wrk: unreadable latency {text!r}")
    return float(m.group(1)) * _UNITS[m.group(2)]


def wrk(port, seconds, close=False, connections=50, threads=2):
    """Returns dict(rate, p99_ms, errors) for tiny HTTP answers."""
    argv = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--latency", "--timeout", "5s"]
    if close:
        argv += ["-H", "Connection: close"]
    done = _run(argv + [f"http://{HOST}:{port}/"], seconds + 30)
    out = done.stdout
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    p99 = re.search(r"^\s+99%\s+(\S+)", out, re.M)
    if done.returncode != 0 or not rate or not p99:
        raise LoadError(f"wrk: {(done.stderr or out).strip()[:160]}")
    errors = []
    sock = re.search(r"Socket errors: (.*)", out)
    if sock:
        errors.append("socket errors: " + sock.group(1).strip())
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if bad:
        errors.append(f"non-2xx answers: {bad.group(1)}")
    total = re.search(r"(\d+) requests in", out)
    if total and int(total.group(1)) == 0:
        errors.append("no request completed")
    return {"rate": float(rate.group(1)), "p99_ms": _ms(p99.group(1)), "errors": errors}
