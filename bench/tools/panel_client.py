"""Client of the gateway's control panel: login with a session cookie, start and stop tasks."""

import http.client
import json

NOT_BUILT = "功能尚未实现"


class PanelClient:
    def __init__(self, port, host="127.0.0.1", timeout=10.0):
        self.host, self.port, self.timeout = host, port, timeout
        self.cookie = None
        self.conn = None

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None

    def _request(self, path, body, method="POST"):
        payload = None if body is None else json.dumps(body).encode()
        headers = {"Content-Type": "application/json"} if payload is not None else {}
        if self.cookie:
            headers["Cookie"] = self.cookie
        # One keep-alive connection; a single reconnect covers a server that closed it.
        for attempt in range(2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection(self.host, self.port, timeout=self.timeout)
            try:
                self.conn.request(method, path, body=payload, headers=headers)
                resp = self.conn.getresponse()
                data = resp.read()
                cookies = resp.headers.get_all("Set-Cookie") or []
                if resp.will_close:
                    self.close()
                return resp.status, data, cookies
            except (http.client.HTTPException, OSError):
                self.close()
                if attempt == 1:
                    raise
        raise RuntimeError("unreachable")

    def _call(self, path, body):
        status, data, cookies = self._request(path, body)
        try:
            envelope = json.loads(data)
        except ValueError:
            envelope = {"success": False, "message": f"HTTP {status}: {data[:80]!r}"}
        if not isinstance(envelope, dict):
            envelope = {"success": False, "message": f"HTTP {status}: not an object"}
        return envelope, cookies

    def login(self, password):
        """Returns (logged_in, message). A panel without login yet answers NOT_BUILT; that is fine."""
        envelope, cookies = self._call("/api/auth/login", {"password": password})
        for header in cookies:
            first = header.split(";", 1)[0].strip()
            if first.startswith("session="):
                self.cookie = first
        return bool(envelope.get("success")), str(envelope.get("message", ""))

    def start_task(self, task_id):
        envelope, _ = self._call("/api/task/start", {"id": task_id})
        return bool(envelope.get("success")), str(envelope.get("message", ""))

    def stop_task(self, task_id):
        envelope, _ = self._call("/api/task/stop", {"id": task_id})
        return bool(envelope.get("success")), str(envelope.get("message", ""))

    def batch_add(self, entries):
        """entries: [{"name", "listenPort", "targetAddr"}]; returns (added ids, errors)."""
        envelope, _ = self._call("/api/task/batch", {"tasks": entries})
        data = envelope.get("data") or {}
        return list(data.get("added") or []), list(data.get("errors") or [envelope.get("message")] * (not envelope.get("success")))

    def get(self, path):
        """The raw body of a GET answer, and its HTTP status."""
        status, data, _ = self._request(path, None, method="GET")
        return status, data
