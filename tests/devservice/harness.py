"""Starting the dev link service from a test and talking to its control API."""
import http.client
import json
import os
import select
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

SCRIPT = Path(__file__).resolve().parent / "devservice.py"
READY_PREFIX = "DEVSERVICE_READY "


class DevService:
    """One running dev link service; `args` are extra command-line options."""

    def __init__(self, *args, start_timeout=10.0):
        self.proc = subprocess.Popen([sys.executable, str(SCRIPT), *map(str, args)],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        try:
            line = self._read_line(start_timeout)
        except Exception:
            self.stop()
            raise
        if not line.startswith(READY_PREFIX):
            self.stop()
            raise RuntimeError(f"unexpected first line from the dev service: {line!r}")
        self.url = line[len(READY_PREFIX):].strip()
        self.port = int(self.url.rsplit(":", 1)[1])
        info = self.get("/_dev/info")
        self.alt_url = info["alt_base_url"]
        self.alt_port = int(self.alt_url.rsplit(":", 1)[1])
        self.data_dir = Path(info["data_dir"])
        self.files_dir = Path(info["files_dir"])

    def _read_line(self, timeout):
        deadline = time.monotonic() + timeout
        data = b""
        while not data.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"dev service printed no ready line, got {data!r}")
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 1)
                if not chunk:
                    raise EOFError(f"dev service closed stdout after {data!r}")
                data += chunk
        return data.decode("utf-8")

    # -- control API --

    def call(self, method, path, body=None, headers=None, port=None, timeout=30.0):
        """Returns (status, headers dict with lower-case names, body bytes)."""
        conn = http.client.HTTPConnection("127.0.0.1", port or self.port, timeout=timeout)
        try:
            payload = None if body is None else (body if isinstance(body, bytes) else
                                                  json.dumps(body, ensure_ascii=False).encode("utf-8"))
            conn.request(method, path, body=payload, headers=headers or {})
            response = conn.getresponse()
            return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
        finally:
            conn.close()

    def get(self, path):
        status, _, body = self.call("GET", path)
        assert status == 200, (path, status, body)
        return json.loads(body)

    def post(self, path, body=None):
        status, _, data = self.call("POST", path, body if body is not None else {})
        assert status == 200, (path, status, data)
        return json.loads(data)

    def uploads(self):
        return self.get("/_dev/uploads")["uploads"]

    def requests(self, path=None):
        return self.get("/_dev/requests" + (f"?path={path}" if path else ""))["requests"]

    def logins(self):
        return self.get("/_dev/logins")["logins"]

    def links(self):
        return self.get("/_dev/links")["links"]

    def fail(self, fault, **options):
        return self.post("/_dev/fail", {"fault": fault, **options})["id"]

    def login(self, username, password, device_name="Linux"):
        status, _, body = self.call("POST", "/api/desktop/auth",
                                    {"device_name": device_name, "password": password, "username": username},
                                    headers={"Content-Type": "application/json"})
        assert status == 200, body
        return json.loads(body)["api_key"]

    # -- lifetime --

    def stop(self, timeout=5.0):
        """Ends the service with SIGTERM; returns its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc.stdout:
            self.proc.stdout.close()
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def exchange(port, data, timeout=15.0, shutdown_write=False):
    """Sends raw bytes on a fresh connection and returns everything read until the
    server closes (a reset ends the read as well)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(data)
            if shutdown_write:
                s.shutdown(socket.SHUT_WR)
        except OSError:
            # The server may close a connection it refuses before reading all of it.
            pass
        chunks = []
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            chunks.append(chunk)
        return b"".join(chunks)


def parse_response(raw):
    """(status, headers dict with lower-case names, body bytes); status None when empty."""
    if not raw:
        return None, {}, b""
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(lines[0].split(" ")[1]), headers, body
