"""The Linux window shell under Xvfb: with the real engine (start, page, selection, quitting) and
with a scripted stand-in engine beside a copy of the shell (ready-line handling, launch errors,
the page bridge, dialogs, files opened by a second launch)."""
import base64
import json
import os
import signal
import subprocess
import urllib.parse
import urllib.request
from pathlib import Path

import pytest

from conftest import MAIN_WINDOW_TITLE, build_dir, process_ended, wait_until

# The shell's own colour, shown until the page paints (0.06, 0.09, 0.16).
SHELL_COLOUR = (15, 23, 41)
PNG_BYTES = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 3


def near(colour, expected, tolerance=3):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, expected))


def page_painted(x11, window):
    """Neither the shell's colour nor the black of a window that has not drawn yet."""
    colour = x11.pixel(window, 245, 500)
    return not near(colour, SHELL_COLOUR) and not near(colour, (0, 0, 0))


def engine_state(url: str) -> dict:
    parts = urllib.parse.urlsplit(url)
    token = urllib.parse.parse_qs(parts.query)["token"][0]
    request = urllib.request.Request(f"{parts.scheme}://{parts.netloc}/api/local/state",
                                     headers={"X-Local-Token": token})
    with urllib.request.urlopen(request, timeout=10) as answer:
        return json.loads(answer.read())


def proc_cmdline(pid: int):
    return Path(f"/proc/{pid}/cmdline").read_bytes().decode().split("\0")[:-1]


def surrogate_text(data: bytes) -> str:
    """Raw bytes as JSON-safe text; the stand-in engine writes them back unchanged."""
    return data.decode("utf-8", "surrogateescape")


# ---- with the real engine ----

def test_real_engine_page_loads_with_the_command_line_folder_selected(start_shell, x11, tmp_path):
    folder = tmp_path / "사진 모음"
    folder.mkdir()
    (folder / "a.txt").write_text("hello")
    (tmp_path / "YES").write_text("a file named like the option's value")
    shell = start_shell("-NSDocumentRevisionsDebugMode", "YES", str(folder), "--verbose",
                        str(tmp_path / "missing"), str(folder), cwd=tmp_path)

    engine = shell.engine_pid()
    assert proc_cmdline(engine) == [str(build_dir() / "zema-share-engine"), "--stdio-port", str(folder)]
    url = shell.page_url()
    assert url.startswith("http://127.0.0.1:")
    assert engine_state(url)["target"]["paths"] == [str(folder)]

    window = x11.wait_window(MAIN_WINDOW_TITLE, shell.pid)
    wait_until(lambda: page_painted(x11, window), 30, "the page to paint over the shell's colour",
               interval=0.5)
    x11.screenshot("real-engine-page")


@pytest.mark.parametrize("how", ["close menu ctrl+w", "quit menu ctrl+q", "SIGTERM", "SIGKILL"])
def test_quitting_ends_the_engine(start_shell, x11, how):
    shell = start_shell()
    engine = shell.engine_pid()
    shell.page_url()
    window = x11.wait_window(MAIN_WINDOW_TITLE, shell.pid)
    if how.startswith("SIG"):
        os.kill(shell.pid, getattr(signal, how))
    else:
        x11.key(window, how.split()[-1])
    status = shell.wait_exit()
    assert status == (-signal.SIGKILL if how == "SIGKILL" else 0)
    wait_until(lambda: process_ended(engine), 10, "the engine to end")


# ---- with the stand-in engine ----

@pytest.fixture
def fake_shell(fake_engine, start_shell, sandbox):
    def start(chunks=("ZEMA_READY {url}\n",), args=(), env=None, cwd=None, **options):
        fake = fake_engine(list(chunks), **options)
        shell = start_shell(*args, binary=fake.shell, env=fake.env(env or sandbox), cwd=cwd)
        return fake, shell
    return start


def test_launch_arguments_reach_the_engine_filtered(fake_shell, tmp_path):
    (tmp_path / "YES").write_text("x")
    report = tmp_path / "보고서.pdf"
    report.write_text("x")
    fake, shell = fake_shell(args=["-NSDocumentRevisionsDebugMode", "YES", "-psn_0_4711", "--stdio-port",
                                   str(report), "-ApplePersistenceIgnoreState", "NO", "missing.pdf",
                                   str(report), "보고서.pdf"], cwd=tmp_path)
    # Relative paths stay as written; the engine resolves them in the same working directory.
    assert fake.argv() == ["--stdio-port", str(report), "보고서.pdf"]


