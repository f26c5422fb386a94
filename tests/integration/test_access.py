"""The access rule, routing, heartbeat and quit."""
import time

import pytest


def test_page_needs_the_query_token(engine):
    for path in ("/", "/?token=", "/?token=0123"):
        status, headers, body = engine.request("GET", path, token=False)
        assert status == 403
        assert headers["content-type"] == "text/plain; charset=utf-8"
        assert body.decode() == "유효하지 않은 로컬 세션입니다."
    status, headers, body = engine.request("GET", f"/?token={engine.token}", token=False)
    assert status == 200
    page = body.decode()
    assert engine.token in page and "__ZEMA_LOCAL_TOKEN__" not in page


@pytest.mark.parametrize("method,path,token,expected", [
    ("GET", "/api/local/state", False, 403),
    ("GET", "/api/local/state", "wrong", 403),
    ("POST", "/", False, 403),
    ("POST", "/", True, 404),
    ("OPTIONS", "/api/local/state", False, 403),
    ("OPTIONS", "/api/local/state", True, 404),
    ("GET", "/api/local/state/", True, 404),
    ("GET", "/API/local/state", True, 404),
    ("POST", "/api/local/state", True, 404),
    ("GET", "/api/local/quit", True, 404),
])
def test_access_rule_and_routing(engine, method, path, token, expected):
    status, headers, body = engine.request(method, path, token=token)
    assert status == expected
    assert "access-control-allow-origin" not in headers
    if expected == 403:
        assert body.decode() == '{"success":false,"detail":"권한이 없습니다."}'
    if expected == 404:
        assert body.decode() == '{"detail":"Not found"}'


def test_query_token_is_not_accepted_for_the_api(engine):
    status, _, _ = engine.request("GET", f"/api/local/state?token={engine.token}", token=False)
    assert status == 403


def test_quit_stops_the_engine(engine):
    status, answer = engine.api("POST", "/api/local/quit")
    assert (status, answer) == (200, {"success": True})
    assert engine.proc.wait(5) == 0
    assert engine.proc.stdout.read() == b"", "nothing after the ready line"
    assert engine.proc.stderr.read() == b""


def test_heartbeat(engine):
    assert engine.api("POST", "/api/local/heartbeat", b"not json") == (200, {"ok": True})


def test_hosted_engine_prints_exactly_one_line_and_keeps_running(engine):
    time.sleep(1.5)
    assert engine.proc.poll() is None
    engine.api("POST", "/api/local/quit")
    engine.proc.wait(5)
    assert engine.ready_line.count("\n") == 1
    assert engine.proc.stdout.read() == b""
    token = engine.token
    assert len(token) == 32 and all(c in "0123456789abcdef" for c in token)


def test_tokens_differ_between_runs(start_engine):
    assert start_engine().token != start_engine().token
