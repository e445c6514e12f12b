#!/usr/bin/env python3
"""Data-path benchmark of the gateway beside HAProxy, nginx stream and socat on loopback.

Normally started through bench/run.sh, which installs the peers and builds the gateway."""

import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import controls
import loads
import scale10k
from procs import (Procs, cpu_seconds, descendants, listening_ports, rss_kb, settled_rss_kb, thread_cpu_seconds,
                   wait_listening)
from proxies import Gateway, HAProxy, NginxStream, Socat, start_http_backend
from report import Figure, kilo, render

TOOLS = os.path.dirname(os.path.abspath(__file__))
# PORT_FWD_RATE_LIMIT values of the limiter phase, in MB/s (10^6 bytes).
LIMITS_MB = (10, 100)
# The limiter phase's variants: the process-wide limiter, then one task's own rate (rateLimit).
LIMIT_VARIANTS = (("limit", "rate limit"), ("tasklimit", "task's own rate limit"))
# The peers of the TCP figures; HAProxy's splice variant only matters for bulk throughput.
TCP_PEERS = ("haproxy", "nginx")
THROUGHPUT_PEERS = ("haproxy", "haproxy_splice", "nginx")
# Goal for the resident memory one idle relay costs the gateway, in KiB.
IDLE_RELAY_KIB = 2.0
# The memory goal is judged on this many idle relays: enough that a fresh process's first
# allocations weigh little, few enough for every peer's default limits.
IDLE_RANGE = (2000, 4000)
# Client sockets of the several-flow UDP figure (one iperf3 with -P), and sessions per timed round
# of the session set-up figure (every round's stay open in the forwarders until their time-out:
# a warm-up third and three rounds, 8,000 in all, stay under the 8,470 connections the gateway's
# descriptors allow at an open-file limit of 20,000).
UDP_FLOWS = 4
# The share of the direct rate the gateway's one-flow UDP rate should reach.
UDP_DIRECT_SHARE = 0.7
UDP_SESSIONS = 2400


