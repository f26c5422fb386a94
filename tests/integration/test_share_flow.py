"""The whole share: selection, packing, the multipart upload, progress, failures and the link."""
import datetime
import hashlib
import os
import re
import subprocess
import time
import unicodedata
import urllib.parse
import zipfile

import pytest

from conftest import write_config
from share_support import (DEMO_PASSWORD, DEMO_USER, HTML_502, MB, closed_port, decode_qr, frame_bytes,
                           header_values, leftover_archives, phases_of, point_at, put, select, share, sparse,
                           start, upload_record, wait_finished)
from share_support import logged_in, service, service_process  # noqa: F401  (fixtures)

DONE_TEXT = "단축 링크가 클립보드에 자동 복사되었습니다!"
DEFAULT_FAULT_MESSAGE = "테스트용 서버 오류입니다."
UPLOAD_DONE = "공유 링크가 생성되었습니다."
UPLOAD_DONE_3DAY = "공유 링크가 생성되었습니다. 500MB 초과 대용량 미디어는 3일 후 자동 삭제됩니다."
CRLF = b"\r\n"
# sha256 of 600 MiB of zero bytes, the content of the sparse media file.
ZEROS_600_MIB_SHA256 = "987523e7780392e283b404990c4e84e580bc75c451138b0c86c4f81c296eeebe"
UPLOADING_TEXT = re.compile(r"^서버 전송 중\.\.\. (\d+\.\d)MB / (\d+\.\d)MB \((\d+\.\d) MB/s\)$")
ZIPPING_TEXT = re.compile(r"^자동 ZIP 압축 중\.\.\. \((\d+\.\d)MB / (\d+\.\d)MB\)$")


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def assert_done_with_link(job, record, workdir):
    """A finished job carries the service's answer and a QR code of its link."""
    assert job["phase"] == "done", job["error"]
    assert (job["percent"], job["detail_text"], job["error"]) == (100.0, DONE_TEXT, None)
    assert record["status"] == 200
    assert job["result"] == record["response"]
    assert job["qr_svg"].startswith("<?xml")
    assert decode_qr(job["qr_svg"], workdir) == record["response"]["short_url"]


def assert_message(actual, expected):
    """Exact text, or only the fixed prefix when the expectation ends in ": " (the rest is the
    client's or the reader's own description)."""
    if expected.endswith(": "):
        assert actual.startswith(expected) and len(actual) > len(expected), actual
    else:
        assert actual == expected


# --- whole flows ---------------------------------------------------------------------

def test_single_document_is_uploaded_directly(logged_in, service, home, tmp_path):
    name = unicodedata.normalize("NFD", "보고서 2024.pdf")
    doc = put(tmp_path / "src" / name, os.urandom(200_000))
    target = select(logged_in, doc)
    assert (target["kind"], target["needs_zip"]) == ("direct_document", False)

    jobs = share(logged_in, expiry_option="7")

    assert phases_of(jobs)[0] == "uploading", "a direct upload never packs"
    assert "zipping" not in phases_of(jobs)
    record = upload_record(service)
    assert (record["endpoint"], record["kind"]) == ("/api/upload-document", "document")
    [file_part] = [p for p in record["parts"] if p["filename"] is not None]
    assert file_part["filename"] == "보고서 2024.pdf", "announced under its composed name"
    assert file_part["sha256"] == sha256_of(doc)
    assert header_values(file_part["headers"], "Content-Type") == ["application/pdf"]
    assert record["fields"] == {"expiry_option": "7"}
    assert sha256_of(record["stored_path"]) == sha256_of(doc)
    assert_done_with_link(jobs[-1], record, tmp_path)
    assert jobs[-1]["result"]["original_name"] == "보고서 2024.pdf"
    assert jobs[-1]["result"]["file_size"] == 200_000
    # The link leads to the very bytes that were selected.
    link_path = urllib.parse.urlsplit(jobs[-1]["result"]["short_url"]).path
    status, _, downloaded = service.call("GET", link_path)
    assert status == 200 and downloaded == doc.read_bytes()
    assert leftover_archives(home) == []


