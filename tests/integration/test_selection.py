"""The state answer and the analysis of real files and folders."""
import os
import subprocess
import unicodedata

import pytest

from conftest import write_config

MB = 1024 * 1024
TARGET_KEYS = {"kind", "display_name", "upload_filename", "suggested_code", "item_count", "file_count",
               "raw_bytes", "limit_bytes", "limit_mb", "needs_zip", "force_3day_expiry", "valid",
               "error_message", "paths"}


def sparse(path, size):
    path.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["truncate", "-s", str(size), str(path)], check=True)
    return path


def put(path, data=b"x"):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


def add(engine, paths, replace=False):
    status, answer = engine.api("POST", "/api/local/add-paths",
                                {"paths": [str(p) for p in paths], "replace": replace})
    assert (status, answer) == (200, {"success": True})
    return engine.state()["target"]


def test_state_shape_before_anything_is_picked(engine):
    state = engine.state()
    assert set(state) == {"success", "platform", "context_menu_installed", "authenticated", "account",
                          "target", "job"}
    assert state["platform"] == "Linux"
    assert state["authenticated"] is False
    assert set(state["account"]) == {"username", "org_name", "admin_name", "role", "server_url"}
    assert state["account"]["server_url"].startswith("https://")
    assert set(state["target"]) == TARGET_KEYS
    assert state["target"]["kind"] == "empty"
    assert state["target"]["display_name"] == "선택된 파일 또는 폴더 없음"
    assert state["target"]["error_message"] is None and state["target"]["valid"] is False
    assert state["job"] == {"phase": "idle", "percent": 0.0, "detail_text": "", "error": None,
                            "result": None, "qr_svg": None}


def test_started_with_paths_in_command_line_order(start_engine, tmp_path):
    a = put(tmp_path / "a.pdf", b"1" * 10)
    folder = tmp_path / "사진"
    put(folder / "x.png", b"22")
    engine = start_engine(folder, str(a), tmp_path / "missing")
    target = engine.state()["target"]
    assert target["paths"] == [str(folder), str(a)]
    assert target["display_name"] == "사진 외 1개 항목"
    assert target["upload_filename"] == "사진_외_1건.zip"
    assert target["raw_bytes"] == 12 and target["file_count"] == 2


@pytest.mark.parametrize("name,size,kind,valid,force3,message", [
    ("clip.MOV", 600 * MB, "direct_media", True, True, None),
    ("movie.mp4", 1_200_000_000, "direct_media", False, False,
     "동영상·오디오 파일 크기(1144.4MB)가 최대 허용 한도(1GB / 1024MB)를 초과했습니다."),
    ("exact.mp3", 1024 * MB, "direct_media", True, True, None),
    ("doc.pdf", 500 * MB, "direct_document", True, False, None),
    ("big.pdf", 500 * MB + 1, "direct_document", False, False,
     "문서·압축 파일 크기(500.0MB)가 최대 허용 한도(500MB)를 초과했습니다."),
    ("empty.png", 0, "direct_document", False, False, "빈 파일(0바이트)은 공유할 수 없습니다."),
])
def test_single_file_limits(engine, tmp_path, name, size, kind, valid, force3, message):
    target = add(engine, [sparse(tmp_path / name, size)])
    assert (target["kind"], target["valid"], target["force_3day_expiry"], target["error_message"]) == \
        (kind, valid, force3, message)
    assert target["raw_bytes"] == size and target["needs_zip"] is False
    assert target["limit_mb"] == (1024 if kind == "direct_media" else 500)


def test_single_file_of_other_type_is_packed(engine, tmp_path):
    target = add(engine, [put(tmp_path / "My Report (final).png", b"abc")])
    assert target["kind"] == "auto_zip" and target["needs_zip"] is True
    assert target["display_name"] == "My Report (final).png"
    assert target["upload_filename"] == "My Report (final).zip"
    assert target["suggested_code"] == "My_Report_final"


def test_folder_with_junk_links_and_nfd_names(engine, tmp_path):
    folder = tmp_path / unicodedata.normalize("NFD", "여행 사진")
    put(folder / "a.txt", b"0123456789")
    put(folder / ".DS_Store", b"junk")
    put(folder / "._a.txt", b"junk")
    put(folder / "Icon\r", b"junk")
    put(folder / "__MACOSX" / "b.txt", b"junk")
    put(folder / ".hidden", b"12")
    big = tmp_path / "big"
    sparse(big / "huge.bin", 2 * 1024 * MB)
    os.symlink(big, folder / "link-to-big")
    os.symlink(folder / "a.txt", folder / "link-to-file")
    target = add(engine, [folder])
    assert target["kind"] == "auto_zip" and target["valid"] is True
    assert target["file_count"] == 2 and target["raw_bytes"] == 12
    assert target["display_name"] == "📁 여행 사진 (폴더 전체)"
    assert target["upload_filename"] == "여행 사진.zip"
    assert target["suggested_code"] == "여행_사진"