def say(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", file=sys.stderr, flush=True)


class Ports:
    """Fixed unprivileged ports below the ephemeral range, so no client socket can take them."""

    def __init__(self, base, tasks):
        self.iperf, self.http, self.silent, self.echo = base + 1, base + 2, base + 3, base + 4
        self.panel = base + 99
        self.slot = {"haproxy": base + 10, "haproxy_splice": base + 20, "nginx": base + 30, "socat": base + 40,
                     "gateway": base + 50}
        self.tasks = list(range(base + 1000, base + 1000 + tasks))

    def route(self, peer, n):
        """Listen port of route n (0 iperf, 1 http, 2 silent, 3 echo) on a peer."""
        if peer == "direct":
            return [self.iperf, self.http, self.silent, self.echo][n]
        return self.slot[peer] + n

    def all(self, tasks=True):
        fixed = [self.iperf, self.http, self.silent, self.echo, self.panel]
        return fixed + [s + n for s in self.slot.values() for n in range(4)] + (self.tasks if tasks else [])


def rotated(order, r):
    """Round r's order. Rates move by about 10 % from one run to the next on a shared machine, so
    every forwarder is measured in several rounds and the median counts; each round is rotated by r
    and every other one reversed, so that no forwarder always follows the same one (the direct run
    and socat's forks leave the most behind)."""
    k = r % len(order)
    turned = order[k:] + order[:k]
    return turned[::-1] if r % 2 else turned


class Bench:
    def __init__(self, args):
        self.args = args
        self.procs = Procs()
        self.workdir = tempfile.mkdtemp(prefix="pfbench.")
        self.ports = Ports(args.base_port, args.tasks)
        self.notes = []
        self.backend_text = None
        self.gateway_logs = []
        self.phase = "setup"
        self.session_sources = []
        q = args.quick
        self.figures = {
            # Every TCP figure is compared with the best of HAProxy and nginx stream in the same run.
            "tcp1": Figure("tcp1", "TCP throughput, 1 stream", "Gbit/s", True, THROUGHPUT_PEERS, min_advantage=1.0),
            "tcp8": Figure("tcp8", "TCP throughput, 8 streams", "Gbit/s", True, THROUGHPUT_PEERS, min_advantage=1.0),
            "rps": Figure("rps", "HTTP keep-alive, 50 conns", "req/s", True, TCP_PEERS, min_advantage=1.1, fmt=kilo),
            "p99": Figure("p99", "HTTP keep-alive p99 latency", "ms", False, TCP_PEERS, min_advantage=1.0),
            "cps": Figure("cps", "new connections (Connection: close)", "conn/s", True, TCP_PEERS,
                          min_advantage=1.1, fmt=kilo),
            "rps_cpu": Figure("rps_cpu", "CPU per keep-alive request", "us", False, TCP_PEERS, fmt="{:.1f}"),
            "cps_cpu": Figure("cps_cpu", "CPU per new connection", "us", False, TCP_PEERS, fmt="{:.1f}"),
            "idle": Figure("idle", f"memory per idle relay ({args.idle} relays)", "KiB", False, TCP_PEERS,
                           at_most=IDLE_RELAY_KIB, fmt="{:.2f}"),
            "udp": Figure("udp", "UDP 1400 B datagrams, <1% loss", "dgram/s", True, ("nginx",), min_advantage=2.0,
                          fmt=kilo),
            "udp_flows": Figure("udp_flows", f"UDP 1400 B, {UDP_FLOWS} flows, <1% loss", "dgram/s", True,
                                ("nginx",), min_advantage=1.0, fmt=kilo),
            "udp_sessions": Figure("udp_sessions", "new UDP sessions (1 datagram + echo)", "sess/s", True,
                                   ("nginx",), fmt=kilo),
            "tasks_time": Figure("tasks_time", f"{args.tasks} tasks: start all via API", "s", False,
                                 note="all start, all relay"),
            "tasks_rss": Figure("tasks_rss", f"{args.tasks} tasks running: resident memory", "MiB", False,
                                fmt="{:.1f}"),
            "tasks_per": Figure("tasks_per", f"{args.tasks} tasks running: memory per task", "KiB", False,
                                fmt="{:.1f}"),
            "relays_ok": Figure("relays_ok", f"{args.relays} concurrent relays, byte-exact", "relays", True,
                                fmt="{:.0f}", note=f"all {args.relays} exact"),
            "relays_rss": Figure("relays_rss", f"{args.relays} relays open: resident memory", "MiB", False,
                                 fmt="{:.1f}"),
            "relays_per": Figure("relays_per", f"{args.relays} relays open: memory per relay", "KiB", False,
                                 fmt="{:.2f}"),
        }
        for prefix, title in LIMIT_VARIANTS:
            for mb in LIMITS_MB:
                for streams in (1, 8):
                    key = f"{prefix}{mb}_{streams}"
                    self.figures[key] = Figure(key, f"{title} {mb} MB/s, {streams} stream{'s' * (streams > 1)}",
                                               "MB/s", True, fmt="{:.2f}", note=f"within 5 % of {mb}")
        self.figures.update(controls.figures())
        self.figures.update(scale10k.figures())
        self.seconds = args.duration if args.duration else (2 if q else 10)
        self.udp_seconds = 1 if q else 2
        if not args.rounds:
            args.rounds = 1 if q else 3
        # The rounds share the load time of one figure: about S for iperf3, 2S for wrk, per forwarder.
        rounds = args.rounds
        self.iperf_seconds = max(2, round(self.seconds / rounds)) if rounds > 1 else self.seconds
        self.wrk_seconds = max(2, self.seconds * 2 // rounds) if rounds > 1 else self.seconds

    def note(self, text):
        if text not in self.notes:
            self.notes.append(text)
        say("note: " + text)

    def record(self, key, peer, measure):
        """Runs one measurement; a failure is noted and shown as 'err' instead of ending the run."""
        try:
            value = measure()
        except (loads.LoadError, RuntimeError, OSError, KeyError, ValueError, subprocess.TimeoutExpired) as e:
            self.figures[key].values[peer] = None
            self.note(f"{self.figures[key].title} / {peer}: {e}")
            return None
        self.figures[key].values[peer] = value
        say(f"{self.figures[key].title} / {peer}: {value if isinstance(value, str) else round(value, 3)}")
        return value

    def check_ports(self):
        taken = listening_ports("tcp") | listening_ports("udp")
        # The task ports are the scale phase's alone.
        busy = [p for p in self.ports.all("scale" in self.args.only.split(",")) if p in taken]
        if busy:
            raise SystemExit(f"ports already in use: {busy[:10]}; pick another --base-port")

    say = staticmethod(say)

    def gateway(self, name, console=True, settings=None, task_rate=0, task_keys=None):
        workdir = os.path.join(self.workdir, name)
        os.makedirs(workdir, exist_ok=True)
        log = os.path.join(workdir, "console.log") if console else None
        self.gateway_logs.append((name, workdir))
        return Gateway(self.procs, workdir, self.args.gateway, self.ports.panel, console_log=log, settings=settings,
                       task_rate=task_rate, task_keys=task_keys)

    def peer_dir(self, name):
        path = os.path.join(self.workdir, name)
        os.makedirs(path, exist_ok=True)
        return path

    def start_peers(self, routes, which, gateway_console=True):
        started = {}
        makers = {
            "haproxy": lambda: HAProxy(self.procs, self.peer_dir(f"{self.phase}-haproxy")),
            "haproxy_splice": lambda: HAProxy(self.procs, self.peer_dir(f"{self.phase}-haproxy-splice"), splice=True),
            "nginx": lambda: NginxStream(self.procs, self.peer_dir(f"{self.phase}-nginx")),
            "socat": lambda: Socat(self.procs, self.peer_dir(f"{self.phase}-socat")),
            "gateway": lambda: self.gateway(f"gateway-{self.phase}", console=gateway_console),
        }
        for peer in which:
            fwd = makers[peer]()
            peer_routes = [(self.ports.route(peer, n), target, udp) for n, target, udp in routes]
            try:
                fwd.start(peer_routes)
            except (RuntimeError, OSError) as e:
                fwd.stop()
                self.note(f"{peer} did not start: {e}")
                continue
            if peer == "gateway":
                self.note(f"gateway panel: {fwd.login_note}")
            started[peer] = fwd
        return started

    def start_backend(self):
        """The HTTP server wrk talks to through every forwarder: an nginx of its own, with its
        config, pid file and prefix in its own directory. It must never be the nginx that proxies
        the stream: one nginx doing both would hand a relayed connection to a server in its own
        worker processes, so its short-connection figure would come out inflated, and its CPU time
        would mix the proxy's work with the server's."""
        prefix = self.peer_dir("http-backend")
        backend = start_http_backend(self.procs, prefix, self.ports.http)
        self.backend_text = f"HTTP backend: an nginx of its own (pid {backend.pid}, prefix {prefix})"
        say(self.backend_text)
        return backend

    def check_backend_apart(self, backend, peers):
        """Ends the run if any forwarder shares a process with the HTTP backend."""
        server = set(descendants(backend.pid))
        for name, fwd in peers.items():
            for proc in fwd.started:
                shared = server & set(descendants(proc.pid))
                if shared:
                    raise SystemExit(f"{name} shares processes {sorted(shared)} with the HTTP backend")

    def run_tcp_and_http(self):
        backend = self.start_backend()
        iperf = loads.Iperf(self.procs, self.peer_dir("iperf3"), self.ports.iperf)
        routes = [(0, self.ports.iperf, False), (1, self.ports.http, False)]
        peers = self.start_peers(routes, ["haproxy", "haproxy_splice", "nginx", "socat", "gateway"])
        order = ["direct"] + [p for p in ("haproxy", "haproxy_splice", "nginx", "socat", "gateway") if p in peers]
        try:
            self.check_backend_apart(backend, peers)
            self.measure_throughput(iperf, order)
            # splice-auto changes nothing for answers of a few bytes.
            wrk_order = [p for p in order if p != "haproxy_splice"]
            for close in (False, True):
                self.measure_requests(peers, wrk_order, close)
        finally:
            for fwd in peers.values():
                fwd.stop()
            self.procs.stop(backend)

    def measure_throughput(self, iperf, order):
        """iperf3 with 1 and 8 streams through each forwarder, in rounds; the median counts."""
        for streams, key in ((1, "tcp1"), (8, "tcp8")):
            samples = {peer: [] for peer in order}
            for r in range(self.args.rounds):
                for peer in rotated(order, r):
                    port = self.ports.route(peer, 0)
                    try:
                        gbits = iperf.tcp_gbits(port, self.iperf_seconds, streams)
                    except (loads.LoadError, OSError, subprocess.TimeoutExpired) as e:
                        self.note(f"iperf3 {streams} stream(s) / {peer}: {e}")
                        continue
                    samples[peer].append(gbits)
                    say(f"round {r + 1}: iperf3 {streams} stream(s) / {peer}: {gbits:.2f} Gbit/s")
            for peer, values in samples.items():
                self.record_median(key, peer, values)

    def wrk_once(self, fwd, peer, close):
        """One wrk run through a peer; with the forwarder's CPU time per request when it can be told."""
        pid = fwd.pid if fwd else None
        cpu_before = cpu_seconds(pid) if pid else None
        result = loads.wrk(self.ports.route(peer, 1), self.wrk_seconds, close=close)
        # socat's forks end with their connections: their time cannot be told apart.
        if pid and peer != "socat" and result["rate"] > 0:
            used = cpu_seconds(pid) - cpu_before
            result["cpu_us"] = 1e6 * used / (result["rate"] * self.wrk_seconds)
        return result

    def measure_requests(self, peers, order, close):
        """wrk keep-alive (requests/s, p99, CPU per request) or with Connection: close (new
        connections/s, CPU per connection), in rounds; the median of each figure counts."""
        key = "cps" if close else "rps"
        mode = "close" if close else "keep-alive"
        samples = {peer: [] for peer in order}
        for r in range(self.args.rounds):
            for peer in rotated(order, r):
                try:
                    result = self.wrk_once(peers.get(peer), peer, close)
                except (loads.LoadError, OSError, subprocess.TimeoutExpired) as e:
                    self.note(f"wrk {mode} / {peer}: {e}")
                    continue
                samples[peer].append(result)
                cpu_text = f", CPU {result['cpu_us']:.1f} us/req" if "cpu_us" in result else ""
                say(f"round {r + 1}: wrk {mode} / {peer}: {result['rate']:.0f} req/s, "
                    f"p99 {result['p99_ms']:.2f} ms{cpu_text}")
                for e in result["errors"]:
                    self.note(f"wrk {mode} / {peer}: {e}")
        for peer, results in samples.items():
            self.record_median(key, peer, [x["rate"] for x in results])
            if not close:
                self.record_median("p99", peer, [x["p99_ms"] for x in results])
            cpu = [x["cpu_us"] for x in results if "cpu_us" in x]
            if cpu:
                self.record_median(key + "_cpu", peer, cpu)

    def record_median(self, key, peer, values):
        """The median of a peer's rounds; 'err' in the table when no round worked."""
        if not values:
            self.figures[key].values[peer] = None
            return
        value = statistics.median(values)
        self.figures[key].values[peer] = value
        say(f"{self.figures[key].title} / {peer}: median {value:.3f} of {len(values)}")

    def run_udp(self):
        iperf = loads.Iperf(self.procs, self.peer_dir("iperf3-udp"), self.ports.iperf)
        log = os.path.join(self.workdir, "udp-echo.log")
        echo = self.procs.start([sys.executable, os.path.join(TOOLS, "udp_sessions.py"), "serve", "--port",
                                 str(self.ports.echo)], stdout=log, stderr=log)
        # Without a console file: the gateway writes a line per datagram.
        peers = self.start_peers([(0, self.ports.iperf, True), (3, self.ports.echo, True)],
                                 ["nginx", "socat", "gateway"], gateway_console=False)
        order = ["direct"] + [p for p in ("nginx", "socat", "gateway") if p in peers]
        try:
            if not wait_listening(self.ports.echo, "udp", 10, echo):
                raise RuntimeError("UDP echo target did not start")
            for flows, key in ((1, "udp"), (UDP_FLOWS, "udp_flows")):
                for peer in order:
                    self.udp_capacity_of(iperf, peer, peers.get(peer), flows, key)
                mine, direct = self.figures[key].numeric("gateway"), self.figures[key].numeric("direct")
                if mine and direct:
                    goal = f" (goal: at least {UDP_DIRECT_SHARE}x)" if flows == 1 else ""
                    self.note(f"{self.figures[key].title}: gateway / direct {mine / direct:.2f}x{goal}")
            # socat forks a process per client: thousands of sessions say nothing about it.
            for peer in [p for p in order if p != "socat"]:
                self.udp_sessions_of(peer)
        finally:
            for fwd in peers.values():
                fwd.stop()
            self.procs.stop(echo)

    def udp_capacity_of(self, iperf, peer, fwd, flows, key):
        """The highest delivered rate under 1 % loss through one peer, with `flows` client sockets;
        for the gateway with several flows also how its threads shared the work."""
        port = self.ports.route(peer, 0)
        quick = self.args.quick
        trace = []
        pid = fwd.pid if fwd and peer == "gateway" and flows > 1 else None
        before = thread_cpu_seconds(pid) if pid else {}

        def measure():
            best, steps, errors = loads.udp_capacity(lambda m: iperf.udp_step(port, self.udp_seconds, m, flows),
                                                     bisections=1 if quick else 2, retries=0 if quick else 1)
            trace.extend(steps)
            for e in errors:
                self.note(f"UDP {flows} flow(s) / {peer}: {e}")
            if best is None:
                raise RuntimeError("no offered rate stayed under 1 % loss")
            return best

        self.record(key, peer, measure)
        say("  offered Mbit/s -> delivered dgram/s (loss %): " +
            ", ".join(f"{m:.0f}->{d:.0f} ({l:.1f})" for m, d, l in trace))
        if pid:
            after = thread_cpu_seconds(pid)
            used = sorted((after[t] - before.get(t, 0.0) for t in after), reverse=True)
            total = sum(used)
            if total > 0:
                shares = ", ".join(f"{100 * u / total:.0f} %" for u in used[:3])
                self.note(f"gateway, UDP {flows} flows: CPU of its busiest threads {shares} of {total:.1f} s")

    def udp_sessions_of(self, peer):
        """New UDP sessions a second through one peer: the median of a few rounds, each from fresh
        client ports."""
        port = self.ports.route(peer, 3)
        rates = []
        # The first round, untimed, warms the forwarder's tables and pools.
        for n in range(2 if self.args.quick else 4):
            count = UDP_SESSIONS // 3 if n == 0 else UDP_SESSIONS
            try:
                # A source address of its own each round: no client address is ever seen twice.
                r = self.tool(["udp_sessions.py", "run", "--port", str(port), "--count", str(count), "--source",
                               f"127.0.{len(self.session_sources) + 1}.1"], timeout=120)
                self.session_sources.append(peer)
            except (RuntimeError, OSError, ValueError, subprocess.TimeoutExpired) as e:
                self.note(f"UDP sessions / {peer}: {e}")
                continue
            say(f"UDP sessions / {peer}: {r}")
            if r["failed"]:
                self.note(f"UDP sessions / {peer}: {r['failed']} of {count} unanswered in a round")
            if count == UDP_SESSIONS:
                rates.append(r["rate"])
        self.record_median("udp_sessions", peer, rates)

    def tool(self, argv, timeout):
        done = subprocess.run([sys.executable, os.path.join(TOOLS, argv[0])] + argv[1:], capture_output=True,
                              text=True, timeout=timeout, stdin=subprocess.DEVNULL)
        lines = done.stdout.strip().splitlines()
        if not lines:
            raise RuntimeError(f"{argv[0]} printed nothing: {done.stderr.strip()[-300:]}")
        return json.loads(lines[-1])

    def run_rate_limit(self):
        """Uploads through a gateway limited by PORT_FWD_RATE_LIMIT, then through a task limited by its own
        rateLimit; the rate reached after the first second."""
        seconds = max(self.seconds, 3)
        listen = self.ports.route("gateway", 0)
        for (prefix, title), mb in ((v, mb) for v in LIMIT_VARIANTS for mb in LIMITS_MB):
            rate = mb * 1_000_000
            if prefix == "limit":
                gw = self.gateway(f"gateway-{prefix}{mb}", settings={"PORT_FWD_RATE_LIMIT": str(rate)})
            else:
                gw = self.gateway(f"gateway-{prefix}{mb}", task_rate=rate)
            try:
                gw.start([(listen, self.ports.iperf, False)])
            except (RuntimeError, OSError) as e:
                gw.stop()
                self.note(f"gateway with a {title} of {mb} MB/s did not start: {e}")
                continue
            try:
                for streams in (1, 8):
                    key = f"{prefix}{mb}_{streams}"

                    def measure():
                        r = self.tool(["rate_limit.py", "--port", str(listen), "--sink-port", str(self.ports.iperf),
                                       "--streams", str(streams), "--seconds", str(seconds)], timeout=seconds + 60)
                        for e in r["errors"]:
                            self.note(f"{self.figures[key].title}: {e}")
                        say(f"  {r['first_second'] / 1e6:.1f} MB in the first second, "
                            f"longest stall after it {r['longest_stall']:.2f} s")
                        return r["rate"] / 1e6

                    rate = self.record(key, "gateway", measure)
                    if rate is not None:
                        self.figures[key].verdict = "yes" if abs(rate - mb) <= 0.05 * mb else "NO"
            finally:
                gw.stop()

    def run_idle_memory(self):
        low, high = IDLE_RANGE
        if not low <= self.args.idle <= high:
            self.note(f"memory per idle relay taken over {self.args.idle} relays; its goal is meant for "
                      f"{low} to {high}")
        for peer in ("haproxy", "nginx", "gateway"):
            # A fresh process each time: one that served earlier tests keeps its pools and reads lower.
            fwd = self.start_peers([(2, self.ports.silent, False)], [peer]).get(peer)
            if fwd is None:
                self.figures["idle"].values[peer] = None
                continue
            try:
                def measure():
                    r = self.tool(["idle_relays.py", "--port", str(self.ports.route(peer, 2)), "--target-port",
                                   str(self.ports.silent), "--count", str(self.args.idle), "--pid", str(fwd.pid)],
                                  timeout=120)
                    if r["relayed"] != self.args.idle:
                        self.note(f"idle relays / {peer}: only {r['relayed']} of {self.args.idle} reached the "
                                  f"target ({r['failed']} connects failed)")
                    if r["bytes_per_relay"] is None:
                        raise RuntimeError("no relay reached the target")
                    return r["bytes_per_relay"] / 1024

                self.record("idle", peer, measure)
            finally:
                fwd.stop()
        self.figures["idle"].values["socat"] = "1 proc/relay"

    def run_scale(self):
        log = os.path.join(self.workdir, "echo.log")
        echo = self.procs.start([sys.executable, os.path.join(TOOLS, "echo_relays.py"), "serve", "--port",
                                 str(self.ports.echo)], stdout=log, stderr=log)
        try:
            if not wait_listening(self.ports.echo, "tcp", 10, echo):
                raise RuntimeError("echo target did not start")
            self.scale_tasks()
            self.scale_relays()
        finally:
            self.procs.stop(echo)

    def scale_tasks(self):
        n = self.args.tasks
        gw = self.gateway("gateway-tasks")
        try:
            ids = [f"task_{i + 1}" for i in range(n)]
            gw.launch([(ids[i], self.ports.tasks[i], self.ports.echo) for i in range(n)])
            self.note(f"gateway panel ({n} tasks): {gw.login_note}")
            before = rss_kb(gw.pid)
            started, failures, seconds = gw.start_tasks(ids)
            if failures:
                self.note(f"{len(failures)} of {n} task starts refused, first: {failures[0]}")
            right_after = rss_kb(gw.pid)
            rss, settle = settled_rss_kb(gw.pid)
            if rss > 1.2 * right_after:
                self.note(f"{n} tasks: resident memory kept growing after the starts returned: "
                          f"{right_after / 1024:.0f} MB right after, {rss / 1024:.0f} MB {settle:.0f} s later")
            r = self.tool(["echo_relays.py", "check", "--ports", f"{self.ports.tasks[0]}-{self.ports.tasks[-1]}",
                           "--count", str(n), "--bytes", "64"], timeout=120)
            relaying = r["exact"]
            say(f"{n} tasks: {started} started in {seconds:.2f} s, {relaying} relay an echo, rss {rss} KiB")
            self.figures["tasks_time"].values["gateway"] = seconds
            self.figures["tasks_rss"].values["gateway"] = rss / 1024
            self.figures["tasks_per"].values["gateway"] = (rss - before) / n
            ok = started == n and relaying == n
            self.figures["tasks_time"].verdict = "yes" if ok else "NO"
            if relaying != n:
                self.note(f"{n} tasks: only {relaying} relayed an echo ({r})")
        except (RuntimeError, OSError, ValueError, subprocess.TimeoutExpired) as e:
            self.figures["tasks_time"].values["gateway"] = None
            self.figures["tasks_time"].verdict = "NO"
            self.note(f"{n} tasks: {e}")
        finally:
            gw.stop()

    def scale_relays(self):
        n = self.args.relays
        gw = self.gateway("gateway-relays")
        try:
            gw.start([(self.ports.route("gateway", 3), self.ports.echo, False)])
            r = self.tool(["echo_relays.py", "check", "--ports", str(self.ports.route("gateway", 3)), "--count",
                           str(n), "--bytes", "4096", "--pid", str(gw.pid)], timeout=180)
            say(f"{n} relays: {r}")
            self.figures["relays_ok"].values["gateway"] = r["exact"]
            self.figures["relays_ok"].verdict = "yes" if r["exact"] == n else "NO"
            self.figures["relays_rss"].values["gateway"] = r["rss_after_kb"] / 1024
            self.figures["relays_per"].values["gateway"] = (r["rss_after_kb"] - r["rss_before_kb"]) / n
            if r["exact"] != n:
                self.note(f"{n} relays: {r}")
        except (RuntimeError, OSError, ValueError, subprocess.TimeoutExpired) as e:
            self.figures["relays_ok"].values["gateway"] = None
            self.figures["relays_ok"].verdict = "NO"
            self.note(f"{n} relays: {e}")
        finally:
            gw.stop()

    def scan_gateway_logs(self):
        """Errors and warnings the gateway printed, grouped by kind (task names and numbers left out)."""
        for name, workdir in self.gateway_logs:
            for log in ("console.log", "stderr.log"):
                path = os.path.join(workdir, log)
                if not os.path.exists(path):
                    continue
                kinds = {}
                with open(path, errors="replace") as f:
                    for line in f:
                        if "[ERROR]" in line or "⚠" in line or "panic" in line.lower():
                            kind = re.sub(r"\[task_\w+\]|\d+", "#", line.strip())[:160]
                            kinds[kind] = kinds.get(kind, 0) + 1
                for kind, count in sorted(kinds.items(), key=lambda kv: -kv[1])[:3]:
                    self.notes.append(f"gateway {name} {log}: {count} x {kind}")

    def run(self):
        self.check_ports()
        say(f"work directory {self.workdir}; load average {os.getloadavg()}")
        began = time.monotonic()
        phases = {"tcp": self.run_tcp_and_http, "udp": self.run_udp, "limit": self.run_rate_limit,
                  "memory": self.run_idle_memory, "scale": self.run_scale, "controls": lambda: controls.run(self),
                  "scale10k": lambda: scale10k.run(self)}
        for name in self.args.only.split(","):
            say(f"phase {name}")
            self.phase = name
            phases[name]()
        self.scan_gateway_logs()
        elapsed = time.monotonic() - began
        print(render(list(self.figures.values())))
        print()
        ran = self.args.only.split(",")
        parts = [f"duration {elapsed:.0f} s"]
        if "tcp" in ran:
            parts.append(f"{self.args.rounds} round(s) per TCP figure in rotated order, median shown: "
                         f"iperf3 {self.iperf_seconds} s, wrk {self.wrk_seconds} s each")
        if "udp" in ran:
            parts.append(f"UDP steps {self.udp_seconds} s")
        print("; ".join(parts) + f"; load average at the end {tuple(round(x, 2) for x in os.getloadavg())}")
        if self.backend_text:
            print(f"{self.backend_text}, apart from every forwarder's processes")
        for n in self.notes:
            print(f"- {n}")

    def close(self):
        self.procs.stop_all()
        if self.args.keep:
            say(f"kept {self.workdir}")
        else:
            shutil.rmtree(self.workdir, ignore_errors=True)


def main():
    here = os.path.dirname(TOOLS)
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--quick", action="store_true", help="short runs (about 2 minutes in all)")
    ap.add_argument("--duration", type=int, default=0,
                    help="load seconds per forwarder and figure (default 10, quick 2): iperf3 runs take "
                         "S/rounds, wrk runs 2S/rounds, at least 2 s each")
    ap.add_argument("--rounds", type=int, default=0,
                    help="iperf3 and wrk runs per forwarder, in rotated order, median taken (default 3, quick 1)")
    ap.add_argument("--gateway", default=os.path.join(os.path.dirname(here), "build-bench", "portfwd"))
    ap.add_argument("--base-port", type=int, default=20000)
    ap.add_argument("--idle", type=int, default=4000,
                    help=f"idle relays for the memory figure ({IDLE_RANGE[0]} to {IDLE_RANGE[1]})")
    ap.add_argument("--tasks", type=int, default=1000, help="tasks started at once")
    ap.add_argument("--relays", type=int, default=8000, help="concurrent relays through one task")
    ap.add_argument("--only", default="tcp,udp,limit,memory,scale,controls",
                    help="phases to run, comma-separated (scale10k only when named)")
    ap.add_argument("--keep", action="store_true", help="keep the work directory with configs and logs")
    args = ap.parse_args()
    if not 0 <= args.rounds <= 20 or not 0 <= args.duration <= 600:
        ap.error("--rounds must be at most 20 and --duration at most 600")
    if not (1024 < args.base_port and args.base_port + 1000 + args.tasks < 65536):
        ap.error("ports must stay between 1024 and 65536")
    if args.base_port + 1000 + args.tasks >= 32768:
        # Each port is checked free before the run; a client socket may still take one later.
        say(f"warning: ports from {args.base_port} reach into the usual ephemeral range (from 32768)")
    for phase in args.only.split(","):
        if phase not in ("tcp", "udp", "limit", "memory", "scale", "controls", "scale10k"):
            ap.error(f"unknown phase {phase}")
    if "scale10k" in args.only.split(",") and args.base_port + 1000 + scale10k.TASKS >= 32768:
        ap.error(f"scale10k needs {scale10k.TASKS} ports from --base-port + 1000, below 32768")
    if not os.access(args.gateway, os.X_OK):
        ap.error(f"no gateway binary at {args.gateway}")

    def terminate(signum, _frame):
        raise SystemExit(128 + signum)

    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, terminate)
    bench = Bench(args)
    try:
        bench.run()
    finally:
        bench.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
