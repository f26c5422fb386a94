"""Helpers for black-box tests that talk to the dev link service through the engine."""
import base64
import socket
import subprocess
import time
from pathlib import Path

import pytest

from conftest import write_config
from devservice.harness import DevService

DEMO_USER = "demo"
DEMO_PASSWORD = "pw-데모 1"
MB = 1024 * 1024

FINISHED = ("done", "error")

# The page the dev service sends for its "html" fault.
HTML_502 = ("<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
            "<center><h1>502 Bad Gateway</h1></center>\r\n</body>\r\n</html>\r\n")


@pytest.fixture(scope="module")
def service_process():
    with DevService("--demo-user", DEMO_USER, "--demo-password", DEMO_PASSWORD) as svc:
        yield svc


@pytest.fixture
def service(service_process):
    """The module's dev link service with records, links, faults and keys forgotten."""
    service_process.post("/_dev/reset", {"accounts": True})
    return service_process


def point_at(home: Path, service, **fields):
    """Configuration that names the dev service, optionally with an account in it."""
    return write_config(home, server_url=service.url, **fields)


@pytest.fixture
def logged_in(start_engine, home, service):
    """An engine whose stored account holds a fresh key of the demo user."""
    key = service.login(DEMO_USER, DEMO_PASSWORD)
    point_at(home, service, api_key=key, username=DEMO_USER, role="user")
    engine = start_engine()
    engine.api_key = key
    return engine


def closed_port() -> int:
    """A loopback port nothing listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def put(path: Path, data=b"x") -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


def sparse(path: Path, size: int) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["truncate", "-s", str(size), str(path)], check=True)
    return path


def select(engine, *paths):
    status, answer = engine.api("POST", "/api/local/add-paths",
                                {"paths": [str(p) for p in paths], "replace": True})
    assert (status, answer) == (200, {"success": True})
    target = engine.state()["target"]
    assert target["valid"], target
    return target


def start(engine, **body):
    return engine.api("POST", "/api/local/start-upload", body)


def wait_finished(engine, timeout=120.0, interval=0.02):
    """Polls the state until the job is done or failed; returns every job record seen, the
    finished one last."""
    deadline = time.monotonic() + timeout
    seen = []
    while time.monotonic() < deadline:
        job = engine.state()["job"]
        seen.append(job)
        if job["phase"] in FINISHED:
            return seen
        time.sleep(interval)
    raise AssertionError(f"job did not finish within {timeout} s; phases seen: {phases_of(seen)}")


def phases_of(jobs):
    """The phases in the order they were seen, each run of equal ones counted once."""
    phases = []
    for job in jobs:
        if not phases or phases[-1] != job["phase"]:
            phases.append(job["phase"])
    return phases


def share(engine, timeout=120.0, **body):
    status, answer = start(engine, **body)
    assert (status, answer) == (200, {"success": True})
    return wait_finished(engine, timeout)


def leftover_archives(home: Path):
    """Temporary archives the engine left in its TMPDIR (the sandbox puts it at HOME/tmp)."""
    return sorted(p.name for p in (home / "tmp").glob("zema_share_*.zip"))


def upload_record(service):
    """The single upload the service recorded."""
    uploads = service.uploads()
    assert len(uploads) == 1, [(u["endpoint"], u["status"], u["error"]) for u in uploads]
    return uploads[0]


def frame_bytes(record):
    return base64.b64decode(record["preamble_b64"]), base64.b64decode(record["epilogue_b64"])


def header_values(headers, name):
    return [v for k, v in headers if k.lower() == name.lower()]


def decode_qr(svg: str, workdir: Path) -> str:
    """Renders the SVG to a PNG and reads the QR code in it back."""
    svg_path, png_path = workdir / "qr.svg", workdir / "qr.png"
    svg_path.write_text(svg, "utf-8")
    subprocess.run(["rsvg-convert", "-o", str(png_path), str(svg_path)], check=True, timeout=30)
    decoded = subprocess.run(["zbarimg", "--raw", "-q", str(png_path)], capture_output=True, timeout=30)
    assert decoded.returncode == 0, decoded.stderr
    return decoded.stdout.decode("utf-8").rstrip("\n")
