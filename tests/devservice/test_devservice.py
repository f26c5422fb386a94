"""Checks of the dev link service itself: the black-box tests of the engine rely on
its strict multipart reading, its records and its injected faults."""
import base64
import hashlib
import json
from urllib.parse import quote

import pytest

from devservice.harness import DevService, exchange, parse_response

USER, PASSWORD = "demo", "비밀 번호"
BOUNDARY = b"----ZEMAShareBoundary1734000000123456789"
CONTENT = bytes(range(256)) * 300 + b"\r\n--not-the-boundary\r\n"


@pytest.fixture(scope="module")
def running_service():
    svc = DevService("--demo-user", USER, "--demo-password", PASSWORD, "--io-timeout", "1")
    yield svc
    svc.stop()


@pytest.fixture
def service(running_service):
    running_service.post("/_dev/reset", {"accounts": True})
    return running_service


@pytest.fixture
def key(service):
    return service.login(USER, PASSWORD)


def text_part(name, value):
    return (b"--" + BOUNDARY + b"\r\nContent-Disposition: form-data; name=\"" + name.encode()
            + b"\"\r\n\r\n" + value.encode("utf-8") + b"\r\n")


def multipart(fields=(("expiry_option", "30"),), filename="보고서.pdf", mime="application/pdf",
              content=CONTENT):
    """The body in the engine's layout: text parts, the file part, the closing delimiter."""
    preamble = b"".join(text_part(n, v) for n, v in fields)
    preamble += (b"--" + BOUNDARY + b"\r\nContent-Disposition: form-data; name=\"file\"; filename=\""
                 + filename.encode("utf-8") + b"\"\r\nContent-Type: " + mime.encode() + b"\r\n\r\n")
    epilogue = b"\r\n--" + BOUNDARY + b"--\r\n"
    return preamble, content, epilogue


def post_raw(port, path, body, headers):
    head = f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers)
    return parse_response(exchange(port, head.encode("utf-8") + b"\r\n" + body))


def upload_headers(key, length, content_type=None):
    return [("X-API-Key", key),
            ("Content-Type", content_type or "multipart/form-data; boundary=" + BOUNDARY.decode()),
            ("Content-Length", str(length))]


def test_upload_is_recorded_part_by_part_stored_and_downloadable(service, key):
    fields = (("expiry_option", "7"), ("custom_code", "회의_자료"), ("qr_details", "3층 배포용 \"메모\""))
    preamble, content, epilogue = multipart(fields)
    body = preamble + content + epilogue

    status, _, answer = post_raw(service.port, "/api/upload-document", body, upload_headers(key, len(body)))

    assert status == 200, answer
    result = json.loads(answer)
    assert result["short_code"] == "회의_자료"
    assert result["short_url"] == service.url + "/%ED%9A%8C%EC%9D%98_%EC%9E%90%EB%A3%8C"
    assert (result["original_name"], result["file_size"]) == ("보고서.pdf", len(content))
    assert result["expires_at"] and result["message"]

    [upload] = service.uploads()
    assert upload["status"] == 200 and upload["username"] == USER
    assert upload["boundary"] == BOUNDARY.decode()
    assert [[p["name"], p["filename"]] for p in upload["parts"]] == [
        ["expiry_option", None], ["custom_code", None], ["qr_details", None], ["file", "보고서.pdf"]]
    assert [p.get("value") for p in upload["parts"][:3]] == [v for _, v in fields]
    assert upload["parts"][3]["headers"] == [
        ["Content-Disposition", 'form-data; name="file"; filename="보고서.pdf"'],
        ["Content-Type", "application/pdf"]]
    assert upload["parts"][3]["size"] == len(content)
    assert upload["parts"][3]["sha256"] == hashlib.sha256(content).hexdigest()
    assert base64.b64decode(upload["preamble_b64"]) == preamble
    assert base64.b64decode(upload["epilogue_b64"]) == epilogue

    with open(upload["stored_path"], "rb") as f:
        assert f.read() == content
    status, headers, downloaded = service.call("GET", result["short_url"][len(service.url):])
    assert status == 200 and downloaded == content
    assert headers["content-type"] == "application/pdf"
    assert "filename*=UTF-8''%EB%B3%B4%EA%B3%A0%EC%84%9C.pdf" in headers["content-disposition"]

    me = service.call("GET", "/api/me", headers={"X-API-Key": key})
    assert json.loads(me[2])["used_bytes"] == len(content)


def test_throttled_upload_still_arrives_whole(service, key):
    service.fail("throttle", path="/api/upload-video", bytes_per_sec=256 * 1024)
    preamble, content, epilogue = multipart(filename="clip.mp4", mime="video/mp4")
    body = preamble + content + epilogue
    status, _, answer = post_raw(service.port, "/api/upload-video", body, upload_headers(key, len(body)))
    assert status == 200, answer
    [upload] = service.uploads()
    assert upload["parts"][-1]["sha256"] == hashlib.sha256(content).hexdigest()
    assert service.requests("/api/upload-video")[0]["fault"] == "throttle"


