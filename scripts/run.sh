#!/usr/bin/env bash
# The demo: builds everything, starts the dev link service with a demo account, and
# opens ZEMA 공유하기 on a sample folder with a data directory of its own (the user's
# real configuration is never touched). Quitting the window stops everything.
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$PWD"
scripts/setup.sh all
scripts/build.sh build

demo="$repo/build/demo"
demo_home="$demo/home"
sample="$demo/공유 샘플 폴더"
mkdir -p "$demo_home" "$demo/uploads" "$sample/문서"
printf '안녕하세요. ZEMA 공유하기 데모 파일입니다.\n' >"$sample/읽어보기.txt"
seq 1 20000 >"$sample/문서/숫자.csv"
head -c 300000 /dev/urandom >"$sample/사진.bin"

demo_user="demo"
demo_password="demo1234"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

# Starts a program in the background with its output in a file and sets `announced` to the
# rest of its first line that begins with the given word (the program's address).
start_and_announce() {
  local word="$1" log="$2"
  shift 2
  "$@" >"$log" 2>/dev/null &
  pids+=("$!")
  for _ in $(seq 1 300); do
    local line
    line="$(grep -m1 "^$word " "$log" || true)"
    if [ -n "$line" ]; then announced="${line#"$word "}"; return 0; fi
    kill -0 "$!" 2>/dev/null || break
    sleep 0.1
  done
  echo "시작하지 못했습니다: $*" >&2
  return 1
}

start_and_announce DEVSERVICE_READY "$demo/devservice.log" /usr/bin/python3 \
  tests/devservice/devservice.py --port 0 --data-dir "$demo/uploads" \
  --demo-user "$demo_user" --demo-password "$demo_password"
service_url="$announced"

mkdir -p "$demo_home/.zema-pass-dock"
chmod 700 "$demo_home/.zema-pass-dock"
/usr/bin/python3 - "$demo_home/.zema-pass-dock/desktop_config.json" "$service_url" <<'PY'
import json, os, sys
path, url = sys.argv[1], sys.argv[2]
config = {"server_url": url, "api_key": "", "username": "", "org_name": "", "admin_name": "", "role": ""}
fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
with os.fdopen(fd, "w", encoding="utf-8") as f:
    f.write(json.dumps(config, ensure_ascii=False, indent=2))
PY

export HOME="$demo_home"
echo "데모 링크 서비스: $service_url"
echo "데모 계정: 아이디 $demo_user / 비밀번호 $demo_password"

shell="$repo/build/engine/zema-share-app"
engine="$repo/build/engine/zema-share-engine"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x "$shell" ]; then
  "$shell" "$sample"
  exit 0
fi

start_and_announce ZEMA_READY "$demo/engine.log" "$engine" --stdio-port "$sample"
page_url="$announced"
engine_pid="${pids[-1]}"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && command -v chromium >/dev/null; then
  chromium --app="$page_url" --window-size=490,730 --user-data-dir="$demo/chromium" \
    --no-first-run --disable-background-networking --disable-component-update --disable-sync \
    >/dev/null 2>&1 &
  pids+=("$!")
fi
echo "페이지 주소: $page_url"
echo "브라우저에서 위 주소를 여세요. 창의 닫기 버튼이나 Ctrl+C로 데모를 끝냅니다."
wait "$engine_pid" || true