def test_large_media_file_goes_to_the_video_endpoint_with_three_days(logged_in, service, home, tmp_path):
    size = 600 * MB
    clip = sparse(tmp_path / "src" / "회의 녹화.MP4", size)
    target = select(logged_in, clip)
    assert (target["kind"], target["force_3day_expiry"]) == ("direct_media", True)

    jobs = share(logged_in, timeout=300, expiry_option="30")

    assert "zipping" not in phases_of(jobs)
    record = upload_record(service)
    assert (record["endpoint"], record["kind"]) == ("/api/upload-video", "video")
    assert record["fields"]["expiry_option"] == "3"
    [file_part] = [p for p in record["parts"] if p["filename"] is not None]
    assert file_part["filename"] == "회의 녹화.MP4"
    assert header_values(file_part["headers"], "Content-Type") == ["video/mp4"]
    assert file_part["size"] == size
    assert file_part["sha256"] == ZEROS_600_MIB_SHA256
    assert_done_with_link(jobs[-1], record, tmp_path)
    assert jobs[-1]["result"]["message"] == UPLOAD_DONE_3DAY
    assert jobs[-1]["result"]["file_size"] == size


def make_folder(root):
    """A folder with nested, Korean (decomposed on disk) and junk entries, an empty folder and a
    link inside; returns (folder, {entry name: content}) of what must be packed."""
    folder = root / "여행 사진"
    expected = {}

    def add(relative, data):
        put(folder / relative, data)
        name = "여행 사진/" + unicodedata.normalize("NFC", relative)
        expected[name] = data

    add("a.txt", b"hello\n" * 100)
    add(unicodedata.normalize("NFD", "한글파일.txt"), "안녕하세요".encode() * 50)
    add("sub/deep/" + unicodedata.normalize("NFD", "노트") + ".md", b"# note\n")
    add("big.bin", os.urandom(24 * MB))
    for junk in (".DS_Store", "._a.txt", "Thumbs.db", "desktop.ini", "Icon\r", "__MACOSX/x.txt",
                 "sub/.DS_Store", "sub/._deep"):
        put(folder / junk, b"junk")
    (folder / "empty" / "inner").mkdir(parents=True)
    os.symlink(folder / "a.txt", folder / "link.txt")
    return folder, expected


def check_archive(path, expected):
    tested = subprocess.run(["unzip", "-t", str(path)], capture_output=True, timeout=120)
    assert tested.returncode == 0 and b"No errors detected" in tested.stdout, tested.stdout
    tested = subprocess.run(["7z", "t", str(path)], capture_output=True, timeout=120)
    assert tested.returncode == 0 and b"Everything is Ok" in tested.stdout, tested.stdout

    with zipfile.ZipFile(path) as archive:
        infos = archive.infolist()
        assert sorted(i.filename for i in infos) == sorted(expected), "no junk, links or folders"
        for info in infos:
            ascii_name = info.filename.isascii()
            assert info.filename == unicodedata.normalize("NFC", info.filename)
            assert not info.filename.endswith("/") and not info.filename.startswith("/")
            assert info.date_time == (1980, 1, 1, 0, 0, 0), info.filename
            assert info.create_system == 3 and info.external_attr >> 16 == 0o100644, info.filename
            assert bool(info.flag_bits & 0x800) == (not ascii_name), info.filename
            assert info.compress_type == zipfile.ZIP_DEFLATED
            assert archive.read(info) == expected[info.filename]
        assert archive.testzip() is None


