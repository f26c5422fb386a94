"""The engine's real page in headless Chromium, against a real engine and the dev link service.

One browser serves the whole session; every test gets its own dev link service, its own
engine with a private HOME, and navigates the browser to that engine's page.
"""
import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

pytest.importorskip("selenium", reason="python3-selenium is needed for the browser tests")

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402

from .browser_support import (DEMO_ORG, DEMO_PASSWORD, DEMO_USER, VIEWPORT, WAIT_SECONDS,  # noqa: E402
                              App, open_page)
from devservice.harness import DevService  # noqa: E402
from integration.conftest import Engine, write_config  # noqa: E402

CHROMIUM = os.environ.get("ZEMA_CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("ZEMA_CHROMEDRIVER", "/usr/bin/chromedriver")

# Collects uncaught script errors from the first line of every document on.
ERROR_COLLECTOR = """
window.__pageErrors = [];
window.addEventListener('error', function (e) { window.__pageErrors.push('error: ' + e.message); });
window.addEventListener('unhandledrejection', function (e) {
  window.__pageErrors.push('rejection: ' + String(e.reason));
});
"""


@pytest.fixture(scope="session")
def browser(tmp_path_factory):
    for tool in (CHROMIUM, CHROMEDRIVER):
        if not Path(tool).exists():
            pytest.skip(f"{tool} is not installed (scripts/setup.sh test)")
    profile = tmp_path_factory.mktemp("chromium-profile")
    downloads = tmp_path_factory.mktemp("downloads")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 f"--window-size={VIEWPORT[0]},{VIEWPORT[1]}", f"--user-data-dir={profile}",
                 # Nothing but the loopback engine is reachable: the web-font request fails at
                 # once instead of leaving the machine.
                 "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"):
        options.add_argument(flag)
    options.add_experimental_option("prefs", {
        "download.default_directory": str(downloads),
        "download.prompt_for_download": False,
    })
    options.page_load_strategy = "eager"
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.set_page_load_timeout(60)
    driver.set_script_timeout(WAIT_SECONDS)
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": ERROR_COLLECTOR})
    driver.downloads = downloads
    try:
        yield driver
    finally:
        driver.quit()


@pytest.fixture
def service():
    svc = DevService("--demo-user", DEMO_USER, "--demo-password", DEMO_PASSWORD, "--demo-org", DEMO_ORG,
                     start_timeout=WAIT_SECONDS)
    try:
        yield svc
    finally:
        svc.stop()


@pytest.fixture
def start_app(browser, service, tmp_path):
    """start_app(logged_in=True) starts an engine pointed at the dev service and opens its page."""
    engines = []

    def start(logged_in=True):
        home = tmp_path / f"home{len(engines)}"
        home.mkdir()
        if logged_in:
            key = service.login(DEMO_USER, DEMO_PASSWORD, device_name="macOS")
            write_config(home, server_url=service.url, api_key=key, username=DEMO_USER, org_name=DEMO_ORG,
                         admin_name="데모 관리자", role="user")
        else:
            write_config(home, server_url=service.url)
        engine = Engine(home)
        engines.append(engine)
        open_page(browser, engine)
        files = tmp_path / "files"
        files.mkdir(exist_ok=True)
        app = App(browser, service, engine, files)
        app.wait(lambda a: len(a.visible_views()) == 1, "the first state answer")
        return app

    yield start
    errors = []
    try:
        errors = browser.execute_script("return window.__pageErrors || [];")
    finally:
        # Leaving the page stops its heartbeat and polling before the engine goes away.
        browser.get("about:blank")
        for engine in engines:
            engine.stop()
    assert errors == [], f"uncaught script errors on the page: {errors}"


@pytest.fixture
def app(start_app):
    return start_app(logged_in=True)
