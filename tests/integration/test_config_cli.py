"""Configuration fallbacks and the command line, through the built engine."""
import json
import os
import stat
import subprocess

import pytest

from conftest import Engine, engine_binary, sandbox_env, write_config

KEYS = ["server_url", "api_key", "username", "org_name", "admin_name", "role"]


def config_file(home):
    return home / ".zema-pass-dock" / "desktop_config.json"


@pytest.mark.parametrize("text", [
    '{"server_url": "https://x.example", "api_key": "k", "username": "u", "org_name": "", "admin_name": ""}',
    '{"server_url": "https://x.example", "api_key": "k", "username": "u", "org_name": "", "admin_name": "", "role": null}',
    '{"server_url": "https://x.example", "api_key": "k", "api_key": "k", "username": "u", "org_name": "", "admin_name": "", "role": ""}',
    '{"server_url": "https://x.example", "api_key": "k", "username": "u", "org_name": "", "admin_name": "", "role": ""} x',
    'not json',
    '\xff',
])
def test_malformed_config_falls_back_without_touching_the_file(start_engine, home, text):
    path = config_file(home)
    path.parent.mkdir()
    path.write_bytes(text.encode("utf-8", "surrogateescape") if text != '\xff' else b'\xff')
    before = path.read_bytes()
    state = start_engine().state()
    assert state["authenticated"] is False and state["account"]["username"] == ""
    assert path.read_bytes() == before


def test_valid_config_is_loaded_with_extra_keys_and_blank_url(start_engine, home):
    write_config(home, server_url="   ", api_key="k", username="사용자", role="admin", extra={"a": 1})
    state = start_engine().state()
    assert state["authenticated"] is True
    assert state["account"]["username"] == "사용자" and state["account"]["role"] == "admin"
    assert state["account"]["server_url"].startswith("https://") and state["account"]["server_url"].strip()


def test_logout_keeps_only_the_server_url_in_exact_layout(start_engine, home):
    write_config(home, server_url="https://x.example/", api_key="k", username="김", org_name="o",
                 admin_name="a", role="r")
    engine = start_engine()
    assert engine.api("POST", "/api/local/logout") == (200, {"success": True})
    text = config_file(home).read_text("utf-8")
    assert text == ('{\n  "server_url": "https://x.example/",\n  "api_key": "",\n  "username": "",\n'
                    '  "org_name": "",\n  "admin_name": "",\n  "role": ""\n}')
    assert stat.S_IMODE(config_file(home).stat().st_mode) == 0o600
    account = engine.state()["account"]
    assert account["username"] == "" and account["role"] == "r", "role stays in memory until next login"


def test_data_dir_falls_back_to_temp_dir_without_home(tmp_path):
    tmp = tmp_path / "t"
    tmp.mkdir()
    env = sandbox_env(tmp_path)
    del env["HOME"]
    env["TMPDIR"] = str(tmp)
    proc = subprocess.Popen([str(engine_binary()), "--stdio-port"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env)
    try:
        line = proc.stdout.readline().decode()
        assert line.startswith("ZEMA_READY ")
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()
        proc.stderr.close()
    # No HOME: nothing can be written to a home folder, and the engine still serves.
    assert not (tmp_path / ".zema-pass-dock").exists()


def run_engine(home, *args, cwd=None, timeout=20):
    return subprocess.run([str(engine_binary()), *map(str, args)], capture_output=True,
                          env=sandbox_env(home), cwd=cwd, timeout=timeout)


def test_install_and_uninstall_modes(home, tmp_path):
    for args in (["--install"], ["--stdio-port", "--install"], ["--install", "--stdio-port"],
                 [tmp_path, "--install"]):
        result = run_engine(home, *args)
        assert result.returncode == 0, result.stderr
        assert result.stdout.decode().count("\n") == 1 and result.stderr == b""
    state_dir = home / ".zema-pass-dock"
    assert (state_dir / "bin" / "zema-share").exists()
    result = run_engine(home, "--uninstall")
    assert result.returncode == 0 and result.stdout.decode().endswith("\n")
    result = run_engine(home, "--uninstall")
    assert result.returncode == 0, "removing a missing entry succeeds"


def test_install_without_home_fails(tmp_path):
    env = sandbox_env(tmp_path)
    del env["HOME"]
    result = subprocess.run([str(engine_binary()), "--install"], capture_output=True, env=env, timeout=20)
    assert result.returncode == 1
    assert result.stdout == b""
    assert result.stderr.decode() == "HOME 경로를 찾을 수 없습니다.\n"


def test_argument_scan(start_engine, home, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    (work / "YES").write_text("decoy")
    (work / "file.pdf").write_text("x")
    (work / "--weird").write_text("y")
    folder = work / "dir"
    folder.mkdir()
    (folder / "a.txt").write_text("1")
    engine = start_engine("-NSDocumentRevisionsDebugMode", "YES", "file.pdf", "-psn_0_12345",
                          "--weird", "--nope", str(folder) + "/", str(folder).replace("/dir", "//dir"),
                          "missing", "-ApplePersistenceIgnoreState", cwd=work)
    assert engine.state()["target"]["paths"] == ["file.pdf", "--weird", str(folder) + "/"]