def test_ready_line_in_pieces_among_other_output(fake_shell, x11):
    # "진" is split across two writes; lines before the ready line are not it, lines after it
    # point nowhere and must never be loaded.
    chunks = [
        surrogate_text("진행 중 ".encode() + "진".encode()[:2]),
        surrogate_text("진".encode()[2:]) + "\nZEMA_READYhttp://127.0.0.1:1/no-space\n",
        "ZEMA_READY not a url\nZEMA_ERROR 무시\n",
        "   ZEMA_READY {url}\r",
        "\nZEMA_READY http://127.0.0.1:1/too-late\n",
    ]
    fake, shell = fake_shell(chunks)
    fake.wait_report("loaded")
    assert shell.page_url() == fake.url()
    window = x11.wait_window(MAIN_WINDOW_TITLE, shell.pid)
    wait_until(lambda: page_painted(x11, window), 10, "the stand-in page to paint")
    assert len(fake.reports("loaded")) == 1


def test_engine_ending_without_ready_line_leaves_the_window_empty(fake_shell, x11):
    fake, shell = fake_shell(["ZEMA_ERROR 포트를 열 수 없습니다.\n"], exit_after_output=True)
    window = x11.wait_window(MAIN_WINDOW_TITLE, shell.pid)
    shell.debug_value(r"(engine output ended without a ready line)")
    assert shell.running()
    wait_until(lambda: near(x11.pixel(window, 245, 500), SHELL_COLOUR), 10, "the shell's own colour")
    assert fake.reports() == []
    x11.screenshot("no-ready-line")
    os.kill(shell.pid, signal.SIGTERM)
    assert shell.wait_exit() == 0


@pytest.mark.parametrize("engine", ["missing", "not executable", "a folder", "interpreter missing"])
def test_engine_that_cannot_start_is_a_fatal_error(fake_engine, start_shell, sandbox, x11, engine):
    fake = fake_engine([])
    path = fake.bin / "zema-share-engine"
    path.unlink()
    if engine == "not executable":
        path.write_text("#!/bin/sh\n")
        path.chmod(0o644)
    elif engine == "a folder":
        path.mkdir()
    elif engine == "interpreter missing":
        path.write_text("#!/nonexistent/interpreter\n")
        path.chmod(0o755)
    shell = start_shell(binary=fake.shell, env=fake.env(sandbox))
    alert = x11.wait_window("ZEMA 공유하기 실행 오류", shell.pid)
    assert x11.windows(MAIN_WINDOW_TITLE, shell.pid) == []
    x11.screenshot("fatal-" + engine.replace(" ", "-"))
    x11.key(alert, "Return")
    assert shell.wait_exit() == 1


def test_signal_quits_while_the_fatal_alert_shows(fake_engine, start_shell, sandbox, x11):
    fake = fake_engine([])
    (fake.bin / "zema-share-engine").unlink()
    shell = start_shell(binary=fake.shell, env=fake.env(sandbox))
    x11.wait_window("ZEMA 공유하기 실행 오류", shell.pid)
    os.kill(shell.pid, signal.SIGTERM)
    assert shell.wait_exit() == 1


@pytest.mark.parametrize("script", ["window.webkit.messageHandlers.zemaClose.postMessage({})", "window.close()"])
def test_page_closing_quits_and_stops_the_engine(fake_shell, script):
    fake, shell = fake_shell()
    fake.wait_report("loaded")
    fake.run_script(script, 1)
    assert shell.wait_exit() == 0
    wait_until(fake.terminated, 10, "SIGTERM to reach the engine")


def test_alert_and_confirm_dialogs(fake_shell, x11):
    fake, shell = fake_shell()
    fake.wait_report("loaded")

    fake.run_script("alert('우클릭 메뉴를 등록했습니다.')", 1)
    dialog = x11.wait_window("ZEMA Pass Dock", shell.pid)
    x11.screenshot("alert")
    assert fake.reports("result") == []  # the page waits for the dialog
    x11.key(dialog, "Return")
    fake.wait_report("result", predicate=lambda r: r["id"] == 1)

    answers = {2: "Return", 3: "Escape"}
    for command_id, key in answers.items():
        fake.run_script("confirm('해제하시겠습니까?')", command_id)
        dialog = x11.wait_window("ZEMA Pass Dock", shell.pid)
        x11.key(dialog, key)
        fake.wait_report("result", predicate=lambda r, i=command_id: r["id"] == i)
    results = {r["id"]: r["value"] for r in fake.reports("result")}
    assert results == {1: None, 2: True, 3: False}


