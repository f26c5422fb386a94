"""Login, logout, account quota and short-code checks against the dev link service."""
import json
import stat

import pytest

from conftest import write_config
from share_support import DEMO_PASSWORD, DEMO_USER, HTML_502, closed_port, point_at
from share_support import logged_in, service, service_process  # noqa: F401  (fixtures)

EXPIRED = "인증 키가 만료되었습니다. 다시 로그인해 주세요."
DEFAULT_FAULT_MESSAGE = "테스트용 서버 오류입니다."


def config_file(home):
    return home / ".zema-pass-dock" / "desktop_config.json"


def stored(home):
    return json.loads(config_file(home).read_text("utf-8"))


def login(engine, username, password):
    return engine.api("POST", "/api/local/login", {"username": username, "password": password})


# --- login ---------------------------------------------------------------------------

def test_login_sends_trimmed_name_and_platform_and_stores_the_account(start_engine, home, service):
    service.post("/_dev/accounts", {"username": "김철수", "password": "  앞 공백", "org_name": "조직",
                                    "admin_name": "관리자", "role": "admin"})
    point_at(home, service)
    engine = start_engine()

    status, answer = login(engine, " 김철수\t", "  앞 공백")

    assert (status, answer) == (200, {"success": True, "username": "김철수", "org_name": "조직",
                                      "admin_name": "관리자"})
    [request] = service.requests("/api/desktop/auth")
    assert request["body"] == '{"device_name":"Linux","password":"  앞 공백","username":"김철수"}'
    assert [v for k, v in request["headers"] if k.lower() == "content-type"] == ["application/json"]
    [attempt] = service.logins()
    assert (attempt["username"], attempt["device_name"], attempt["success"]) == ("김철수", "Linux", True)

    key = stored(home)["api_key"]
    assert key.startswith(attempt["api_key_prefix"])
    assert config_file(home).read_text("utf-8") == (
        '{\n'
        f'  "server_url": "{service.url}",\n'
        f'  "api_key": "{key}",\n'
        '  "username": "김철수",\n'
        '  "org_name": "조직",\n'
        '  "admin_name": "관리자",\n'
        '  "role": "admin"\n'
        '}')
    assert stat.S_IMODE(config_file(home).stat().st_mode) == 0o600
    # The stored key is the one the service handed out: it opens the account.
    status, _, body = service.call("GET", "/api/me", headers={"X-API-Key": key})
    assert status == 200 and json.loads(body)["username"] == "김철수"

    state = engine.state()
    assert state["authenticated"] is True
    assert state["account"] == {"username": "김철수", "org_name": "조직", "admin_name": "관리자",
                                "role": "admin", "server_url": service.url}


def test_login_replaces_an_older_config_file_with_owner_only_mode(start_engine, home, service):
    path = point_at(home, service, api_key="old-key", username="someone", role="admin")
    path.chmod(0o644)
    engine = start_engine()
    status, _ = login(engine, DEMO_USER, DEMO_PASSWORD)
    assert status == 200
    saved = stored(home)
    assert saved["api_key"] not in ("", "old-key") and saved["username"] == DEMO_USER
    assert saved["role"] == "user"
    assert stat.S_IMODE(path.stat().st_mode) == 0o600


def test_login_refused_by_the_service_keeps_everything(start_engine, home, service):
    path = point_at(home, service)
    before = path.read_bytes()
    engine = start_engine()

    assert login(engine, DEMO_USER, "wrong") == (401, {"detail": "아이디 또는 비밀번호가 올바르지 않습니다."})
    assert path.read_bytes() == before
    assert engine.state()["authenticated"] is False


@pytest.mark.parametrize("fault,options,expected", [
    ("detail_message", {"status": 500, "message": "점검 중입니다"}, "점검 중입니다"),
    ("message", {"status": 429, "message": "잠시 후 다시"}, "잠시 후 다시"),
    ("html", {}, "서버 요청 실패 (HTTP 502): " + HTML_502),
    ("json", {"body": {"username": "demo", "role": "user"}}, "API 인증키를 발급받지 못했습니다."),
    ("json", {"body": {"api_key": ""}}, "API 인증키를 발급받지 못했습니다."),
    ("json", {"body": {"api_key": 12345}}, "API 인증키를 발급받지 못했습니다."),
    ("json", {"body": ["api_key", "k"]}, "API 인증키를 발급받지 못했습니다."),
    ("not_json", {"body": "OK"}, "서버 응답 파싱 실패: Failed to read JSON: "),
    ("empty", {}, "서버 응답 파싱 실패: "),
])
def test_login_failures_answer_401_with_the_message(start_engine, home, service, fault, options, expected):
    path = point_at(home, service)
    before = path.read_bytes()
    engine = start_engine()
    service.fail(fault, path="/api/desktop/auth", **options)

    status, answer = login(engine, DEMO_USER, DEMO_PASSWORD)

    assert status == 401 and set(answer) == {"detail"}
    if expected.endswith(": "):
        assert answer["detail"].startswith(expected) and len(answer["detail"]) > len(expected)
    else:
        assert answer["detail"] == expected
    assert path.read_bytes() == before
    assert engine.state()["authenticated"] is False