def test_folder_is_packed_uploaded_and_linked(logged_in, service, home, tmp_path):
    folder, expected = make_folder(tmp_path / "src")
    target = select(logged_in, folder)
    assert (target["kind"], target["upload_filename"], target["file_count"]) == ("auto_zip", "여행 사진.zip", 4)
    # A throttled service keeps the upload phase long enough to be seen.
    service.fail("throttle", path="/api/upload-document", bytes_per_sec=16 * MB)

    jobs = share(logged_in, expiry_option="30")

    assert phases_of(jobs) == ["zipping", "uploading", "done"]
    for job in jobs:
        if job["phase"] == "zipping":
            match = ZIPPING_TEXT.match(job["detail_text"])
            assert match, job["detail_text"]
            assert match.group(2) == f"{target['raw_bytes'] / MB:.1f}"
            assert 0 <= job["percent"] <= 99.5
    record = upload_record(service)
    assert (record["endpoint"], record["kind"]) == ("/api/upload-document", "document")
    [file_part] = [p for p in record["parts"] if p["filename"] is not None]
    assert file_part["filename"] == "여행 사진.zip"
    assert header_values(file_part["headers"], "Content-Type") == ["application/zip"]
    check_archive(record["stored_path"], expected)
    assert_done_with_link(jobs[-1], record, tmp_path)
    assert leftover_archives(home) == []


def test_several_items_are_packed_under_their_own_names(logged_in, service, home, tmp_path):
    first = put(tmp_path / "src" / "보고서.pdf", b"%PDF-1.4 report")
    second = put(tmp_path / "src" / "photo.png", b"\x89PNG fake")
    other = tmp_path / "src" / "자료"
    put(other / "x.csv", b"a,b\n")
    target = select(logged_in, first, second, other)
    assert target["upload_filename"] == "보고서_외_2건.zip"

    jobs = share(logged_in)

    record = upload_record(service)
    assert jobs[-1]["phase"] == "done", jobs[-1]["error"]
    check_archive(record["stored_path"], {"보고서.pdf": b"%PDF-1.4 report", "photo.png": b"\x89PNG fake",
                                          "자료/x.csv": b"a,b\n"})
    assert leftover_archives(home) == []


# --- the request on the wire ---------------------------------------------------------

def tomorrow():
    return (datetime.date.today() + datetime.timedelta(days=1)).isoformat()


@pytest.mark.parametrize("body,fields", [
    ({"expiry_option": "7", "custom_code": "  my  code ", "qr_details": "  회의 자료\t"},
     [("expiry_option", "7"), ("custom_code", "my__code"), ("qr_details", "회의 자료")]),
    ({"qr_details": "   "}, [("expiry_option", "30")]),
    ({"expiry_option": f" {tomorrow()} ", "custom_code": "   ", "qr_details": "메모"},
     [("expiry_option", tomorrow()), ("qr_details", "메모")]),
    ({"expiry_option": 7, "custom_code": ["x"], "qr_details": None}, [("expiry_option", "30")]),
], ids=["all-fields", "only-expiry", "date-and-details", "wrong-types"])
def test_multipart_layout_byte_for_byte(logged_in, service, tmp_path, body, fields):
    content = b"--not-a-boundary\r\n" + os.urandom(5000) + b"\r\n--"
    doc = put(tmp_path / "계약서.pdf", content)
    select(logged_in, doc)
    before = time.time_ns()

    jobs = share(logged_in, **body)

    record = upload_record(service)
    assert jobs[-1]["phase"] == "done", jobs[-1]["error"]
    boundary = record["boundary"]
    assert re.fullmatch(r"----ZEMAShareBoundary[1-9][0-9]*", boundary)
    stamp = int(boundary[len("----ZEMAShareBoundary"):])
    assert before - 60 * 10**9 <= stamp <= time.time_ns(), "nanoseconds of the wall clock"

    b = boundary.encode()
    expected_preamble = b"".join(
        b"--" + b + CRLF + f'Content-Disposition: form-data; name="{name}"'.encode() + CRLF + CRLF
        + value.encode() + CRLF for name, value in fields)
    expected_preamble += (b"--" + b + CRLF + 'Content-Disposition: form-data; name="file"; '
                          'filename="계약서.pdf"'.encode() + CRLF + b"Content-Type: application/pdf" + CRLF + CRLF)
    expected_epilogue = CRLF + b"--" + b + b"--" + CRLF
    preamble, epilogue = frame_bytes(record)
    assert preamble == expected_preamble
    assert epilogue == expected_epilogue
    total = len(expected_preamble) + len(content) + len(expected_epilogue)
    assert record["content_length"] == record["received_bytes"] == total

    headers = record["headers"]
    assert header_values(headers, "X-API-Key") == [logged_in.api_key]
    assert header_values(headers, "Content-Type") == ["multipart/form-data; boundary=" + boundary]
    assert header_values(headers, "Content-Length") == [str(total)]
    assert header_values(headers, "Transfer-Encoding") == [] and header_values(headers, "Expect") == []
    assert header_values(headers, "Accept") == ["*/*"] and header_values(headers, "Accept-Encoding") == []
    names = [k.lower() for k, _ in headers]
    assert names.index("x-api-key") < names.index("content-type") < names.index("content-length")

    assert [(p["name"], p["value"]) for p in record["parts"][:-1]] == fields
    file_part = record["parts"][-1]
    assert (file_part["name"], file_part["filename"], file_part["size"]) == ("file", "계약서.pdf", len(content))
    assert file_part["sha256"] == hashlib.sha256(content).hexdigest()
    custom = dict(fields).get("custom_code")
    if custom:
        assert jobs[-1]["result"]["short_code"] == custom