def post_png(fake, data_url, command_id, filename="qr_spring.png"):
    body = json.dumps({"filename": filename, "dataUrl": data_url})
    fake.run_script(f"window.webkit.messageHandlers.zemaSavePng.postMessage({body})", command_id)
    fake.wait_report("result", predicate=lambda r: r["id"] == command_id)


def test_saving_the_qr_image(fake_shell, x11, tmp_path):
    fake, shell = fake_shell()
    fake.wait_report("loaded")
    valid = "data:image/png;base64," + base64.b64encode(PNG_BYTES).decode()
    title = "QR 코드 고화질 PNG 저장"

    # Messages the shell must ignore: another image type, broken base 64, wrong shapes.
    fake.run_script("window.webkit.messageHandlers.zemaSavePng.postMessage('qr.png')", 1)
    fake.wait_report("result", predicate=lambda r: r["id"] == 1)
    post_png(fake, "data:image/jpeg;base64," + base64.b64encode(PNG_BYTES).decode(), 2)
    post_png(fake, "data:image/png;base64,****", 3)
    fake.run_script("window.webkit.messageHandlers.zemaSavePng.postMessage({filename: 'x.png'})", 4)
    fake.wait_report("result", predicate=lambda r: r["id"] == 4)

    post_png(fake, valid, 5)
    chooser = x11.wait_window(title, shell.pid)
    assert len(x11.windows(title, shell.pid)) == 1
    x11.screenshot("save-panel")
    target = tmp_path / "saved" / "qr.png"
    target.parent.mkdir()
    x11.key(chooser, "ctrl+a")
    x11.type(chooser, str(target))
    x11.key(chooser, "Return")
    wait_until(lambda: target.exists() and target.read_bytes() == PNG_BYTES, 10, "the PNG file")
    wait_until(lambda: not x11.windows(title, shell.pid), 10, "the save panel to close")

    # Cancelling writes nothing and shows nothing.
    post_png(fake, valid, 6)
    chooser = x11.wait_window(title, shell.pid)
    x11.key(chooser, "Escape")
    wait_until(lambda: not x11.windows(title, shell.pid), 10, "the save panel to close")
    assert sorted(p.name for p in target.parent.iterdir()) == ["qr.png"]

    # A file that cannot be written is reported.
    post_png(fake, valid, 7)
    chooser = x11.wait_window(title, shell.pid)
    x11.key(chooser, "ctrl+a")
    x11.type(chooser, "/proc/qr.png")
    x11.key(chooser, "Return")
    failure = x11.wait_window("QR 이미지 저장 실패", shell.pid)
    x11.screenshot("save-failed")
    x11.key(failure, "Return")
    wait_until(lambda: not x11.windows("QR 이미지 저장 실패", shell.pid), 10, "the failure alert to close")
    assert shell.running()


def test_files_opened_by_later_launches(fake_shell, start_shell, sandbox, session_bus, tmp_path):
    env = dict(sandbox, DBUS_SESSION_BUS_ADDRESS=session_bus)
    first = tmp_path / "a.txt"
    second = tmp_path / "b 폴더"
    first.write_text("x")
    second.mkdir()
    fake, shell = fake_shell(wait_for="go", env=env)
    assert fake.argv() == ["--stdio-port"]

    def launch(*args):
        other = start_shell(*args, binary=fake.shell, env=fake.env(env), cwd=tmp_path)
        assert other.wait_exit() == 0

    # While the page is still loading, files queue once each and are added, not replaced.
    launch("a.txt", str(tmp_path / "missing"))
    launch(str(first))
    (fake.state / "go").write_text("")
    fake.wait_report("loaded")
    assert fake.wait_report("add-paths") == {"paths": [str(first)], "replace": False}

    # Once the page is ready, opened files replace the selection.
    launch(str(second), str(tmp_path / "missing"))
    fake.wait_report("add-paths", predicate=lambda r: r["replace"])
    launch()  # no files: only brings the window to the front
    launch(str(tmp_path / "missing"))
    launch(str(first))
    wait_until(lambda: len(fake.reports("add-paths")) == 3, 10, "the third hand-over")
    assert fake.reports("add-paths") == [
        {"paths": [str(first)], "replace": False},
        {"paths": [str(second)], "replace": True},
        {"paths": [str(first)], "replace": True},
    ]
    assert shell.running()
