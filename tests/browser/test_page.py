"""The page as the user sees it: every view, the short-code and validity controls, the share
flow with its QR export, and quitting."""
import datetime
import re
import time

import pytest
from selenium.webdriver.common.keys import Keys

from .browser_support import (DEMO_ORG, DEMO_PASSWORD, DEMO_USER, data_url_bytes, decode_qr, png_size,
                              sparse_file, wait_until, write_file)

MiB = 1024 * 1024

TARGET_SUB = """
var sub = document.getElementById('target-sub');
return Array.prototype.map.call(sub.childNodes, function (n) {
  return n.nodeType === 3 ? ['text', n.textContent] : [n.className, n.textContent];
});
"""

EXPIRY_GRID = """
return Array.prototype.map.call(document.querySelectorAll('#expiry-grid .exp-btn'), function (b) {
  return [b.dataset.value, b.classList.contains('active'), b.disabled];
});
"""

CHIPS = "return Array.prototype.map.call(document.querySelectorAll('#code-suggestions .chip'), " \
        "function (c) { return c.textContent; });"


def start_button(app):
    """[text, enabled] of the start button."""
    return app.js("var b = document.getElementById('start-upload-btn'); return [b.textContent, !b.disabled];")


def type_code(app, text):
    """Replaces the short-code field's content by typing, as a user would."""
    field = app.el("custom-code")
    field.click()
    field.send_keys(Keys.CONTROL, "a")
    field.send_keys(text)


def code_checks_since(app, mark):
    return [r["target"] for r in app.requests_since(mark, "/api/check-code")]


def uploads_since(app, mark):
    return [r for r in app.service.requests() if r["id"] > mark and r["path"].startswith("/api/upload-")]


def ready_to_share(app, paths):
    """Selects `paths` and waits until the suggested code has been checked and start is enabled."""
    app.add_paths(paths)
    app.wait_view("share-view")
    app.wait_code_free()
    app.wait(lambda a: start_button(a)[1] is True, "an enabled start button")


def start_share(app):
    """Clicks start and waits until the page has left the share view (or shown why not)."""
    app.el("start-upload-btn").click()
    app.wait(lambda a: a.visible_views() != ["share-view"] or not a.hidden("share-err"),
             "the page to leave the share view")
    assert app.hidden("share-err"), app.text("share-err")


def share_until_done(app):
    start_share(app)
    app.wait(lambda a: a.visible_views() == ["done-view"] or
             (a.visible_views() == ["share-view"] and not a.hidden("share-err")),
             "the done view (or a share error)")
    assert app.visible_views() == ["done-view"], app.text("share-err")
    links = app.service.links()
    assert len(links) == 1, links
    return links[0]


# --- login ----------------------------------------------------------------------------

def login_with(app, username, password):
    for field_id, value in (("login-id", username), ("login-pw", password)):
        field = app.el(field_id)
        field.clear()
        field.send_keys(value)
    app.el("login-submit-btn").click()


def test_login_errors_show_the_service_message_as_text_and_success_opens_the_share_view(start_app):
    app = start_app(logged_in=False)
    svc = app.service
    assert app.visible_views() == ["login-view"]
    assert app.hidden("acct-badge")

    failures = [
        # (how the attempt fails, password typed, the text the page must show)
        (None, "틀린 비밀번호", "아이디 또는 비밀번호가 올바르지 않습니다."),
        ({"fault": "detail", "status": 403, "message": "<b>잠긴</b> 계정입니다 & <i>문의</i>"},
         DEMO_PASSWORD, "<b>잠긴</b> 계정입니다 & <i>문의</i>"),
        ({"fault": "detail_message", "status": 401, "message": "기기 승인이 필요합니다."},
         DEMO_PASSWORD, "기기 승인이 필요합니다."),
    ]
    for fault, password, message in failures:
        if fault:
            options = dict(fault)
            svc.fail(options.pop("fault"), path="/api/desktop/auth", **options)
        login_with(app, DEMO_USER, password)
        app.wait(lambda a: not a.hidden("login-err") and a.text("login-err") == "⚠️ " + message,
                 f"login error {message!r}")
        assert app.js("return document.getElementById('login-err').children.length;") == 0
        assert app.visible_views() == ["login-view"]
        assert app.hidden("acct-badge")
        button = app.js("var b = document.getElementById('login-submit-btn'); return [b.textContent, b.disabled];")
        assert button == ["로그인 및 연동 저장", False]
    app.screenshot("login")

    login_with(app, DEMO_USER, DEMO_PASSWORD)
    app.wait_view("share-view")
    assert app.text("acct-label") == "🏛️ " + DEMO_ORG
    assert not app.hidden("acct-badge")
    assert app.el("login-pw").get_attribute("value") == ""
    assert [(l["username"], l["success"]) for l in svc.logins()][-1] == (DEMO_USER, True)

    # "전환" logs out; an account without an organisation is shown by its user name.
    svc.post("/_dev/accounts", {"username": "solo", "password": "pw-solo", "org_name": ""})
    app.el("logout-btn").click()
    app.wait_view("login-view")
    assert app.hidden("acct-badge")
    login_with(app, "solo", "pw-solo")
    app.wait_view("share-view")
    assert app.text("acct-label") == "🏛️ solo"


