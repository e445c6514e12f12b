"""The forwarders under test, each started from a generated config with 2 workers.

A route is (listen port, target port, udp): every forwarder relays 127.0.0.1:listen to
127.0.0.1:target over TCP, and over UDP as well when udp is set and it can."""

import json
import os
import time

from panel_client import NOT_BUILT, PanelClient
from procs import wait_listening

WORKERS = 2
HOST = "127.0.0.1"
# The HTTP backend answers here too (all of 127.0.0.0/8 is loopback on Linux).
SECOND_HOST = "127.0.0.2"
NGINX_STREAM_MODULE = "/usr/lib/nginx/modules/ngx_stream_module.so"
PANEL_PASSWORD = "bench-panel-pass"


def _write(path, text):
    with open(path, "w") as f:
        f.write(text)
    return path


class Forwarder:
    label = ""
    udp = False

    def __init__(self, procs, workdir):
        self.procs, self.workdir = procs, workdir
        self.started = []

    @property
    def pid(self):
        return self.started[0].pid if self.started else None

    def stop(self):
        for proc in self.started:
            self.procs.stop(proc)
        self.started = []

    def _wait(self, routes):
        for listen, _, udp in routes:
            if not wait_listening(listen, "tcp", 10, self.started[0]):
                raise RuntimeError(f"{self.label} is not listening on TCP {listen} (see {self.workdir})")
            if udp and self.udp and not wait_listening(listen, "udp", 10, self.started[0]):
                raise RuntimeError(f"{self.label} is not listening on UDP {listen} (see {self.workdir})")


class HAProxy(Forwarder):
    label = "HAProxy"

    def __init__(self, procs, workdir, splice=False):
        super().__init__(procs, workdir)
        self.splice = splice
        if splice:
            self.label = "HAProxy splice"

    def start(self, routes, maxconn=8000):
        lines = [
            "global",
            f"    nbthread {WORKERS}",
            f"    maxconn {maxconn}",
            # Pipes take descriptors too; the whole must fit a 20,000 open-file limit.
            "    maxpipes 1000",
            "defaults",
            "    mode tcp",
            f"    maxconn {maxconn}",
            "    timeout connect 5s",
            "    timeout client 1h",
            "    timeout server 1h",
        ]
        if self.splice:
            lines.append("    option splice-auto")
        for listen, target, _ in routes:
            lines += [f"listen r{listen}", f"    bind {HOST}:{listen}", f"    server t {HOST}:{target}"]
        cfg = _write(os.path.join(self.workdir, "haproxy.cfg"), "\n".join(lines) + "\n")
        log = os.path.join(self.workdir, "haproxy.log")
        self.started = [self.procs.start(["haproxy", "-db", "-f", cfg], stdout=log, stderr=log)]
        self._wait(routes)


class NginxStream(Forwarder):
    label = "nginx stream"
    udp = True

    def start(self, routes):
        servers = []
        for listen, target, udp in routes:
            servers.append(f"  server {{ listen {HOST}:{listen} backlog=4096; proxy_pass {HOST}:{target}; "
                           "proxy_timeout 1h; }")
            if udp:
                servers.append(f"  server {{ listen {HOST}:{listen} udp reuseport; proxy_pass {HOST}:{target}; "
                               "proxy_timeout 20s; }")
        cfg = _write(os.path.join(self.workdir, "nginx-stream.conf"), "\n".join([
            f"load_module {NGINX_STREAM_MODULE};",
            f"worker_processes {WORKERS};",
            "worker_rlimit_nofile 20000;",
            f"pid {self.workdir}/nginx-stream.pid;",
            f"error_log {self.workdir}/nginx-stream.log warn;",
            "daemon off;",
            "events { worker_connections 9500; }",
            "stream {",
            *servers,
            "}",
        ]) + "\n")
        log = os.path.join(self.workdir, "nginx-stream.log")
        self.started = [self.procs.start(["nginx", "-c", cfg, "-p", self.workdir, "-e", log], stdout=log,
                                         stderr=log)]
        self._wait(routes)


class Socat(Forwarder):
    label = "socat"
    udp = True

    def start(self, routes):
        log = os.path.join(self.workdir, "socat.log")
        for listen, target, udp in routes:
            self.started.append(self.procs.start([
                "socat", f"TCP4-LISTEN:{listen},bind={HOST},reuseaddr,fork,backlog=4096", f"TCP4:{HOST}:{target}"
            ], stdout=log, stderr=log))
            if udp:
                # Each client address gets a forked child that ends 10 s after its last datagram.
                self.started.append(self.procs.start([
                    "socat", "-T", "10", f"UDP4-LISTEN:{listen},bind={HOST},reuseaddr,fork", f"UDP4:{HOST}:{target}"
                ], stdout=log, stderr=log))
        self._wait(routes)