GOOD = b"".join(multipart())


def malformed(body, status, length_change=0, content_type=None, drop=(), add=()):
    """A faulty request: its body, the status it must get, and how its headers
    differ from those of a correct upload of that body."""
    return {"body": body, "status": status, "length_change": length_change, "content_type": content_type,
            "drop": drop, "add": list(add)}


MALFORMED = {
    "content length one short": malformed(GOOD, 400, length_change=-1),
    "content length one long": malformed(GOOD, 400, length_change=+1),
    "bytes beyond content length": malformed(GOOD + b"\r\n", 400, length_change=-2),
    "no content length": malformed(GOOD, 411, drop=("Content-Length",)),
    "chunked": malformed(b"%x\r\n" % len(GOOD) + GOOD + b"\r\n0\r\n\r\n", 411, drop=("Content-Length",),
                         add=[("Transfer-Encoding", "chunked")]),
    "chunked and content length": malformed(GOOD, 400, add=[("Transfer-Encoding", "chunked")]),
    "no boundary parameter": malformed(GOOD, 400, content_type="multipart/form-data"),
    "other boundary announced": malformed(GOOD, 400, content_type="multipart/form-data; boundary=xyz"),
    "preamble before the first delimiter": malformed(b"\r\n" + GOOD, 400),
    "bare LF in a part header": malformed(GOOD.replace(b"application/pdf\r\n", b"application/pdf\n\r\n"), 400),
    "no closing delimiter": malformed(GOOD[:-4] + b"\r\n", 400),
    "bytes after the closing delimiter": malformed(GOOD + b"\r\n", 400),
    "missing file part": malformed(text_part("expiry_option", "30") + b"--" + BOUNDARY + b"--\r\n", 400),
    "missing expiry option": malformed(b"".join(multipart(fields=())), 400),
    "duplicate field": malformed(b"".join(multipart(fields=(("expiry_option", "30"),) * 2)), 400),
    "unknown expiry option": malformed(b"".join(multipart(fields=(("expiry_option", "45"),))), 400),
}


@pytest.mark.parametrize("case", MALFORMED, ids=list(MALFORMED))
def test_malformed_upload_is_rejected_and_leaves_nothing(service, key, case):
    c = MALFORMED[case]
    headers = [h for h in upload_headers(key, len(c["body"]) + c["length_change"], c["content_type"])
               if h[0] not in c["drop"]] + c["add"]

    status, _, answer = post_raw(service.port, "/api/upload-document", c["body"], headers)

    assert status == c["status"], answer
    assert isinstance(json.loads(answer)["detail"], str)
    [upload] = service.uploads()
    assert upload["status"] == c["status"] and upload["short_code"] is None
    assert service.links() == []
    assert list(service.files_dir.iterdir()) == []
    assert list((service.data_dir / "incoming").iterdir()) == []


def test_api_key_lifecycle(service):
    status, _, answer = service.call("POST", "/api/desktop/auth",
                                     {"device_name": "Linux", "password": "틀림", "username": USER},
                                     headers={"Content-Type": "application/json"})
    assert (status, json.loads(answer)) == (401, {"detail": "아이디 또는 비밀번호가 올바르지 않습니다."})

    key = service.login(USER, PASSWORD, device_name="macOS")
    status, _, answer = service.call("GET", "/api/me", headers={"X-API-Key": key})
    assert status == 200
    assert json.loads(answer)["username"] == USER
    assert [(r["device_name"], r["success"]) for r in service.logins()] == [("Linux", False), ("macOS", True)]

    assert service.post("/_dev/revoke", {"username": USER})["revoked"] == 1
    for headers in ({"X-API-Key": key}, {"X-API-Key": "zk_unknown"}, {}):
        assert service.call("GET", "/api/me", headers=headers)[0] == 401
    body = GOOD
    assert post_raw(service.port, "/api/upload-document", body, upload_headers(key, len(body)))[0] == 401

    fresh = service.login(USER, PASSWORD)
    assert service.call("GET", "/api/me", headers={"X-API-Key": fresh})[0] == 200


def test_custom_code_availability_and_conflict(service, key):
    service.post("/_dev/take-code", {"code": "사진"})
    service.post("/_dev/take-code", {"code": "사진_2"})
    cases = [("사진", False, ["사진_3", "사진_4", "사진_5"]),
             ("새코드", True, []),
             ("my code!", False, ["my_code", "my_code_2", "my_code_3"]),
             ("api", False, ["api_2", "api_3", "api_4"])]
    for code, available, suggestions in cases:
        answer = service.get("/api/check-code?code=" + quote(code, safe=""))
        assert (answer["available"], answer["suggestions"]) == (available, suggestions), code
        assert answer["message"]

    body = b"".join(multipart(fields=(("expiry_option", "30"), ("custom_code", "사진"))))
    status, _, answer = post_raw(service.port, "/api/upload-document", body, upload_headers(key, len(body)))
    assert (status, json.loads(answer)) == (409, {"detail": "이미 사용 중인 단축 단어입니다."})
    assert service.links() == []