# --- share target ---------------------------------------------------------------------

def make_folder(files):
    folder = files / "자료 모음"
    write_file(folder / "a.txt", 1024)
    write_file(folder / "sub" / "b.bin", 1024)
    write_file(folder / "sub" / "c.dat", 1024)
    return folder


TARGET_CASES = [
    # (name, builder of the selection, icon, display name, sub-line, start text)
    ("folder", lambda files: [make_folder(files)], "📦", "📁 자료 모음 (폴더 전체)",
     [["text", "총 3개 파일 (3.0 KB)"], ["badge", "자동 ZIP 압축 · 최대 500MB"]],
     "📦 자동 ZIP 압축 및 공유 링크 생성하기"),
    ("document", lambda files: [write_file(files / "보고서.pdf", 3 * MiB // 2)], "📄", "보고서.pdf",
     [["text", "1.5 MB"], ["badge", "문서·압축 원본 · 최대 500MB"]],
     "🚀 문서 단축 링크 생성하기"),
    ("media", lambda files: [write_file(files / "clip.MP4", 3000)], "🎬", "clip.MP4",
     [["text", "2.9 KB"], ["badge", "미디어 원본 · 최대 1GB"]],
     "🚀 동영상·오디오 단축 링크 생성하기"),
    ("two items", lambda files: [write_file(files / "x.csv", 100), write_file(files / "y.csv", 100)], "📦",
     "x 외 1개 항목", [["text", "총 2개 파일 (0.2 KB)"], ["badge", "자동 ZIP 압축 · 최대 500MB"]],
     "📦 자동 ZIP 압축 및 공유 링크 생성하기"),
]


def test_each_target_kind_renders_its_icon_badges_and_start_text(app):
    # Nothing selected yet.
    assert app.visible_views() == ["share-view"]
    assert app.text("target-icon") == "📂"
    assert app.text("target-name") == "공유할 파일 또는 폴더를 선택해 주세요"
    assert app.js(TARGET_SUB) == [["text", "파일·폴더 우클릭 시 자동으로 이곳에 담깁니다."]]
    assert start_button(app) == ["🚀 공유할 대상을 먼저 선택해 주세요", False]

    for name, build, icon, display, sub, start_text in TARGET_CASES:
        paths = build(app.files)
        ready_to_share(app, paths)
        target = app.engine.state()["target"]
        assert (app.text("target-icon"), app.text("target-name"), app.js(TARGET_SUB)) == (icon, display, sub), name
        assert start_button(app) == [start_text, True], name
        assert app.hidden("target-err"), name
        # The suggested code lands in the field and is what was checked.
        assert app.el("custom-code").get_attribute("value") == target["suggested_code"], name
        if name == "document":
            app.screenshot("share")


def test_start_stays_disabled_without_a_shareable_target_even_when_the_code_is_free(app):
    # Nothing selected: a free code typed by hand must not enable start.
    type_code(app, "free-code")
    app.wait_code_free()
    assert start_button(app) == ["🚀 공유할 대상을 먼저 선택해 주세요", False]

    # An empty file: the analysis refuses it, and the suggested code's answer changes nothing.
    write_file(app.files / "empty.pdf", 0)
    app.add_paths([app.files / "empty.pdf"])
    app.wait_view("share-view")
    assert app.text("target-err") == "⚠️ 빈 파일(0바이트)은 공유할 수 없습니다."
    assert not app.hidden("target-err")
    app.wait_code_free()
    assert start_button(app)[1] is False
    type_code(app, "other-code")
    app.wait_code_free()
    assert start_button(app)[1] is False


def test_large_media_locks_validity_to_three_days_and_a_normal_file_unlocks_it(app):
    big = sparse_file(app.files / "강의 녹화.mov", 600 * MiB)
    small = write_file(app.files / "notes.txt", 2048)
    other = write_file(app.files / "slides.pptx", 4096)

    ready_to_share(app, [small])
    app.el("expiry-grid").find_element("css selector", "[data-value='7']").click()
    assert app.js(EXPIRY_GRID) == [["30", False, False], ["7", True, False], ["3", False, False],
                                   ["custom", False, False]]

    app.add_paths([big])
    app.wait(lambda a: a.text("target-name") == "강의 녹화.mov", "the large media target")
    assert app.js(EXPIRY_GRID) == [["30", False, True], ["7", False, True], ["3", True, False],
                                   ["custom", False, True]]
    assert not app.hidden("large-media-3d-banner")
    assert app.text("large-media-3d-banner") == \
        "⚡ 500MB 초과 대용량 미디어(최대 1GB)는 유효기간이 3일로 고정되며 3일 후 자동 삭제됩니다."
    assert app.js(TARGET_SUB) == [["text", "600.0 MB"], ["badge", "미디어 원본 · 최대 1GB"],
                                  ["badge warn", "⚡ 500MB 초과 · 3일 후 자동삭제"]]
    assert app.text("target-icon") == "🎬"
    app.screenshot("share-large-media")

    app.add_paths([small])
    app.wait(lambda a: a.text("target-name") == "notes.txt", "the normal file target")
    assert app.js(EXPIRY_GRID) == [["30", True, False], ["7", False, False], ["3", False, False],
                                   ["custom", False, False]]
    assert app.hidden("large-media-3d-banner")

    # Without a lock in between, the user's own choice survives a new selection.
    app.el("expiry-grid").find_element("css selector", "[data-value='7']").click()
    app.add_paths([other])
    app.wait(lambda a: a.text("target-name") == "slides.pptx", "the second normal file")
    assert app.js(EXPIRY_GRID)[1] == ["7", True, False]


# --- short code -----------------------------------------------------------------------

STATUS_RECORDER = """
window.__statusLog = [];
new MutationObserver(function () {
  var s = document.getElementById('code-status');
  window.__statusLog.push([s.className, s.textContent]);
}).observe(document.getElementById('code-status'), {childList: true, subtree: true, characterData: true,
                                                   attributes: true});
"""


def test_typed_spaces_become_underscores_and_the_answer_follows_the_debounce(app):
    ready_to_share(app, [write_file(app.files / "memo.txt", 10)])
    base = app.public_base_url

    # Emptying the field returns to the automatic code.
    field = app.el("custom-code")
    field.click()
    field.send_keys(Keys.CONTROL, "a")
    field.send_keys(Keys.DELETE)
    app.wait(lambda a: a.text("code-status") == f"생성 주소: {base}/자동생성(5자리)", "the automatic code line")
    assert start_button(app)[1] is True

    app.js(STATUS_RECORDER)
    mark = app.last_request_id()
    field.send_keys("a b c")
    assert field.get_attribute("value") == "a_b_c"
    app.wait(lambda a: a.text("code-status") == f"✓ 사용 가능: {base}/a_b_c", "the availability answer")
    log = app.js("return window.__statusLog;")
    asking = ["help code-status", f"중복 확인 중: {base}/a_b_c"]
    assert asking in log and log.index(asking) < log.index(["help ok code-status", f"✓ 사용 가능: {base}/a_b_c"])
    assert code_checks_since(app, mark)[-1] == "/api/check-code?code=a_b_c"

    # A burst of input events within one task is asked about once, for the final text.
    mark = app.last_request_id()
    app.js("var f = document.getElementById('custom-code');"
           "['x', 'x ', 'x y', 'x y ', 'x y z'].forEach(function (v) {"
           "  f.value = v; f.dispatchEvent(new Event('input', {bubbles: true})); });")
    assert field.get_attribute("value") == "x_y_z"
    app.wait(lambda a: a.text("code-status") == f"✓ 사용 가능: {base}/x_y_z", "the answer for x_y_z")
    assert code_checks_since(app, mark) == ["/api/check-code?code=x_y_z"]
    assert start_button(app)[1] is True


def test_taken_code_offers_chips_and_a_chip_rechecks(app):
    svc = app.service
    svc.post("/_dev/take-code", {"code": "taken"})
    ready_to_share(app, [write_file(app.files / "plan.docx", 10)])
    base = app.public_base_url

    type_code(app, "taken")
    app.wait(lambda a: a.text("code-status") == "⚠️ 이미 사용 중인 단축 단어입니다.", "the taken answer")
    assert "err" in app.el("code-status").get_attribute("class").split()
    assert start_button(app)[1] is False
    assert app.js(CHIPS) == ["taken_2", "taken_3", "taken_4"]

    mark = app.last_request_id()
    app.driver.find_elements("css selector", "#code-suggestions .chip")[1].click()
    assert app.el("custom-code").get_attribute("value") == "taken_3"
    app.wait(lambda a: a.text("code-status") == f"✓ 사용 가능: {base}/taken_3", "the answer for the chip")
    assert code_checks_since(app, mark) == ["/api/check-code?code=taken_3"]
    assert app.js(CHIPS) == []
    assert start_button(app)[1] is True

    # A failed check does not block sharing: the service decides at upload time.
    type_code(app, "taken")
    app.wait(lambda a: start_button(a)[1] is False, "start disabled by the taken code")
    svc.fail("text", path="/api/check-code", status=500, message="점검 중")
    mark = app.last_request_id()
    app.el("custom-code").send_keys("Q")
    app.wait(lambda a: code_checks_since(a, mark), "the failing check")
    app.wait(lambda a: start_button(a)[1] is True, "start enabled after the failed check")
    assert app.text("code-status") == f"중복 확인 중: {base}/takenQ"
    assert app.js(CHIPS) == []


# --- validity -------------------------------------------------------------------------

def test_custom_validity_without_a_date_sends_nothing_and_with_a_date_sends_it(app):
    ready_to_share(app, [write_file(app.files / "table.xlsx", 4096)])
    before = datetime.datetime.now(datetime.timezone.utc).date()
    app.el("expiry-grid").find_element("css selector", "[data-value='custom']").click()
    after = datetime.datetime.now(datetime.timezone.utc).date()
    assert not app.hidden("custom-date")
    assert app.el("custom-date").get_attribute("min") in (before.isoformat(), after.isoformat())

    mark = app.last_request_id()
    app.el("start-upload-btn").click()
    app.wait(lambda a: not a.hidden("share-err"), "the date warning")
    assert app.text("share-err") == "⚠️ 직접 지정 만료 날짜를 선택해 주세요."
    assert app.visible_views() == ["share-view"]
    # Nothing may arrive later either: give a stray request a moment, then look at both
    # the engine's job and the service's log.
    time.sleep(1.0)
    assert app.engine.state()["job"]["phase"] == "idle"
    assert uploads_since(app, mark) == []
    assert app.visible_views() == ["share-view"]

    # Choosing "3일" hides the date field again; back on "직접 지정" a chosen date is sent.
    app.el("expiry-grid").find_element("css selector", "[data-value='3']").click()
    assert app.hidden("custom-date")
    app.el("expiry-grid").find_element("css selector", "[data-value='custom']").click()
    date = (after + datetime.timedelta(days=10)).isoformat()
    app.js("document.getElementById('custom-date').value = arguments[0];", date)
    link = share_until_done(app)
    assert link["expiry_option"] == date
    assert link["expires_at"].startswith(date)


# --- the share flow -------------------------------------------------------------------

PROGRESS_SAMPLE = """
var track = document.getElementById('prog-track');
return [document.getElementById('prog-title').textContent, document.getElementById('prog-pct').textContent,
        track.getAttribute('aria-valuenow'), document.getElementById('prog-fill').style.width,
        document.getElementById('prog-detail').textContent];
"""

ZIP_DETAIL = re.compile(r"^자동 ZIP 압축 중\.\.\. \(\d+\.\dMB / \d+\.\dMB\)$")
SEND_DETAIL = re.compile(r"^서버 전송 중\.\.\. \d+\.\dMB / \d+\.\dMB \(\d+\.\d MB/s\)$")


def watch_progress(app, timeout=120.0):
    """Samples the progress card until the done view shows; returns the samples."""
    samples = []
    shot = False
    deadline = time.monotonic() + timeout
    while True:
        views = app.visible_views()
        if views == ["done-view"]:
            return samples
        if views != ["progress-view"]:
            pytest.fail(f"left the progress card for {views}: {app.text('share-err')}")
        sample = app.js(PROGRESS_SAMPLE)
        samples.append(sample)
        if not shot and sample[0].startswith("🚀") and sample[1] not in ("0%", "0.0%"):
            app.screenshot("progress")
            shot = True
        assert time.monotonic() < deadline, f"no done view after {timeout:.0f} s; last: {sample}"
        time.sleep(0.15)


def test_folder_share_shows_progress_then_the_link_and_an_exportable_qr(app, tmp_path):
    folder = app.files / "배포 폴더"
    for i in range(3):
        write_file(folder / f"part{i}.bin", 2 * MiB, random_bytes=True)
    ready_to_share(app, [folder])
    type_code(app, "folder-share")
    app.wait_code_free()
    app.el("qr-memo").send_keys("  2학기 자료  ")
    # Slow the service down so the progress card stays long enough to be watched.
    app.service.fail("throttle", path="/api/upload-document", bytes_per_sec=384 * 1024)

    start_share(app)
    samples = watch_progress(app)

    assert samples, "the progress card never showed"
    titles = {"📦 폴더·파일 자동 ZIP 압축 중...", "🚀 ZEMA Pass Dock로 업로드 중...", "파일 공유 준비 중..."}
    percents = []
    for title, pct, valuenow, width, detail in samples:
        assert title in titles, title
        if title == "파일 공유 준비 중...":
            assert (pct, detail) == ("0%", "잠시만 기다려 주세요..."), (pct, detail)
            continue
        assert re.fullmatch(r"\d{1,3}\.\d%", pct), pct
        value = float(pct[:-1])
        assert 0.0 <= value <= 100.0
        assert (valuenow, width) == (pct[:-1], f"{value:g}%"), (pct, valuenow, width)
        pattern = ZIP_DETAIL if title.startswith("📦") else SEND_DETAIL
        assert pattern.match(detail), detail
        if title.startswith("🚀"):
            percents.append(value)
    assert any(0.0 < p < 100.0 for p in percents), f"no upload progress was visible: {percents}"
    assert percents == sorted(percents), percents

    link = app.service.links()[0]
    upload = app.service.uploads()[-1]
    assert link["code"] == "folder-share"
    assert upload["fields"]["qr_details"] == "2학기 자료"
    assert upload["fields"]["expiry_option"] == "30"
    assert link["original_name"] == "배포 폴더.zip"
    short_url = upload["response"]["short_url"]

    assert app.text("done-url") == short_url
    assert app.el("done-url").get_attribute("href") == short_url
    box = app.js("var s = document.querySelector('#qr-svg-box svg'); if (!s) return null;"
                 "var r = s.getBoundingClientRect(); return [s.namespaceURI, r.width, r.height];")
    assert box == ["http://www.w3.org/2000/svg", 168, 168]
    app.screenshot("done")

    # Export through the window shell's handler, then as a plain browser download.
    app.install_shell_stubs()
    app.el("save-qr-btn").click()
    messages = app.wait(lambda a: a.shell_messages(), "the zemaSavePng message")
    assert len(messages) == 1 and messages[0][0] == "zemaSavePng"
    saved = messages[0][1]
    assert saved["filename"] == "qr_folder-share.png"
    png = data_url_bytes(saved["dataUrl"])
    assert png_size(png) == (2000, 2000)
    assert decode_qr(png, tmp_path) == short_url

    app.js("delete window.webkit;")
    downloads = app.driver.downloads
    for old in downloads.iterdir():
        old.unlink()
    app.el("save-qr-btn").click()
    target = downloads / "qr_folder-share.png"
    wait_until(lambda: target.exists() and target.stat().st_size > 0, "the downloaded QR image")
    png = target.read_bytes()
    assert png_size(png) == (2000, 2000)
    assert decode_qr(png, tmp_path) == short_url


def test_file_named_like_markup_is_shown_as_text(app):
    name = '<img src=x onerror="window.__pwned=1"><b>굵게<i>.pdf'
    path = write_file(app.files / name, 100)
    ready_to_share(app, [path])
    assert app.text("target-name") == name
    assert app.el("target-name").get_attribute("title") == name
    counts = app.js("return [document.querySelectorAll('#share-view img, #share-view b').length,"
                    " document.getElementById('target-name').children.length, window.__pwned === undefined];")
    assert counts == [0, 0, True]
    assert app.engine.state()["target"]["paths"] == [str(path)]


@pytest.mark.parametrize("with_shell", [True, False], ids=["shell", "browser"])
def test_close_button_quits_the_engine(app, with_shell):
    ready_to_share(app, [write_file(app.files / "close.txt", 10)])
    share_until_done(app)
    app.js("window.__closeCalls = 0; window.close = function () { window.__closeCalls += 1; };")
    if with_shell:
        app.install_shell_stubs()

    app.el("close-win-btn").click()
    wait_until(lambda: app.engine.proc.poll() is not None, "the engine to exit", timeout=15.0)
    assert app.engine.proc.returncode == 0
    if with_shell:
        app.wait(lambda a: a.shell_messages(), "the zemaClose message")
        assert app.shell_messages() == [["zemaClose", {}]]
        assert app.js("return window.__closeCalls;") == 0
    else:
        app.wait(lambda a: a.js("return window.__closeCalls;") == 1, "window.close()")
