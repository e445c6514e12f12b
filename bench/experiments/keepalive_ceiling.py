#!/usr/bin/env python3
"""Keep-alive requests through the gateway, HAProxy, nginx stream and the bare io_uring relay
(uring_relay.cpp), in rounds of rotated order: median req/s, p99 and CPU per request of each,
and each one's ratio against the better of HAProxy and nginx stream.

It answers one question: how much faster than the peers can any forwarder be on this machine
when its load generator and backend share its cores. Started through uring_ceiling.sh."""

import argparse
import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))

import loads  # noqa: E402
import proxies  # noqa: E402
from procs import Procs, cpu_seconds, wait_listening  # noqa: E402

BACKEND_PORT = 31900


class Bare(proxies.Forwarder):
    """The io_uring relay, with its own arguments."""

    def __init__(self, procs, workdir, label, argv):
        super().__init__(procs, workdir)
        self.label, self.argv = label, argv

    def start(self, routes):
        (listen, target, _), = routes
        log = os.path.join(self.workdir, self.label + ".log")
        self.started = [self.procs.start(self.argv[:1] + [str(listen), str(target)] + self.argv[1:],
                                         stdout=log, stderr=log)]
        if not wait_listening(listen, "tcp", 10, self.started[0]):
            raise RuntimeError(f"{self.label} is not listening (see {log})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--relay", required=True, help="the built uring_relay")
    parser.add_argument("--gateway", required=True, help="the gateway binary")
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--seconds", type=int, default=3, help="per wrk run")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="pfceiling.")
    procs = Procs()
    forwarders = {}
    try:
        proxies.start_http_backend(procs, work, BACKEND_PORT)
        made = {
            "gateway": lambda w: proxies.Gateway(procs, w, args.gateway, BACKEND_PORT + 99),
            "haproxy": lambda w: proxies.HAProxy(procs, w),
            "nginx": lambda w: proxies.NginxStream(procs, w),
            "uring": lambda w: Bare(procs, w, "uring", [args.relay, str(proxies.WORKERS)]),
            "uring-direct-send": lambda w: Bare(procs, w, "uring-direct-send",
                                                [args.relay, str(proxies.WORKERS), "--direct-send"]),
        }
        for n, (name, make) in enumerate(made.items()):
            workdir = os.path.join(work, name)
            os.makedirs(workdir)
            fwd = make(workdir)
            fwd.start([(BACKEND_PORT + 1 + n, BACKEND_PORT, False)])
            forwarders[name] = (fwd, BACKEND_PORT + 1 + n)
        names = list(forwarders)
        samples = {name: [] for name in names}
        for r in range(args.rounds):
            order = names[r % len(names):] + names[:r % len(names)]
            if r % 2:
                order.reverse()
            for name in order:
                fwd, port = forwarders[name]
                before = cpu_seconds(fwd.pid)
                result = loads.wrk(port, args.seconds)
                used = cpu_seconds(fwd.pid) - before
                result["cpu_us"] = 1e6 * used / (result["rate"] * args.seconds)
                samples[name].append(result)
                print(f"round {r + 1}: {name}: {result['rate']:.0f} req/s, p99 {result['p99_ms']:.2f} ms, "
                      f"{result['cpu_us']:.1f} us CPU/req", flush=True)
        median = {name: {key: statistics.median(s[key] for s in samples[name]) for key in ("rate", "p99_ms", "cpu_us")}
                  for name in names}
        best = max(("haproxy", "nginx"), key=lambda name: median[name]["rate"])
        best_p99 = min(median[name]["p99_ms"] for name in ("haproxy", "nginx"))
        best_cpu = min(median[name]["cpu_us"] for name in ("haproxy", "nginx"))
        print(f"\nmedians of {args.rounds} rounds of {args.seconds} s (wrk -t2 -c50); ratios against the better peer")
        print(f"{'forwarder':18} {'req/s':>8} {'ratio':>6} {'p99 ms':>7} {'ratio':>6} {'CPU us/req':>10} {'less':>6}")
        for name in names:
            m = median[name]
            print(f"{name:18} {m['rate']:8.0f} {m['rate'] / median[best]['rate']:6.2f} {m['p99_ms']:7.2f} "
                  f"{best_p99 / m['p99_ms']:6.2f} {m['cpu_us']:10.1f} {best_cpu / m['cpu_us']:6.2f}")
    finally:
        for fwd, _ in forwarders.values():
            fwd.stop()
        procs.stop_all()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