@pytest.mark.parametrize("name,announced", [
    ('say "hi".pdf', "say _hi_.pdf"),
    ("line\r\nbreak.pdf", "line__break.pdf"),
    ('a\n"b".txt', "a__b_.txt"),
], ids=["quotes", "crlf", "lf-and-quotes"])
def test_announced_name_cannot_break_the_part_header(logged_in, service, tmp_path, name, announced):
    doc = put(tmp_path / name, b"content of the file")
    select(logged_in, doc)

    jobs = share(logged_in)

    record = upload_record(service)
    assert jobs[-1]["phase"] == "done", jobs[-1]["error"]
    preamble, _ = frame_bytes(record)
    header = f'Content-Disposition: form-data; name="file"; filename="{announced}"'.encode()
    assert CRLF + header + CRLF in preamble
    assert [p["name"] for p in record["parts"]] == ["expiry_option", "file"]
    file_part = record["parts"][-1]
    assert file_part["filename"] == announced
    extension = announced.rsplit(".", 1)[1]
    assert header_values(file_part["headers"], "Content-Type") == \
        [{"pdf": "application/pdf", "txt": "text/plain"}[extension]]
    assert jobs[-1]["result"]["original_name"] == announced


@pytest.mark.parametrize("options,carried", [
    ({}, True),
    ({"cross_origin": True}, False),
    ({"cross_origin": True, "cross_origin_host": "localhost"}, False),
], ids=["same-origin", "other-port", "other-host"])
def test_redirect_carries_the_key_only_to_the_same_origin(logged_in, service, tmp_path, options, carried):
    doc = put(tmp_path / "memo.txt", b"redirected body")
    select(logged_in, doc)
    service.fail("redirect", path="/api/upload-document", status=307, listener="main", **options)

    jobs = share(logged_in)

    first, second = service.requests("/api/upload-document")
    assert first["status"] == 307 and header_values(first["headers"], "X-API-Key") == [logged_in.api_key]
    assert second["listener"] == ("main" if carried else "alt")
    assert second["body_bytes"] == first["body_bytes"] > 0, "307 repeats the body"
    if carried:
        assert header_values(second["headers"], "X-API-Key") == [logged_in.api_key]
        assert jobs[-1]["phase"] == "done", jobs[-1]["error"]
    else:
        assert header_values(second["headers"], "X-API-Key") == []
        assert (jobs[-1]["phase"], jobs[-1]["error"]) == ("error", "API 키가 필요합니다.")


