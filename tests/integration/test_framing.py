"""The loopback HTTP framing, seen from a real socket."""
import socket
import time

import pytest

from conftest import parse_response


def test_response_format_and_lower_case_method(engine):
    raw = engine.raw(f"get /api/local/heartbeat HTTP/1.1\r\nX-Local-Token: {engine.token}\r\n\r\n".encode())
    status, headers, body = parse_response(raw)
    # GET on a POST-only path: routed after upper-casing, so the answer is a 404, not a drop.
    assert status == 404
    head = raw.split(b"\r\n\r\n", 1)[0].decode()
    assert head.splitlines() == [
        "HTTP/1.1 404 Not Found",
        "Content-Type: application/json; charset=utf-8",
        f"Content-Length: {len(body)}",
        "Cache-Control: no-store",
        "Connection: close",
    ]
    assert body == '{"detail":"Not found"}'.encode()


@pytest.mark.parametrize("request_bytes", [
    b"GET\r\n\r\n",                      # no target
    b"\r\n",                             # no method
    b"GET /\xff\xfe HTTP/1.1\r\n\r\n",   # request line not UTF-8
    b"GET / HTTP/1.1\r\nX-A: \xc3\x28\r\n\r\n",  # header not UTF-8
    b"POST /api/local/heartbeat HTTP/1.1\r\nContent-Length: 10\r\n\r\nabcd",  # short body
])
def test_malformed_requests_are_closed_without_answer(engine, request_bytes):
    assert engine.raw(request_bytes, shutdown_write=True) == b""


def test_overlong_header_line_and_header_flood_are_dropped(engine):
    # An endless header line must not grow without bound; the engine closes the connection.
    with socket.create_connection(("127.0.0.1", engine.port), timeout=10) as s:
        s.sendall(b"GET / HTTP/1.1\r\nX-Long: ")
        sent = 0
        try:
            while sent < 8 * 1024 * 1024:
                s.sendall(b"a" * 65536)
                sent += 65536
        except (BrokenPipeError, ConnectionResetError):
            pass
        else:
            s.shutdown(socket.SHUT_WR)
            assert s.recv(100) == b""
    flood = b"GET / HTTP/1.1\r\n" + b"".join(b"X-%d: 1\r\n" % i for i in range(5000)) + b"\r\n"
    assert engine.raw(flood, shutdown_write=True) == b""
    # The engine still serves afterwards.
    assert engine.state()["success"] is True


def test_query_decoding_reaches_endpoint(engine):
    # A token percent-encoded in the query is decoded before the comparison.
    token = engine.token
    encoded = "".join(f"%{ord(c):02X}" for c in token)
    status, headers, body = engine.request("GET", f"/?token={encoded}", token=False)
    assert status == 200 and headers["content-type"] == "text/html; charset=utf-8"
    status, _, _ = engine.request("GET", f"/?token=x&token={token}", token=False)
    assert status == 200, "a later pair replaces an earlier one"
    status, _, _ = engine.request("GET", f"/?token={token}&token", token=False)
    assert status == 200, "a piece without '=' is skipped"
    status, _, _ = engine.request("GET", f"/?token={token[:-1]}%zz", token=False)
    assert status == 403


def test_header_names_are_case_insensitive_and_body_is_capped(engine):
    raw = (f"POST /api/local/add-paths HTTP/1.1\r\nx-LOCAL-token:   {engine.token}  \r\n"
           f"CONTENT-LENGTH: +5000000\r\n\r\n").encode()
    # Only 2 MiB are read; the rest is ignored, and the invalid JSON counts as {}.
    with socket.create_connection(("127.0.0.1", engine.port), timeout=15) as s:
        s.sendall(raw + b"x" * (2 * 1024 * 1024))
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    status, _, body = parse_response(data)
    assert status == 200 and body == b'{"success":true}'


def test_non_numeric_content_length_reads_no_body(engine):
    raw = (f"POST /api/local/heartbeat HTTP/1.1\r\nX-Local-Token: {engine.token}\r\n"
           "Content-Length: ten\r\n\r\n").encode()
    status, _, body = parse_response(engine.raw(raw))
    assert status == 200 and body == b'{"ok":true}'


@pytest.mark.slow
def test_silent_client_is_disconnected_after_receive_timeout(engine):
    with socket.create_connection(("127.0.0.1", engine.port), timeout=30) as s:
        started = time.monotonic()
        assert s.recv(10) == b""
        waited = time.monotonic() - started
    assert 9 <= waited <= 20


def test_many_concurrent_connections(engine):
    # Each connection has its own thread; a burst of idle sockets does not block others.
    idle = [socket.create_connection(("127.0.0.1", engine.port), timeout=5) for _ in range(100)]
    try:
        assert engine.state()["success"] is True
    finally:
        for s in idle:
            s.close()