ANSWER_FAULTS = [
    ({"fault": "detail", "message": "막힘"}, 400, lambda b: json.loads(b) == {"detail": "막힘"}),
    ({"fault": "detail_message", "message": "막힘", "status": 403}, 403,
     lambda b: json.loads(b) == {"detail": {"message": "막힘"}}),
    ({"fault": "message", "message": "막힘", "status": 500}, 500, lambda b: json.loads(b) == {"message": "막힘"}),
    ({"fault": "text", "message": "막힘"}, 500, lambda b: b == "막힘".encode()),
    ({"fault": "html"}, 502, lambda b: b.startswith(b"<html>") and b"502 Bad Gateway" in b),
    ({"fault": "huge"}, 502, lambda b: len(b) == 10 * 1024 * 1024 + 1 and isinstance(json.loads(b)["detail"], str)),
    ({"fault": "invalid_utf8", "message": "막힘"}, 500, lambda b: b == "막힘".encode() + b"\xff\xfe"),
    ({"fault": "invalid_utf8", "shape": "detail", "status": 200}, 200,
     lambda b: b.startswith(b'{"detail": "') and b"\xff\xfe" in b),
    ({"fault": "not_json"}, 200, lambda b: b == b"OK"),
    ({"fault": "empty"}, 200, lambda b: b == b""),
    ({"fault": "json", "body": {"short_code": "x", "file_size": 1.5}}, 200,
     lambda b: json.loads(b) == {"short_code": "x", "file_size": 1.5}),
    ({"fault": "raw", "status": 404, "body_hex": "c328", "content_type": "text/plain"}, 404,
     lambda b: b == b"\xc3\x28"),
]


@pytest.mark.parametrize("fault,status,check", ANSWER_FAULTS, ids=[f[0]["fault"] for f in ANSWER_FAULTS])
def test_answer_fault_applies_count_times_to_its_path(service, key, fault, status, check):
    service.post("/_dev/fail", dict(fault, path="/api/me", count=2))
    service.call("GET", "/api/check-code?code=x")  # another path does not consume the fault

    for _ in range(2):
        got, headers, body = service.call("GET", "/api/me", headers={"X-API-Key": key})
        assert got == status
        assert int(headers["content-length"]) == len(body)
        assert check(body)
    assert service.call("GET", "/api/me", headers={"X-API-Key": key})[0] == 200
    assert [r["fault"] for r in service.requests("/api/me")] == [fault["fault"]] * 2 + [None]


def test_cross_origin_redirect_points_at_the_second_listener(service, key):
    service.fail("redirect", path="/api/me", status=307, cross_origin=True)

    status, headers, _ = service.call("GET", "/api/me?x=1", headers={"X-API-Key": key})
    assert status == 307
    assert headers["location"] == service.alt_url + "/api/me?x=1"

    assert service.call("GET", "/api/me?x=1", port=service.alt_port)[0] == 401
    first, second = service.requests("/api/me")
    assert (first["listener"], second["listener"]) == ("main", "alt")
    assert ["X-API-Key", key] in first["headers"]
    assert not any(name.lower() == "x-api-key" for name, _ in second["headers"])


def test_dropped_connections(service, key):
    service.fail("drop_response", path="/api/me")
    status, headers, body = parse_response(
        exchange(service.port, f"GET /api/me HTTP/1.1\r\nHost: x\r\nX-API-Key: {key}\r\n\r\n".encode()))
    assert status == 200 and 0 < len(body) < int(headers["content-length"])

    service.fail("drop_request", path="/api/upload-document", after_bytes=1000)
    body = GOOD
    status, _, _ = post_raw(service.port, "/api/upload-document", body, upload_headers(key, len(body)))
    assert status is None
    assert service.uploads() == []


def test_invalid_fault_requests_are_refused(service):
    for spec in ({"fault": "nonsense"}, {"fault": "detail", "count": 0}, {"fault": "redirect", "status": 200},
                 {"fault": "detail", "path": "/_dev/uploads"}, {"fault": "json"}):
        assert service.call("POST", "/_dev/fail", spec)[0] == 400, spec
    assert service.get("/_dev/faults") == {"faults": []}


def test_reset_forgets_links_and_files_but_keeps_keys(service, key):
    body = GOOD
    assert post_raw(service.port, "/api/upload-document", body, upload_headers(key, len(body)))[0] == 200
    service.fail("detail", path="/api/me")

    service.post("/_dev/reset")

    assert (service.links(), service.uploads(), service.get("/_dev/faults")["faults"]) == ([], [], [])
    assert list(service.files_dir.iterdir()) == []
    assert service.call("GET", "/api/me", headers={"X-API-Key": key})[0] == 200


def test_sigterm_stops_cleanly_and_removes_temporary_data():
    svc = DevService()
    data_dir = svc.data_dir
    assert data_dir.is_dir()
    assert svc.stop() == 0
    assert not data_dir.exists()