@pytest.mark.parametrize("count,valid", [(5000, True), (5001, False)])
def test_file_count_limit(engine, tmp_path, count, valid):
    folder = tmp_path / "many"
    folder.mkdir()
    for i in range(count):
        (folder / f"{i}.txt").write_bytes(b"1")
    target = add(engine, [folder])
    assert target["valid"] is valid
    if not valid:
        assert target["error_message"] == "폴더 내 파일 수가 너무 많습니다 (최대 5000개까지 공유 가능)."
        assert target["file_count"] == 5001


@pytest.mark.parametrize("extra,valid", [(0, True), (1, False)])
def test_raw_size_limit(engine, tmp_path, extra, valid):
    folder = tmp_path / "raw"
    sparse(folder / "a.bin", 1536 * MB - 10)
    sparse(folder / "b.bin", 10 + extra)
    target = add(engine, [folder])
    assert target["valid"] is valid
    if not valid:
        assert target["error_message"].startswith("폴더·묶음 원본 용량이 너무 큽니다")


def test_empty_selections(engine, tmp_path):
    put(tmp_path / "only" / ".DS_Store")
    target = add(engine, [tmp_path / "only"])
    assert target["error_message"] == "선택한 폴더 내에 공유 가능한 파일이 없습니다."
    target = add(engine, [put(tmp_path / "e1.bin", b""), put(tmp_path / "e2.bin", b"")], replace=True)
    assert target["error_message"] == "선택한 항목의 크기가 0바이트입니다."


def test_unreadable_subfolder(engine, tmp_path):
    if os.geteuid() == 0:
        pytest.skip("root reads every folder")
    folder = tmp_path / "locked"
    put(folder / "inner" / "a.txt")
    os.chmod(folder / "inner", 0)
    try:
        target = add(engine, [folder])
        assert target["error_message"].startswith("폴더 읽기 실패: ")
    finally:
        os.chmod(folder / "inner", 0o755)


def test_add_paths_merging(engine, tmp_path):
    a, b, c = (put(tmp_path / n, b"1") for n in ("a.pdf", "b.pdf", "c.pdf"))
    add(engine, [a])
    target = add(engine, [b, str(a) + "//"])
    assert target["paths"] == [str(a), str(b)]
    target = add(engine, [tmp_path / "missing"], replace=True)
    assert target["paths"] == [str(a), str(b)], "nothing valid: nothing changes"
    target = add(engine, [c], replace=True)
    assert target["paths"] == [str(c)] and target["kind"] == "direct_document"
    # Wrong types are ignored rather than failing the request.
    status, answer = engine.api("POST", "/api/local/add-paths", {"paths": [1, None, str(a)], "replace": "yes"})
    assert status == 200
    assert engine.state()["target"]["paths"] == [str(c), str(a)]


def test_vanished_path_is_dropped(engine, tmp_path):
    a = put(tmp_path / "a.pdf", b"1")
    b = put(tmp_path / "b.pdf", b"22")
    add(engine, [a, b])
    b.unlink()
    target = add(engine, [put(tmp_path / "c.txt", b"333")])
    assert target["paths"] == [str(a), str(tmp_path / "c.txt")]
    assert target["item_count"] == 2


def test_start_upload_checks_in_order(engine, tmp_path):
    status, answer = engine.api("POST", "/api/local/start-upload", {})
    assert (status, answer) == (401, {"detail": "먼저 계정으로 로그인해 주세요."})


def test_start_upload_without_selection(start_engine, home):
    write_config(home, api_key="k", username="u")
    engine = start_engine()
    assert engine.state()["authenticated"] is True
    status, answer = engine.api("POST", "/api/local/start-upload", {})
    assert (status, answer) == (400, {"detail": "공유할 파일이나 폴더를 선택해 주세요."})


def test_logout_without_login(engine):
    assert engine.api("POST", "/api/local/logout") == (200, {"success": True})
    status, answer = engine.api("GET", "/api/local/quota")
    assert (status, answer) == (401, {"authenticated": False})