def test_login_connection_failure_names_the_base_url(start_engine, home):
    base = f"http://127.0.0.1:{closed_port()}"
    write_config(home, server_url=base + "//")
    engine = start_engine()
    status, answer = login(engine, DEMO_USER, DEMO_PASSWORD)
    assert status == 401
    prefix = f"서버 연결 실패 ({base}): "
    assert answer["detail"].startswith(prefix) and len(answer["detail"]) > len(prefix)


@pytest.mark.parametrize("answer,typed,expected", [
    ({"api_key": "k-1", "org_name": "조직"}, "typed-user",
     {"username": "typed-user", "org_name": "조직", "admin_name": "", "role": "user"}),
    ({"api_key": "k-2", "username": "서버 이름", "admin_name": None, "role": 7}, "typed",
     {"username": "서버 이름", "org_name": "", "admin_name": "", "role": "user"}),
    ({"api_key": "k-3", "username": "", "org_name": 1, "role": ""}, "typed",
     {"username": "", "org_name": "", "admin_name": "", "role": ""}),
])
def test_login_fills_missing_answer_fields(start_engine, home, service, answer, typed, expected):
    point_at(home, service)
    engine = start_engine()
    service.fail("json", path="/api/desktop/auth", body=answer)

    status, reply = login(engine, typed, "whatever")

    assert (status, reply) == (200, {"success": True, "username": expected["username"],
                                     "org_name": expected["org_name"], "admin_name": expected["admin_name"]})
    assert stored(home) == {"server_url": service.url, "api_key": answer["api_key"], **expected}
    account = engine.state()["account"]
    assert account == {**expected, "server_url": service.url}


def test_logout_after_login_forgets_the_account_but_not_the_server(start_engine, home, service):
    point_at(home, service)
    engine = start_engine()
    assert login(engine, DEMO_USER, DEMO_PASSWORD)[0] == 200
    assert engine.api("POST", "/api/local/logout") == (200, {"success": True})
    assert stored(home) == {"server_url": service.url, "api_key": "", "username": "", "org_name": "",
                            "admin_name": "", "role": ""}
    state = engine.state()
    assert state["authenticated"] is False
    assert engine.api("GET", "/api/local/quota") == (401, {"authenticated": False})


# --- quota ---------------------------------------------------------------------------

def test_quota_before_login_does_not_ask_the_service(start_engine, home, service):
    point_at(home, service)
    engine = start_engine()
    assert engine.api("GET", "/api/local/quota") == (401, {"authenticated": False})
    assert service.requests() == []


def test_quota_passes_the_account_answer_through(logged_in, service):
    status, answer = logged_in.api("GET", "/api/local/quota")
    assert status == 200
    [request] = service.requests("/api/me")
    assert [v for k, v in request["headers"] if k.lower() == "x-api-key"] == [logged_in.api_key]
    _, _, direct = service.call("GET", "/api/me", headers={"X-API-Key": logged_in.api_key})
    assert answer == json.loads(direct)
    assert answer["username"] == DEMO_USER and "quota_bytes" in answer


@pytest.mark.parametrize("expire", ["revoke", "403"])
def test_quota_with_an_expired_key_forgets_it(logged_in, home, service, expire):
    if expire == "revoke":
        service.post("/_dev/revoke", {"api_key": logged_in.api_key})
    else:
        service.fail("detail", path="/api/me", status=403, message="금지")

    assert logged_in.api("GET", "/api/local/quota") == (401, {"detail": EXPIRED})

    assert stored(home) == {"server_url": service.url, "api_key": "", "username": "", "org_name": "",
                            "admin_name": "", "role": ""}
    state = logged_in.state()
    assert state["authenticated"] is False
    assert state["account"]["username"] == DEMO_USER, "only the key is dropped from memory"
    asked = len(service.requests("/api/me"))
    assert logged_in.api("GET", "/api/local/quota") == (401, {"authenticated": False})
    assert len(service.requests("/api/me")) == asked