# --- failures ------------------------------------------------------------------------

HUGE_FRAME = len('{"detail": ""}')


@pytest.mark.parametrize("fault,options,body,expected", [
    ("detail", {"message": "업로드 거부"}, {}, "업로드 거부"),
    ("detail_message", {"status": 413, "message": "용량 초과"}, {}, "용량 초과"),
    ("message", {"status": 500}, {}, DEFAULT_FAULT_MESSAGE),
    ("text", {"message": "일반 텍스트 오류"}, {}, "서버 요청 실패 (HTTP 500): 일반 텍스트 오류"),
    ("html", {}, {}, "서버 요청 실패 (HTTP 502): " + HTML_502),
    ("invalid_utf8", {"message": "깨짐"}, {}, "서버 요청 실패 (HTTP 500): 깨짐\ufffd\ufffd"),
    ("huge", {}, {}, "서버 오류 (HTTP 502)"),
    ("huge", {"size": 10 * MB}, {}, "x" * (10 * MB - HUGE_FRAME)),
    ("drop_request", {}, {}, "업로드 중 네트워크 연결이 끊어졌습니다: "),
    ("drop_response", {}, {}, "업로드 응답 파싱 실패: "),
    ("not_json", {"body": "<html>OK</html>", "content_type": "text/html"}, {},
     "업로드 응답 파싱 실패: Failed to read JSON: "),
    ("empty", {}, {}, "업로드 응답 파싱 실패: Failed to read JSON: "),
    (None, {}, {"custom_code": "admin"}, "사용할 수 없는 단축 단어입니다."),
    ("taken", {}, {"custom_code": "taken-code"}, "이미 사용 중인 단축 단어입니다."),
    (None, {}, {"expiry_option": "99"}, "유효기간 값이 올바르지 않습니다."),
    ("revoke", {}, {}, "유효하지 않거나 만료된 API 키입니다."),
], ids=["detail", "detail-message", "message", "text", "html", "invalid-utf8", "over-10mib", "exactly-10mib",
        "dropped-request", "dropped-response", "not-json", "empty-200", "reserved-code", "taken-code",
        "bad-expiry", "revoked-key"])
def test_upload_failure_reaches_the_job_and_cleans_up(logged_in, service, home, tmp_path,
                                                     fault, options, body, expected):
    folder = tmp_path / "자료"
    put(folder / "one.txt", b"1" * 4000)
    put(folder / "two.bin", os.urandom(300_000))
    select(logged_in, folder)
    if fault == "taken":
        service.post("/_dev/take-code", {"code": "taken-code"})
    elif fault == "revoke":
        service.post("/_dev/revoke", {"api_key": logged_in.api_key})
    elif fault is not None:
        service.fail(fault, path="/api/upload-document", **options)

    jobs = share(logged_in, **body)

    job = jobs[-1]
    assert job["phase"] == "error"
    assert_message(job["error"], expected)
    assert (job["percent"], job["result"], job["qr_svg"]) == (0.0, None, None)
    assert leftover_archives(home) == []
    assert logged_in.state()["authenticated"] is True, "an upload refusal never logs out"


def test_unreachable_service_fails_the_upload_and_cleans_up(start_engine, home, tmp_path):
    write_config(home, server_url=f"http://127.0.0.1:{closed_port()}", api_key="k", username="u")
    engine = start_engine()
    put(tmp_path / "f" / "a.txt", b"abc")
    select(engine, tmp_path / "f")

    job = share(engine)[-1]

    assert job["phase"] == "error"
    assert_message(job["error"], "업로드 중 네트워크 연결이 끊어졌습니다: ")
    assert leftover_archives(home) == []


def test_document_removed_after_selection(logged_in, service, tmp_path):
    doc = put(tmp_path / "gone.pdf", b"soon gone")
    select(logged_in, doc)
    doc.unlink()

    job = share(logged_in)[-1]

    assert job["phase"] == "error"
    assert_message(job["error"], "업로드할 파일을 열 수 없습니다: ")
    assert service.uploads() == []


