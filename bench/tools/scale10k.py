"""The scale10k phase: one gateway grown to 10,000 tasks through the panel API as an operator
grows it (ten batch adds of 1,000), 2,000 of them started one after another as the dashboard's
batch start does, the task list read back, a save of all 10,000 timed while the panel is asked
for more, and a restart on the file that leaves behind."""

import os
import statistics
import threading
import time

from panel_client import PanelClient
from procs import listening_ports, rss_kb, settled_rss_kb
from proxies import HOST
from report import Figure

TASKS = 10_000
BATCH = 1_000
STARTED = 2_000
WORKERS = 2
# Goals of the phase (seconds, milliseconds, KiB).
ADD_S, START_S, LIST_MS, BOOT_S, RUNNING_KIB = 3.0, 2.0, 100.0, 2.0, 16.0


def figures():
    def fig(key, title, unit, fmt="{:.2f}", at_most=None):
        return Figure(key, title, unit, False, at_most=at_most, fmt=fmt)

    return {
        "k10_add": fig("k10_add", f"batch add {TASKS:,} tasks ({TASKS // BATCH} x {BATCH:,})", "s", at_most=ADD_S),
        "k10_start": fig("k10_start", f"batch start {STARTED:,} of them", "s", at_most=START_S),
        "k10_list": fig("k10_list", f"/api/tasks with {TASKS:,} tasks", "ms", fmt="{:.1f}", at_most=LIST_MS),
        "k10_list_bytes": fig("k10_list_bytes", f"/api/tasks with {TASKS:,} tasks: answer", "bytes", fmt="{:.0f}"),
        "k10_save": fig("k10_save", f"explicit save of {TASKS:,} tasks", "ms", fmt="{:.1f}"),
        "k10_save_panel": fig("k10_save_panel", "slowest panel answer during saves", "ms", fmt="{:.1f}"),
        "k10_boot": fig("k10_boot", f"start-up with {TASKS:,} tasks in the file", "s", at_most=BOOT_S),
        "k10_stopped": fig("k10_stopped", "memory per stopped task", "KiB", fmt="{:.1f}"),
        "k10_running": fig("k10_running", "memory per running idle task (TCP + UDP)", "KiB", fmt="{:.1f}",
                           at_most=RUNNING_KIB),
        "k10_fds": fig("k10_fds", "descriptors per running task", "fds", fmt="{:.2f}"),
    }


def task_ports(bench):
    """The listen ports of the phase's tasks, below the ephemeral range."""
    first = bench.args.base_port + 1000
    return list(range(first, first + TASKS))


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def panel_answering(port, timeout):
    """Seconds from now (right after the process was started) until the panel answers, or None."""
    began = time.monotonic()
    client = PanelClient(port, timeout=2.0)
    try:
        while time.monotonic() - began < timeout:
            try:
                status, _ = client.get("/api/auth/check")
                if status == 200:
                    return time.monotonic() - began
            except OSError:
                client.close()
            time.sleep(0.005)
    finally:
        client.close()
    return None


def slowest_answer_during(panel_port, work):
    """Runs work() while a second client asks the panel for its statistics over and over; gives
    work's result and the slowest of those answers in ms."""
    done = threading.Event()
    latencies = []

    def ask():
        client = PanelClient(panel_port)
        client.cookie = cookie
        try:
            while not done.is_set() and len(latencies) < 100_000:
                began = time.monotonic()
                client.get("/api/stats")
                latencies.append((time.monotonic() - began) * 1000)
        finally:
            client.close()

    cookie = work.cookie
    asker = threading.Thread(target=ask)
    asker.start()
    try:
        result = work()
    finally:
        done.set()
        asker.join(timeout=30)
    return result, max(latencies) if latencies else None