@pytest.mark.parametrize("fault,options,expected", [
    ("detail", {"status": 404, "message": "계정 없음"}, "계정 없음"),
    ("detail_message", {"status": 500}, DEFAULT_FAULT_MESSAGE),
    ("text", {}, "서버 요청 실패 (HTTP 500): " + DEFAULT_FAULT_MESSAGE),
    ("huge", {}, "서버 오류 (HTTP 502)"),
    ("not_json", {"body": "<ok>"}, "계정 정보 파싱 오류: Failed to read JSON: "),
    ("empty", {}, "계정 정보 파싱 오류: "),
])
def test_quota_other_failures_answer_400_and_keep_the_key(logged_in, home, service, fault, options, expected):
    service.fail(fault, path="/api/me", **options)
    status, answer = logged_in.api("GET", "/api/local/quota")
    assert status == 400 and set(answer) == {"detail"}
    if expected.endswith(": "):
        assert answer["detail"].startswith(expected) and len(answer["detail"]) > len(expected)
    else:
        assert answer["detail"] == expected
    assert stored(home)["api_key"] == logged_in.api_key
    assert logged_in.state()["authenticated"] is True


def test_quota_connection_failure(start_engine, home):
    write_config(home, server_url=f"http://127.0.0.1:{closed_port()}", api_key="k", username="u")
    engine = start_engine()
    status, answer = engine.api("GET", "/api/local/quota")
    assert status == 400 and answer["detail"].startswith("네트워크 오류: ")
    assert stored(home)["api_key"] == "k"


# --- short-code check ----------------------------------------------------------------

@pytest.mark.parametrize("query,sent", [
    ("?code=%20abc%20", "?code=abc"),
    ("?code=%EB%82%B4%20%EC%BD%94%EB%93%9C", "?code=%EB%82%B4%20%EC%BD%94%EB%93%9C"),
    ("?code=a%2Fb%3F%26c", "?code=a%2Fb%3F%26c"),
    ("?code=", "?code="),
    ("", "?code="),
])
def test_check_code_asks_about_the_trimmed_encoded_code(logged_in, service, query, sent):
    status, answer = logged_in.api("GET", "/api/local/check-code" + query)
    [request] = service.requests("/api/check-code")
    assert request["target"] == "/api/check-code" + sent
    assert [k for k, _ in request["headers"] if k.lower() == "x-api-key"] == [], "the check is anonymous"
    assert status == 200
    _, _, direct = service.call("GET", "/api/check-code" + sent)
    assert answer == json.loads(direct)


def test_check_code_reports_a_taken_code_unchanged(logged_in, service):
    service.post("/_dev/take-code", {"code": "회의록"})
    status, answer = logged_in.api("GET", "/api/local/check-code?code=%ED%9A%8C%EC%9D%98%EB%A1%9D")
    assert status == 200
    assert answer == {"available": False, "message": "이미 사용 중인 단축 단어입니다.",
                      "suggestions": ["회의록_2", "회의록_3", "회의록_4"]}


@pytest.mark.parametrize("fault,options,expected", [
    ("detail", {"message": "막힘"}, "막힘"),
    ("detail", {"status": 401, "message": "키 만료"}, "키 만료"),
    ("message", {"status": 503}, DEFAULT_FAULT_MESSAGE),
    ("html", {}, "서버 요청 실패 (HTTP 502): " + HTML_502),
    ("invalid_utf8", {"shape": "detail", "message": "깨짐"}, "깨짐\ufffd\ufffd"),
    ("not_json", {"body": "available"}, "중복 확인 응답 파싱 실패: Failed to read JSON: "),
])
def test_check_code_failures_answer_400(logged_in, home, service, fault, options, expected):
    service.fail(fault, path="/api/check-code", **options)
    status, answer = logged_in.api("GET", "/api/local/check-code?code=abc")
    assert status == 400 and set(answer) == {"detail"}
    if expected.endswith(": "):
        assert answer["detail"].startswith(expected) and len(answer["detail"]) > len(expected)
    else:
        assert answer["detail"] == expected
    # A 401 here is not an expired key: the account stays.
    assert stored(home)["api_key"] == logged_in.api_key


def test_check_code_connection_failure(start_engine, home):
    write_config(home, server_url=f"http://127.0.0.1:{closed_port()}")
    engine = start_engine()
    status, answer = engine.api("GET", "/api/local/check-code?code=abc")
    assert status == 400 and answer["detail"].startswith("서버 연결 오류: ")