# --- progress and the start checks ---------------------------------------------------

def test_progress_while_uploading_to_a_slow_service(logged_in, service, tmp_path):
    size = 10 * MB
    doc = put(tmp_path / "slow.pdf", os.urandom(size))
    select(logged_in, doc)
    service.fail("throttle", path="/api/upload-document", bytes_per_sec=2 * MB)

    status, answer = start(logged_in)
    assert (status, answer) == (200, {"success": True})
    jobs = wait_finished(logged_in, timeout=60, interval=0.1)

    uploading = [j for j in jobs if j["phase"] == "uploading"]
    assert jobs[-1]["phase"] == "done", jobs[-1]["error"]
    assert any(0 < j["percent"] < 99.5 for j in uploading), [j["percent"] for j in uploading]
    total_mb = None
    for job in uploading:
        assert 0 <= job["percent"] <= 99.5 and round(job["percent"], 1) == job["percent"]
        match = UPLOADING_TEXT.match(job["detail_text"])
        assert match, job["detail_text"]
        done_mb, total_mb, speed = (float(g) for g in match.groups())
        assert total_mb == 10.0
        assert abs(done_mb / total_mb * 100 - job["percent"]) <= 1.0
        assert speed >= 0
    percents = [j["percent"] for j in uploading]
    assert percents == sorted(percents)


def test_second_start_while_running_is_refused_without_resetting_progress(logged_in, service, tmp_path):
    doc = put(tmp_path / "busy.pdf", os.urandom(8 * MB))
    select(logged_in, doc)
    service.fail("throttle", path="/api/upload-document", bytes_per_sec=2 * MB)
    assert start(logged_in) == (200, {"success": True})

    deadline = time.monotonic() + 30
    job = logged_in.state()["job"]
    while job["percent"] <= 0 and time.monotonic() < deadline:
        time.sleep(0.05)
        job = logged_in.state()["job"]
    assert job["phase"] == "uploading" and job["percent"] > 0

    assert start(logged_in, expiry_option="7") == (400, {"detail": "이미 업로드가 진행 중입니다."})
    after = logged_in.state()["job"]
    assert after["phase"] == "uploading" and after["percent"] >= job["percent"], "counters left alone"

    final = wait_finished(logged_in, timeout=60)[-1]
    assert final["phase"] == "done"
    [record] = service.uploads()
    assert record["fields"]["expiry_option"] == "30", "the refused start changed nothing"


@pytest.mark.parametrize("logged_in_first,make,expected", [
    (False, None, (401, "먼저 계정으로 로그인해 주세요.")),
    (False, "doc", (401, "먼저 계정으로 로그인해 주세요.")),
    (True, None, (400, "공유할 파일이나 폴더를 선택해 주세요.")),
    (True, "empty-file", (400, "빈 파일(0바이트)은 공유할 수 없습니다.")),
    (True, "junk-folder", (400, "선택한 폴더 내에 공유 가능한 파일이 없습니다.")),
])
def test_start_upload_checks_in_order(start_engine, home, service, tmp_path, logged_in_first, make, expected):
    if logged_in_first:
        point_at(home, service, api_key=service.login(DEMO_USER, DEMO_PASSWORD), username=DEMO_USER)
    else:
        point_at(home, service)
    engine = start_engine()
    if make == "doc":
        select(engine, put(tmp_path / "a.pdf", b"pdf"))
    elif make == "empty-file":
        engine.api("POST", "/api/local/add-paths", {"paths": [str(put(tmp_path / "e.pdf", b""))]})
    elif make == "junk-folder":
        put(tmp_path / "j" / ".DS_Store", b"x")
        engine.api("POST", "/api/local/add-paths", {"paths": [str(tmp_path / "j")]})

    assert start(engine) == (expected[0], {"detail": expected[1]})
    assert engine.state()["job"]["phase"] == "idle"
    assert service.uploads() == []
