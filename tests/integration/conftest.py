"""Shared fixtures for black-box tests: the built engine, a private HOME, raw sockets."""
import json
import os
import select
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests"))

from devservice.harness import exchange, parse_response  # noqa: E402  (parse_response is re-exported)


def engine_binary() -> Path:
    path = Path(os.environ.get("ZEMA_ENGINE", REPO / "build" / "engine" / "zema-share-engine"))
    if not path.exists():
        pytest.exit(f"engine binary not found at {path}; build first (scripts/build.sh)")
    return path


def sandbox_env(home: Path, extra=None) -> dict:
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "USERPROFILE", "XDG_DATA_HOME")}
    env["HOME"] = str(home)
    tmp = home / "tmp"
    tmp.mkdir(exist_ok=True)
    env["TMPDIR"] = str(tmp)
    # Keep the stand-alone window launcher from finding a browser in tests.
    env["PATH"] = "/nonexistent"
    if extra:
        env.update(extra)
    return env


def read_line(proc, timeout=10.0) -> str:
    deadline = time.monotonic() + timeout
    data = b""
    while not data.endswith(b"\n"):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise TimeoutError(f"no line from engine, got {data!r}")
        ready, _, _ = select.select([proc.stdout], [], [], remaining)
        if not ready:
            continue
        chunk = os.read(proc.stdout.fileno(), 1)
        if not chunk:
            raise EOFError(f"engine closed stdout after {data!r}")
        data += chunk
    return data.decode("utf-8")


class Engine:
    """A hosted engine started with --stdio-port, talking over real sockets."""

    def __init__(self, home: Path, args=(), env_extra=None, cwd=None):
        self.home = home
        self.proc = subprocess.Popen(
            [str(engine_binary()), "--stdio-port", *map(str, args)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=sandbox_env(home, env_extra), cwd=cwd)
        self.ready_line = read_line(self.proc)
        assert self.ready_line.startswith("ZEMA_READY http://127.0.0.1:"), self.ready_line
        self.url = self.ready_line[len("ZEMA_READY "):].rstrip("\n")
        hostport, _, query = self.url[len("http://"):].partition("/?token=")
        self.port = int(hostport.split(":")[1])
        self.token = query

    # --- raw transport -------------------------------------------------
    def raw(self, data: bytes, timeout=15.0, shutdown_write=False) -> bytes:
        return exchange(self.port, data, timeout=timeout, shutdown_write=shutdown_write)

    def request(self, method, path, body=None, token=True, headers=None, timeout=30.0):
        """Returns (status, headers dict, body bytes)."""
        payload = b"" if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
        lines = [f"{method} {path} HTTP/1.1", "Host: 127.0.0.1"]
        if token:
            lines.append(f"X-Local-Token: {self.token if token is True else token}")
        for k, v in (headers or {}).items():
            lines.append(f"{k}: {v}")
        if payload or method == "POST":
            lines.append(f"Content-Length: {len(payload)}")
        raw = self.raw(("\r\n".join(lines) + "\r\n\r\n").encode() + payload, timeout=timeout)
        return parse_response(raw)

    def api(self, method, path, body=None, **kw):
        status, _, data = self.request(method, path, body, **kw)
        return status, json.loads(data.decode("utf-8"))

    def state(self):
        status, answer = self.api("GET", "/api/local/state")
        assert status == 200
        return answer

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream:
                stream.close()


@pytest.fixture
def home(tmp_path):
    h = tmp_path / "home"
    h.mkdir()
    return h


@pytest.fixture
def start_engine(home):
    engines = []

    def start(*args, **kw):
        engine = Engine(kw.pop("home", home), args, **kw)
        engines.append(engine)
        return engine

    yield start
    for engine in engines:
        engine.stop()


@pytest.fixture
def engine(start_engine):
    return start_engine()


def write_config(home: Path, **fields):
    config = {"server_url": "https://share.example.com", "api_key": "", "username": "",
              "org_name": "", "admin_name": "", "role": ""}
    config.update(fields)
    d = home / ".zema-pass-dock"
    d.mkdir(exist_ok=True)
    (d / "desktop_config.json").write_text(json.dumps(config, ensure_ascii=False, indent=2))
    return d / "desktop_config.json"
