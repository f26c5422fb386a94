"""Stand-alone starts: the claim file, the session file and the hand-off of paths to a running engine."""
import json
import os
import re
import socket
import stat
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from conftest import Engine, engine_binary, sandbox_env

SESSION_FORM = re.compile(r'\{"port":(\d+),"token":"([0-9a-f]{32})","created_epoch_ms":(\d+)\}')


def data_dir(home):
    return home / ".zema-pass-dock"


def session_file(home):
    return data_dir(home) / "active_session.json"


def claim_file(home):
    return data_dir(home) / "session_claim.lock"


def now_ms():
    return time.time_ns() // 1_000_000


def read_session(home):
    try:
        return json.loads(session_file(home).read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return None


def wait_for(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError(f"timed out after {timeout} s waiting for {what}")


class StandAlone(Engine):
    """A stand-alone engine. It prints nothing; its address comes from the session file it publishes."""

    def __init__(self, home, args=()):
        self.home = home
        self.port = None
        self.token = None
        self.proc = subprocess.Popen([str(engine_binary()), *map(str, args)],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=sandbox_env(home))

    def running(self):
        return self.proc.poll() is None

    def wait_until_serving(self, previous_token=None, timeout=10.0):
        """Takes the port and token from the session file once one other than previous_token appears."""
        def published():
            session = read_session(self.home)
            if not session or session.get("token") == previous_token:
                return None
            assert self.running(), "the engine ended instead of serving"
            return session
        session = wait_for(published, timeout, "a session file")
        self.port, self.token = session["port"], session["token"]
        return session

    def selection(self):
        return self.state()["target"]["paths"]

    def quit(self):
        status, answer = self.api("POST", "/api/local/quit")
        assert status == 200, answer
        assert self.proc.wait(5) == 0
        assert self.proc.stdout.read() == b""


@pytest.fixture
def stand_alone(home):
    engines = []

    def start(*args):
        engine = StandAlone(home, args)
        engines.append(engine)
        return engine

    yield start
    for engine in engines:
        engine.stop()


class AddPathsRecorder:
    """Stands in for a running engine's add-paths endpoint and records what arrives."""

    def __init__(self, status=200):
        self.requests = []
        recorder = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                recorder.requests.append((self.path, dict(self.headers), body))
                self.send_response(status)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"{}")

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(5)


@pytest.fixture
def recorder():
    r = AddPathsRecorder()
    yield r
    r.close()


def write_session(home, port, token, created_epoch_ms):
    data_dir(home).mkdir(mode=0o700, exist_ok=True)
    session_file(home).write_text(
        json.dumps({"port": port, "token": token, "created_epoch_ms": created_epoch_ms}))


def write_claim(home, age_seconds):
    data_dir(home).mkdir(mode=0o700, exist_ok=True)
    claim = claim_file(home)
    claim.write_text("1\n")
    when = time.time_ns() - int(age_seconds * 1e9)
    os.utime(claim, ns=(when, when))


def unused_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def files(tmp_path):
    a = tmp_path / "a.pdf"
    a.write_bytes(b"1" * 10)
    b = tmp_path / "폴더"
    b.mkdir()
    (b / "x.png").write_bytes(b"22")
    return str(a), str(b)


def test_session_file_written_form_and_modes(stand_alone, home):
    before = now_ms()
    engine = stand_alone()
    engine.wait_until_serving()
    after = now_ms()

    text = session_file(home).read_text(encoding="utf-8")
    match = SESSION_FORM.fullmatch(text)
    assert match, text
    assert int(match.group(1)) == engine.port and match.group(2) == engine.token
    assert before <= int(match.group(3)) <= after
    assert stat.S_IMODE(session_file(home).stat().st_mode) == 0o600
    assert stat.S_IMODE(data_dir(home).stat().st_mode) == 0o700
    assert not claim_file(home).exists()
    assert not list(data_dir(home).glob("active_session.*.tmp"))
    # The published address and token reach this engine.
    assert engine.state()["target"]["kind"] == "empty"


def test_normal_stop_removes_the_session_file(stand_alone, home):
    engine = stand_alone()
    engine.wait_until_serving()
    engine.quit()
    assert not session_file(home).exists()
    assert engine.proc.stderr.read() == b""


def test_two_quick_starts_share_one_server(stand_alone, files):
    a, b = files
    first = stand_alone(a)
    time.sleep(0.005)
    second = stand_alone(b)

    ended = wait_for(lambda: [e for e in (first, second) if not e.running()], 10, "one start to hand off")
    assert len(ended) == 1
    assert ended[0].proc.returncode == 0
    assert ended[0].proc.stdout.read() == b""
    server = second if ended[0] is first else first
    server.wait_until_serving()
    wait_for(lambda: sorted(server.selection()) == sorted([a, b]), 5, "both paths in one selection")
    assert server.running()


def test_start_without_paths_never_hands_off_and_leaves_a_newer_session_alone(stand_alone, home, files):
    a, _ = files
    first = stand_alone(a)
    first_session = first.wait_until_serving()

    # The first engine's session is brand new, yet a start without paths serves on its own.
    second = stand_alone()
    second.wait_until_serving(previous_token=first_session["token"])
    assert second.running() and second.port != first.port
    assert first.selection() == [a]
    assert second.selection() == []

    newer_text = session_file(home).read_text(encoding="utf-8")
    first.quit()
    assert session_file(home).read_text(encoding="utf-8") == newer_text
    second.quit()
    assert not session_file(home).exists()


@pytest.mark.slow
def test_start_long_after_another_serves_on_its_own(stand_alone, files):
    a, b = files
    first = stand_alone(a)
    first_session = first.wait_until_serving()
    time.sleep(max(0.0, first_session["created_epoch_ms"] + 10_000 - now_ms()) / 1000)

    second = stand_alone(b)
    second.wait_until_serving(previous_token=first_session["token"])
    assert first.running() and second.running()
    assert first.selection() == [a]
    assert second.selection() == [b]


@pytest.mark.parametrize("peer", ["wrong token", "nothing listening"])
def test_fresh_session_that_refuses_the_hand_off_makes_the_start_serve(stand_alone, home, files, peer):
    a, b = files
    if peer == "wrong token":
        first = stand_alone(a)
        port = first.wait_until_serving()["port"]
    else:
        first, port = None, unused_port()
    write_session(home, port, "0" * 32, now_ms())

    second = stand_alone(b)
    second.wait_until_serving(previous_token="0" * 32)
    assert second.selection() == [b]
    if first:
        assert first.selection() == [a]


def test_stale_claim_is_cleared_and_the_start_serves(stand_alone, home, files, recorder):
    # An old session pointing at the recorder: only a contested start would contact it.
    write_session(home, recorder.port, "f" * 32, now_ms() - 10_000)
    write_claim(home, age_seconds=6)

    engine = stand_alone(files[0])
    engine.wait_until_serving(previous_token="f" * 32)
    assert recorder.requests == []
    assert not claim_file(home).exists()


def test_fresh_claim_is_contested_and_hands_off_to_any_session(stand_alone, home, files, recorder):
    write_session(home, recorder.port, "f" * 32, now_ms() - 10_000)
    write_claim(home, age_seconds=4)

    engine = stand_alone(files[0])
    assert engine.proc.wait(10) == 0
    assert engine.proc.stdout.read() == b""
    assert len(recorder.requests) == 1
    path, headers, body = recorder.requests[0]
    assert path == "/api/local/add-paths"
    assert headers["X-Local-Token"] == "f" * 32
    assert headers["Content-Type"] == "application/json"
    assert body == json.dumps({"paths": [files[0]], "replace": False},
                              separators=(",", ":"), ensure_ascii=False).encode()


def test_fresh_claim_without_paths_serves_and_clears_the_claim(stand_alone, home, recorder):
    write_session(home, recorder.port, "f" * 32, now_ms())
    write_claim(home, age_seconds=4)

    engine = stand_alone()
    engine.wait_until_serving(previous_token="f" * 32)
    assert recorder.requests == []
    # The claim belonged to someone else, but serving removes it all the same.
    assert not claim_file(home).exists()


@pytest.mark.slow
def test_idle_exit_without_any_heartbeat(stand_alone, home):
    started = time.monotonic()
    engine = stand_alone()
    engine.wait_until_serving()
    # No request at all: any call with the token would count as a heartbeat.
    time.sleep(max(0.0, started + 50 - time.monotonic()))
    assert engine.running(), "ended well before the 60-second idle limit"
    assert engine.proc.wait(max(1.0, started + 75 - time.monotonic())) == 0
    assert not session_file(home).exists()


@pytest.mark.slow
def test_idle_exit_after_the_last_heartbeat(stand_alone, home):
    started = time.monotonic()
    engine = stand_alone()
    engine.wait_until_serving()
    for _ in range(3):
        status, _ = engine.api("POST", "/api/local/heartbeat")
        assert status == 200
        last = time.monotonic()
        time.sleep(3)
    time.sleep(max(0.0, last + 8 - time.monotonic()))
    assert engine.running(), "ended well before 12 seconds after the last heartbeat"
    assert engine.proc.wait(max(1.0, last + 20 - time.monotonic())) == 0
    assert time.monotonic() - started < 50, "the heartbeat limit, not the start limit, ended it"
    assert not session_file(home).exists()
