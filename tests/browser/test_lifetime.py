"""A stand-alone engine lives exactly as long as its page: the page's heartbeat keeps it
serving, and it stops by itself a little after the page goes away."""
import json
import subprocess
import time

import pytest

from integration.conftest import engine_binary, sandbox_env


def wait_for(predicate, seconds, step=0.1):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return None


def read_session(path):
    try:
        return json.loads(path.read_text())
    except (OSError, ValueError):
        return None


@pytest.mark.slow
def test_heartbeat_keeps_a_stand_alone_engine_until_the_page_leaves(browser, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    proc = subprocess.Popen([str(engine_binary())], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=sandbox_env(home))
    try:
        session_file = home / ".zema-pass-dock" / "active_session.json"
        session = wait_for(lambda: read_session(session_file), 10)
        assert session, "the stand-alone engine publishes its session"
        browser.get(f"http://127.0.0.1:{session['port']}/?token={session['token']}")
        # Well past the 12 s a silent page would be given.
        time.sleep(16)
        assert proc.poll() is None, "heartbeats keep the engine serving"
        browser.get("about:blank")
        assert wait_for(lambda: proc.poll() is not None, 30, step=0.5), "the engine stops without a page"
        assert proc.returncode == 0
        assert not session_file.exists(), "a normal stop retires its session"
        assert proc.stdout.read() == b"", "a stand-alone engine prints nothing"
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        proc.stdout.close()
        proc.stderr.close()
