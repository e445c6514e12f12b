"""The controls phase: new connections per second (wrk with "Connection: close", as the tcp
phase's new-connection figure) through one gateway task without per-task controls, then through
the same task with each control of CONTROLS, every figure shown as a ratio to the task without."""

import socket
import statistics

import loads
from proxies import SECOND_HOST
from report import Figure, kilo

HOST = "127.0.0.1"
# Goal: each control keeps new connections per second within this fraction of "off".
WITHIN = 0.05


def allow_list_10k():
    """10,000 allow entries that do not merge into fewer ranges (single addresses with gaps
    between them), the last one admitting the benchmark's clients on 127.0.0.1."""
    entries = [f"10.{i // 250}.{i % 250}.1" for i in range(9_999)]
    return entries + [HOST]


def refused_from_elsewhere(listen):
    """Whether a client from 127.0.0.2 (outside the allow list) is reset: the list is in force,
    so a gateway that ignores the key does not pass for a fast one."""
    with socket.socket() as s:
        s.settimeout(5)
        s.bind(("127.0.0.2", 0))
        try:
            s.connect((HOST, listen))
            s.recv(1)
            return False
        except ConnectionResetError:
            return True
        except OSError:
            return False


def two_targets(target):
    """The HTTP backend on its two addresses, as a task's two targets."""
    return [f"{HOST}:{target}", f"{SECOND_HOST}:{target}"]


# The variants: name -> (title, the extra keys of the task in tasks.json given its target port,
# a check that the control is in force given the listen port). "off" comes first; a new control
# is one more row.
CONTROLS = (
    ("off", "no controls", lambda target: {}, None),
    ("allow10k", "allow list of 10,000 entries", lambda target: {"allowList": allow_list_10k()},
     refused_from_elsewhere),
    ("rr2", "round robin over 2 targets", lambda target: {"targetAddrs": two_targets(target)}, None),
    ("sourcehash", "source-hash balancing over 2 targets",
     lambda target: {"balance": "sourcehash", "targetAddrs": two_targets(target)}, None),
)


def figures():
    out = {}
    for name, title, _, _ in CONTROLS:
        note = "" if name == "off" else f"within {WITHIN:.0%} of off"
        out[f"ctl_{name}"] = Figure(f"ctl_{name}", f"task with {title}: new connections", "conn/s", True,
                                    fmt=kilo, note=note)
    return out


def run(bench):
    """Measures every variant in rounds (a gateway of its own per variant and round, on the same
    listen port, in rotated order); the median of each counts, and each control's verdict is its
    ratio to off."""
    backend = bench.start_backend()
    listen = bench.ports.route("gateway", 1)
    samples = {name: [] for name, _, _, _ in CONTROLS}
    order = list(CONTROLS)
    try:
        for r in range(bench.args.rounds):
            k = r % len(order)
            for name, title, keys, in_force in order[k:] + order[:k]:
                gw = bench.gateway(f"gateway-controls-{name}-{r + 1}", task_keys=keys(bench.ports.http))
                try:
                    gw.start([(listen, bench.ports.http, False)])
                    if in_force and not in_force(listen):
                        raise RuntimeError("the control is not in force")
                    result = loads.wrk(listen, bench.wrk_seconds, close=True)
                except (RuntimeError, OSError, loads.LoadError) as e:
                    bench.note(f"controls / {title}: {e}")
                    continue
                finally:
                    gw.stop()
                for e in result["errors"]:
                    bench.note(f"controls / {title}: {e}")
                samples[name].append(result["rate"])
                bench.say(f"round {r + 1}: controls / {title}: {result['rate']:.0f} conn/s")
    finally:
        bench.procs.stop(backend)
    medians = {name: statistics.median(v) for name, v in samples.items() if v}
    for name, _, _, _ in CONTROLS:
        figure = bench.figures[f"ctl_{name}"]
        figure.values["gateway"] = medians.get(name)
        off = medians.get("off")
        if name == "off" or name not in medians or not off:
            continue
        ratio = medians[name] / off
        figure.note = f"{ratio:.3f}x of off; within {WITHIN:.0%}"
        figure.verdict = "yes" if ratio >= 1 - WITHIN else "NO"