class Gateway(Forwarder):
    label = "gateway"
    udp = True

    def __init__(self, procs, workdir, binary, panel_port, console_log=None, settings=None, task_rate=0,
                 task_keys=None):
        super().__init__(procs, workdir)
        # Every task's own rateLimit in bytes per second, written into tasks.json when above 0.
        self.task_rate = task_rate
        # Further keys of every task in tasks.json, such as an allowList.
        self.task_keys = dict(task_keys or {})
        self.binary, self.panel_port = binary, panel_port
        # Further environment settings, such as PORT_FWD_RATE_LIMIT.
        self.settings = dict(settings or {})
        # The console writes a line per UDP datagram: keep it off the disk in data-path runs.
        self.console_log = console_log
        self.panel = None
        self.login_note = ""
        # CPUs the process runs on (a taskset list), when not all of the benchmark's: its worker
        # count follows them.
        self.cpus = None

    def launch(self, tasks):
        """tasks: list of (id, listen, target). Writes tasks.json and starts the process (no task running)."""
        config = {
            "tasks": [{"id": i, "name": i, "listenPort": str(listen), "targetAddr": f"{HOST}:{target}",
                       **({"rateLimit": self.task_rate} if self.task_rate > 0 else {}), **self.task_keys}
                      for i, listen, target in tasks],
            "webPort": str(self.panel_port),
        }
        os.makedirs(self.workdir, exist_ok=True)
        _write(os.path.join(self.workdir, "tasks.json"), json.dumps(config, indent=1))
        self.spawn()
        if not wait_listening(self.panel_port, "tcp", 15, self.started[0]):
            raise RuntimeError(f"gateway panel not listening on {self.panel_port} (see {self.workdir})")
        self.login()

    def spawn(self):
        """Starts the process on the tasks.json already in its directory, without waiting for it."""
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.workdir,
            "ENABLE_HEALTH_CHECK": "false",
            "PORT_FWD_SSE_ENABLED": "false",
            "PORT_FWD_SHUTDOWN_TIMEOUT": "2s",
            **self.settings,
        }
        argv = ["taskset", "-c", self.cpus, self.binary] if self.cpus else [self.binary]
        self.started = [self.procs.start(argv, cwd=self.workdir, env=env, stdout=self.console_log,
                                         stderr=os.path.join(self.workdir, "stderr.log"))]

    def login(self):
        self.panel = PanelClient(self.panel_port)
        ok, message = self.panel.login(PANEL_PASSWORD)
        self.login_note = "logged in" if ok else ("login not built yet" if message == NOT_BUILT else
                                                   f"login refused: {message}")

    def start_tasks(self, ids, timeout=120.0):
        """Returns (started, failures as [(id, message)], seconds)."""
        failures = []
        began = time.monotonic()
        for n, task_id in enumerate(ids):
            if time.monotonic() - began > timeout:
                failures += [(i, "not tried: out of time") for i in ids[n:]]
                break
            try:
                ok, message = self.panel.start_task(task_id)
            except OSError as e:
                ok, message = False, str(e)
            if not ok:
                failures.append((task_id, message))
        return len(ids) - len(failures), failures, time.monotonic() - began

    def start(self, routes):
        tasks = [(f"task_{listen}", listen, target) for listen, target, _ in routes]
        self.launch(tasks)
        _, failures, _ = self.start_tasks([t[0] for t in tasks])
        if failures:
            raise RuntimeError(f"gateway refused to start tasks: {failures[:3]}")
        self._wait(routes)

    def stop(self):
        if self.panel is not None:
            self.panel.close()
            self.panel = None
        super().stop()


def start_http_backend(procs, workdir, port):
    """nginx answering every request with a 2-byte body."""
    temp = os.path.join(workdir, "http-temp")
    os.makedirs(temp, exist_ok=True)
    log = os.path.join(workdir, "backend.log")
    cfg = _write(os.path.join(workdir, "backend.conf"), "\n".join([
        f"worker_processes {WORKERS};",
        f"pid {workdir}/backend.pid;",
        f"error_log {log} warn;",
        "daemon off;",
        "events { worker_connections 4096; }",
        "http {",
        "  access_log off;",
        *[f"  {kind}_temp_path {temp}/{kind};" for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi")],
        "  keepalive_requests 100000000;",
        # A second address on the same port gives the controls phase a second target.
        f"  server {{ listen {HOST}:{port} backlog=4096; listen {SECOND_HOST}:{port} backlog=4096; "
        f"location / {{ return 200 \"ok\"; }} }}",
        "}",
    ]) + "\n")
    proc = procs.start(["nginx", "-c", cfg, "-p", workdir, "-e", log], stdout=log, stderr=log)
    if not wait_listening(port, "tcp", 10, proc):
        raise RuntimeError(f"HTTP backend not listening on {port} (see {log})")
    return proc
