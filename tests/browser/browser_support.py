"""Page access and checks shared by the browser tests."""
import base64
import os
import re
import shutil
import struct
import subprocess
import time
from pathlib import Path

import pytest
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

REPO = Path(__file__).resolve().parents[2]
ARTIFACTS = REPO / "artifacts" / "browser"

# The machine running these may be busy; waits are generous but always bounded.
WAIT_SECONDS = 30.0
VIEWPORT = (490, 730)

DEMO_USER = "demo"
DEMO_PASSWORD = "데모-비번 1!"
DEMO_ORG = "ZEMA 데모"

VIEWS = ("login-view", "share-view", "progress-view", "done-view")


class App:
    """One engine with its page open in the shared browser."""

    def __init__(self, driver, service, engine, files):
        self.driver = driver
        self.service = service
        self.engine = engine
        self.files = files
        self.public_base_url = self._public_base_url()

    def _public_base_url(self):
        # Read from the page as the engine serves it, before any script has touched it.
        status, _, body = self.engine.request("GET", "/?token=" + self.engine.token, token=False)
        assert status == 200
        found = re.search(r'var PUBLIC_BASE_URL = "([^"]+)"', body.decode("utf-8"))
        assert found, "the served page names no public base URL"
        return found.group(1)

    # --- page access ---------------------------------------------------------
    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def el(self, element_id):
        return self.driver.find_element(By.ID, element_id)

    def text(self, element_id):
        return self.js("return document.getElementById(arguments[0]).textContent;", element_id)

    def hidden(self, element_id):
        return self.js("return document.getElementById(arguments[0]).classList.contains('hidden');", element_id)

    def visible_views(self):
        return self.js("return arguments[0].filter(function (id) {"
                       " return !document.getElementById(id).classList.contains('hidden'); });", list(VIEWS))

    def wait(self, condition, message, timeout=WAIT_SECONDS):
        """Polls `condition(app)` until it gives something truthy; returns that value."""
        try:
            return WebDriverWait(self.driver, timeout, poll_frequency=0.1).until(lambda _: condition(self))
        except TimeoutException:
            raise AssertionError(f"timed out after {timeout:.0f} s waiting for: {message}") from None

    def wait_view(self, view):
        self.wait(lambda app: app.visible_views() == [view], f"only {view} visible")

    def wait_code_free(self):
        """Waits until the code now in the field has been answered as free (or, for an empty
        field, the automatic code is announced)."""
        def answered(app):
            code = app.el("custom-code").get_attribute("value").strip()
            expected = (f"✓ 사용 가능: {app.public_base_url}/{code}" if code
                        else f"생성 주소: {app.public_base_url}/자동생성(5자리)")
            return app.text("code-status") == expected
        self.wait(answered, "the short code in the field answered as free")

    def add_paths(self, paths, replace=True):
        """The shell's bridge call; resolves after the page has refreshed its state."""
        outcome = self.driver.execute_async_script(
            "var done = arguments[arguments.length - 1];"
            "window.__zemaAddPaths(arguments[0], arguments[1])"
            ".then(function () { done('ok'); }, function (e) { done('failed: ' + e); });",
            [str(p) for p in paths], replace)
        assert outcome == "ok", outcome

    def install_shell_stubs(self):
        """Stands in for the window shell's two script-message handlers."""
        self.js("window.__shellMessages = [];"
                "function handler(name) { return { postMessage: function (m) {"
                "  window.__shellMessages.push([name, JSON.parse(JSON.stringify(m))]); } }; }"
                "window.webkit = { messageHandlers: {"
                "  zemaSavePng: handler('zemaSavePng'), zemaClose: handler('zemaClose') } };")

    def shell_messages(self):
        return self.js("return window.__shellMessages || [];")

    def screenshot(self, name):
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        assert self.driver.save_screenshot(str(ARTIFACTS / f"{name}.png"))

    # --- engine and service --------------------------------------------------
    def requests_since(self, mark, path):
        return [r for r in self.service.requests(path) if r["id"] > mark]

    def last_request_id(self):
        requests = self.service.requests()
        return requests[-1]["id"] if requests else 0


def open_page(driver, engine):
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
        "width": VIEWPORT[0], "height": VIEWPORT[1], "deviceScaleFactor": 1, "mobile": False})
    driver.get(engine.url)


# --- helpers for the tests -------------------------------------------------------

def write_file(path: Path, size: int, random_bytes=False) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "wb") as f:
        f.write(os.urandom(size) if random_bytes else b"z" * size)
    return path


def sparse_file(path: Path, size: int) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "wb") as f:
        f.truncate(size)
    return path


def png_size(data: bytes):
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    assert data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24])


def decode_qr(png: bytes, workdir: Path) -> str:
    zbarimg = shutil.which("zbarimg")
    if not zbarimg:
        pytest.skip("zbarimg (zbar-tools) is not installed")
    image = workdir / "qr-check.png"
    image.write_bytes(png)
    done = subprocess.run([zbarimg, "--raw", "-q", str(image)], capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.decode("utf-8").strip()


def data_url_bytes(data_url: str) -> bytes:
    prefix = "data:image/png;base64,"
    assert data_url.startswith(prefix), data_url[:40]
    return base64.b64decode(data_url[len(prefix):])


def wait_until(predicate, message, timeout=WAIT_SECONDS, interval=0.1):
    """Bounded polling outside the browser (files, processes)."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout:.0f} s waiting for: {message}")
        time.sleep(interval)
