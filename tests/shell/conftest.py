"""Fixtures for the Linux window shell under Xvfb: a private X display, a sandboxed
environment, and a handle on one running shell with its engine."""
import json
import os
import random
import re
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
ARTIFACTS = REPO / "artifacts" / "shell"
MAIN_WINDOW_TITLE = "ZEMA Pass Dock 공유하기"


def build_dir() -> Path:
    engine = os.environ.get("ZEMA_ENGINE")
    return Path(engine).parent if engine else REPO / "build" / "engine"


def shell_binary() -> Path:
    path = Path(os.environ.get("ZEMA_SHELL", build_dir() / "zema-share-app"))
    if not path.exists():
        pytest.exit(f"window shell not found at {path}; build first (scripts/build.sh)")
    return path


def wait_until(predicate, timeout, message, interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s: {message}")
        time.sleep(interval)


def process_ended(pid: int) -> bool:
    """True when the process is gone or only a zombie waiting for its reaper."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except (FileNotFoundError, ProcessLookupError):
        return True
    return stat.rsplit(")", 1)[1].split()[0] in ("Z", "X")


def start_xvfb(number: int):
    """Starts Xvfb on :number; returns the process once it accepts clients, or None."""
    read_fd, write_fd = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", f":{number}", "-displayfd", str(write_fd), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
        pass_fds=[write_fd], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd, "rb") as pipe:
        ready = pipe.readline().strip()
    if ready == str(number).encode():
        return server
    server.kill()
    server.wait(timeout=10)
    return None


@pytest.fixture(scope="session")
def display():
    if not shutil.which("Xvfb"):
        pytest.exit("Xvfb is missing; run scripts/setup.sh")
    # A high, random display number keeps clear of displays other programs on this machine use.
    for number in random.sample(range(100, 900), 20):
        if Path(f"/tmp/.X{number}-lock").exists():
            continue
        server = start_xvfb(number)
        if server:
            break
    else:
        pytest.exit("could not start Xvfb")
    yield f":{number}"
    server.terminate()
    server.wait(timeout=10)


@pytest.fixture
def sandbox(tmp_path, display):
    """Environment of a fresh user: its own HOME and XDG folders, memory settings, no bus."""
    home = tmp_path / "home"
    runtime = tmp_path / "runtime"
    for folder in (home, runtime, tmp_path / "config", tmp_path / "data", tmp_path / "cache"):
        folder.mkdir()
    runtime.chmod(0o700)
    env = {k: v for k, v in os.environ.items()
           if k not in ("DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "TMPDIR")}
    env.update({
        "DISPLAY": display,
        "LANG": "C.UTF-8",
        "GSETTINGS_BACKEND": "memory",
        "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
        "NO_AT_BRIDGE": "1",
        "HOME": str(home),
        "XDG_RUNTIME_DIR": str(runtime),
        "XDG_CONFIG_HOME": str(tmp_path / "config"),
        "XDG_DATA_HOME": str(tmp_path / "data"),
        "XDG_CACHE_HOME": str(tmp_path / "cache"),
        # The shell's debug lines name the engine's process id and page URL.
        "G_MESSAGES_DEBUG": "zema-share-app",
    })
    return env


class X11:
    def __init__(self, display: str):
        self.env = dict(os.environ, DISPLAY=display)

    def run(self, *args, check=True) -> str:
        done = subprocess.run(list(args), env=self.env, capture_output=True, text=True, timeout=30)
        if check and done.returncode != 0:
            raise AssertionError(f"{args} failed: {done.stderr}")
        return done.stdout

    def windows(self, title: str, pid: int):
        """Visible windows of the process whose whole title is `title`."""
        out = self.run("xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid),
                       "--name", "^" + re.escape(title) + "$", check=False)
        return [int(w) for w in out.split()]

    def wait_window(self, title: str, pid: int, timeout=20.0) -> int:
        try:
            return wait_until(lambda: (self.windows(title, pid) or [None])[0], timeout, f"window {title!r}")
        except AssertionError:
            self.screenshot("timeout-" + re.sub(r"\W+", "-", title))
            raise

    def key(self, window: int, *keys):
        self.run("xdotool", "windowfocus", "--sync", str(window))
        self.run("xdotool", "key", "--clearmodifiers", *keys)

    def type(self, window: int, text: str):
        self.run("xdotool", "windowfocus", "--sync", str(window))
        self.run("xdotool", "type", "--delay", "20", text)

    def screenshot(self, name: str, window=None) -> Path:
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        path = ARTIFACTS / f"{name}.png"
        self.run("import", "-window", "root" if window is None else str(window), str(path))
        return path

    def pixel(self, window: int, x: int, y: int):
        out = self.run("import", "-window", str(window), "-crop", f"1x1+{x}+{y}", "-depth", "8", "txt:-")
        match = re.search(r"\((\d+),(\d+),(\d+)", out.splitlines()[-1])
        return tuple(int(v) for v in match.groups())


@pytest.fixture
def x11(display):
    return X11(display)


class Shell:
    """One running zema-share-app; its stderr (debug lines) goes to a log file."""

    def __init__(self, binary: Path, args, env, log: Path, cwd=None):
        self.log = log
        self.process = subprocess.Popen([str(binary), *args], env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=open(log, "wb"))

    @property
    def pid(self) -> int:
        return self.process.pid

    def debug_value(self, pattern: str, timeout=20.0) -> str:
        def find():
            match = re.search(pattern, self.log.read_text(errors="replace"))
            return match.group(1) if match else None
        return wait_until(find, timeout, f"{pattern!r} in the shell's log")

    def engine_pid(self) -> int:
        return int(self.debug_value(r"engine started: .* \(pid (\d+)\)"))

    def page_url(self) -> str:
        return self.debug_value(r"engine ready: (\S+)")

    def running(self) -> bool:
        return self.process.poll() is None

    def wait_exit(self, timeout=15.0) -> int:
        return self.process.wait(timeout=timeout)

    def stop(self):
        if self.running():
            self.process.kill()
            self.process.wait(timeout=10)


@pytest.fixture
def start_shell(sandbox, tmp_path):
    started = []

    def start(*args, binary=None, env=None, cwd=None):
        log = tmp_path / f"shell-{len(started)}.log"
        shell = Shell(binary or shell_binary(), args, env or sandbox, log, cwd)
        started.append(shell)
        return shell

    yield start
    engines = []
    for shell in started:
        # Shown by pytest when the test failed.
        print(f"--- log of shell {shell.pid}:\n{shell.log.read_text(errors='replace')}")
        match = re.search(r"\(pid (\d+)\)", shell.log.read_text(errors="replace"))
        if match:
            engines.append(int(match.group(1)))
        shell.stop()
    for pid in engines:
        if not process_ended(pid):
            os.kill(pid, signal.SIGKILL)


class FakeEngine:
    """A copy of the shell with the scripted stand-in engine beside it."""

    def __init__(self, root: Path, stdout_chunks, wait_for=None, exit_after_output=False):
        self.bin = root / "bin"
        self.state = root / "fake-state"
        self.bin.mkdir()
        self.state.mkdir()
        shutil.copy2(shell_binary(), self.bin / "zema-share-app")
        engine = self.bin / "zema-share-engine"
        shutil.copy2(Path(__file__).with_name("fake_engine.py"), engine)
        engine.chmod(0o755)
        (self.state / "config.json").write_text(json.dumps({
            "stdout": stdout_chunks, "wait_for": wait_for, "exit_after_output": exit_after_output}))

    @property
    def shell(self) -> Path:
        return self.bin / "zema-share-app"

    def env(self, base: dict) -> dict:
        return dict(base, ZEMA_FAKE_ENGINE_DIR=str(self.state))

    def argv(self):
        path = self.state / "argv.json"
        wait_until(path.exists, 20, "the fake engine to start")
        return json.loads(path.read_text())

    def url(self) -> str:
        path = self.state / "url"
        wait_until(path.exists, 20, "the fake engine to serve")
        return path.read_text()

    def reports(self, kind=None):
        path = self.state / "reports.jsonl"
        if not path.exists():
            return []
        entries = [json.loads(line) for line in path.read_text().splitlines() if line]
        return [e["data"] for e in entries if kind is None or e["kind"] == kind]

    def wait_report(self, kind, timeout=20.0, predicate=lambda data: True):
        found = wait_until(lambda: [d for d in self.reports(kind) if predicate(d)][:1], timeout,
                           f"a {kind!r} report from the page")
        return found[0]

    def run_script(self, script: str, command_id: int):
        """Queues a script for the page; its result arrives as a 'result' report."""
        import urllib.request
        request = urllib.request.Request(self.url().split("?")[0] + "enqueue", method="POST",
                                         data=json.dumps({"id": command_id, "script": script}).encode())
        urllib.request.urlopen(request, timeout=10).read()

    def terminated(self) -> bool:
        return (self.state / "terminated").exists()


@pytest.fixture
def fake_engine(tmp_path):
    def make(stdout_chunks, **options):
        root = tmp_path / f"fake-{len(list(tmp_path.glob('fake-*')))}"
        root.mkdir()
        return FakeEngine(root, stdout_chunks, **options)
    return make


@pytest.fixture
def session_bus(sandbox):
    """A private D-Bus session bus, so a second launch can find the first."""
    if not shutil.which("dbus-daemon"):
        pytest.skip("dbus-daemon is not installed")
    daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                              stdout=subprocess.PIPE, env=sandbox, text=True)
    address = daemon.stdout.readline().strip()
    yield address
    daemon.terminate()
    daemon.wait(timeout=10)
