#!/usr/bin/python3
"""Stands in for zema-share-engine beside a copy of the window shell.

It records its command line, writes a scripted standard output, and serves a small page that
reports what the shell does to it (path hand-overs, load) and runs scripts the test queues.
Everything goes through the folder named by ZEMA_FAKE_ENGINE_DIR:

  config.json    {"stdout": [chunk, ...], "wait_for": name or null}; "{url}" in a chunk is
                 replaced by the page URL; before writing, the engine waits for the file
                 `wait_for` to appear
  argv.json      written at start: the arguments after the program name
  url            written once serving: the page URL
  reports.jsonl  one JSON object per report from the page
  terminated     written when SIGTERM arrives
"""
import json
import os
import queue
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

STATE = Path(os.environ["ZEMA_FAKE_ENGINE_DIR"])
CONFIG = json.loads((STATE / "config.json").read_text())
COMMANDS: "queue.Queue[dict]" = queue.Queue()
REPORT_LOCK = threading.Lock()

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>fake</title></head>
<body style="background:#ffffff"><h1>fake engine page</h1>
<script>
const report = (kind, data) => fetch('/report', {method: 'POST', body: JSON.stringify({kind, data})});
window.__zemaAddPaths = (paths, replace) => report('add-paths', {paths, replace});
async function run() {
  for (;;) {
    const answer = await fetch('/command');
    const command = await answer.json();
    if (command.script !== undefined) {
      let value;
      try { value = await (0, eval)(command.script); } catch (e) { value = 'error: ' + e; }
      await report('result', {id: command.id, value: value === undefined ? null : value});
    }
  }
}
report('loaded', {}).then(run);
</script></body></html>
"""


def on_sigterm(signum, frame):
    (STATE / "terminated").write_text("SIGTERM")
    os._exit(0)


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, body: bytes, content_type: str):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path.startswith("/command"):
            try:
                command = COMMANDS.get(timeout=0.5)
            except queue.Empty:
                command = {}
            self.reply(json.dumps(command).encode(), "application/json")
        else:
            self.reply(PAGE.encode(), "text/html; charset=utf-8")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path == "/report":
            with REPORT_LOCK, open(STATE / "reports.jsonl", "a") as out:
                out.write(json.dumps(json.loads(body)) + "\n")
        elif self.path == "/enqueue":
            COMMANDS.put(json.loads(body))
        self.reply(b"{}", "application/json")


def main():
    signal.signal(signal.SIGTERM, on_sigterm)
    (STATE / "argv.json").write_text(json.dumps(sys.argv[1:]))
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    url = f"http://127.0.0.1:{server.server_address[1]}/?token=fake"
    threading.Thread(target=server.serve_forever, daemon=True).start()
    (STATE / "url").write_text(url)
    wait_for = CONFIG.get("wait_for")
    deadline = time.monotonic() + 60
    while wait_for and not (STATE / wait_for).exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    for chunk in CONFIG.get("stdout", []):
        os.write(1, chunk.replace("{url}", url).encode("utf-8", "surrogateescape"))
        time.sleep(0.2)
    if CONFIG.get("exit_after_output"):
        return
    while True:
        time.sleep(1)


if __name__ == "__main__":
    main()