def run(bench):
    f = bench.figures
    ports = task_ports(bench)
    taken = listening_ports("tcp") | listening_ports("udp")
    # The started tasks are the last ones: the low end of the range is where other benchmarks'
    # tasks listen.
    busy = [p for p in ports[-STARTED:] if p in taken]
    if busy:
        raise SystemExit(f"scale10k ports already in use: {busy[:10]}; pick another --base-port")
    gw = bench.gateway("gateway-scale10k", console=False)
    # Two workers, as on the 2-core machine the figures are meant for: a running task holds two
    # descriptors per worker, so 2,000 of them on every core of a large machine would not fit
    # the open-file limit.
    gw.cpus = ",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:WORKERS])
    bench.say(f"scale10k: gateway on CPUs {gw.cpus}")
    try:
        gw.launch([])
        bench.note(f"scale10k panel: {gw.login_note}")
        pid = gw.started[0].pid
        panel = gw.panel
        rss_empty, _ = settled_rss_kb(pid)

        began = time.monotonic()
        ids, errors = [], []
        for b in range(TASKS // BATCH):
            entries = [{"name": f"k{n}", "listenPort": str(ports[n]), "targetAddr": f"{HOST}:{bench.ports.echo}"}
                       for n in range(b * BATCH, (b + 1) * BATCH)]
            added, failed = panel.batch_add(entries)
            ids += added
            errors += failed
        f["k10_add"].values["gateway"] = time.monotonic() - began
        if len(ids) != TASKS:
            bench.note(f"scale10k: {len(ids)} of {TASKS} added, first error: {errors[:1]}")

        times, size = [], 0
        for _ in range(5):
            began = time.monotonic()
            status, body = panel.get("/api/tasks")
            times.append((time.monotonic() - began) * 1000)
            size = len(body)
        f["k10_list"].values["gateway"] = statistics.median(times)
        f["k10_list_bytes"].values["gateway"] = size

        def saves():
            spent = []
            for _ in range(5):
                began = time.monotonic()
                envelope, _ = panel._call("/api/save", {})
                spent.append((time.monotonic() - began) * 1000)
                if not envelope.get("success"):
                    bench.note(f"scale10k: save refused: {envelope.get('message')}")
            return statistics.median(spent)

        saves.cookie = panel.cookie
        save_ms, slowest = slowest_answer_during(gw.panel_port, saves)
        f["k10_save"].values["gateway"] = save_ms
        f["k10_save_panel"].values["gateway"] = slowest

        gw.stop()
        # The file the graceful stop left behind is the one the next start reads; the memory
        # figures come from this fresh process, free of what the answers and saves above left
        # in the allocator.
        gw.spawn()
        boot = panel_answering(gw.panel_port, 60)
        f["k10_boot"].values["gateway"] = boot
        gw.login()
        pid = gw.started[0].pid
        panel = gw.panel
        rss_stopped, _ = settled_rss_kb(pid)
        f["k10_stopped"].values["gateway"] = (rss_stopped - rss_empty) / TASKS
        status, body = panel.get("/api/tasks")
        listed = body.count(b'"listenPort"')
        if listed != TASKS:
            bench.note(f"scale10k: {listed} of {TASKS} tasks back after the restart")
        rss_listed, _ = settled_rss_kb(pid)

        fds_before = open_descriptors(pid)
        began = time.monotonic()
        refused = []
        for task_id in ids[-STARTED:]:
            ok, message = panel.start_task(task_id)
            if not ok:
                refused.append(message)
        f["k10_start"].values["gateway"] = time.monotonic() - began
        if refused:
            bench.note(f"scale10k: {len(refused)} of {STARTED} starts refused, first: {refused[0]}")
        started = STARTED - len(refused)
        rss_running, _ = settled_rss_kb(pid)
        if started:
            f["k10_running"].values["gateway"] = (rss_running - rss_listed) / started
            f["k10_fds"].values["gateway"] = (open_descriptors(pid) - fds_before) / started
        bench.say(f"scale10k: restart answered after {boot:.2f} s with {listed} tasks; rss empty {rss_empty}, "
                  f"10,000 stopped {rss_stopped}, after one list {rss_listed}, {started} running {rss_running} KiB")
    finally:
        gw.stop()
