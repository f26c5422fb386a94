#!/usr/bin/python3
"""Development link service: our own server side of the link-service protocol.

Black-box tests and the demo point the engine at it. Besides the five protocol
endpoints it records everything it receives and offers a control API under
"/_dev/" for inspection and fault injection. Standard library only; see README.md.
"""

import argparse
import base64
import datetime
import hashlib
import hmac
import json
import os
import re
import secrets
import select
import shutil
import signal
import socket
import struct
import sys
import tempfile
import threading
import time
import traceback
from collections import deque
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, quote, unquote, urlsplit

HOST = "127.0.0.1"
KST = datetime.timezone(datetime.timedelta(hours=9))
MIB = 1024 * 1024

# Limits of the link service itself.
MAX_DOCUMENT_BYTES = 500 * MIB
MAX_VIDEO_BYTES = 1024 * MIB
LARGE_MEDIA_BYTES = 500 * MIB
LARGE_MEDIA_DAYS = 3
DEFAULT_QUOTA_BYTES = 10 * 1024 * MIB
CODE_MAX_CHARS = 40
AUTO_CODE_CHARS = 5
AUTO_CODE_ALPHABET = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789"
EXPIRY_DAY_OPTIONS = ("30", "7", "3")
MAX_EXPIRY_DATE_DAYS = 366
RESERVED_CODES = frozenset({"api", "_dev", "admin", "login", "static"})
PASSWORD_HASH_ROUNDS = 20000

# Bounds of the server, so that a misbehaving client cannot exhaust it.
MAX_CONNECTIONS = 64
MAX_SMALL_BODY = 64 * 1024
MAX_TEXT_PART = 64 * 1024
MAX_PART_HEADER = 8 * 1024
MAX_PARTS = 16
MULTIPART_ALLOWANCE = 1 * MIB
READ_CHUNK = 64 * 1024
EXTRA_BYTES_WAIT_SECONDS = 0.05
LINGER_SECONDS = 2.0
LINGER_MAX_BYTES = 16 * MIB
RAW_HEAD_CAP = 256 * 1024
RAW_TAIL_CAP = 64 * 1024
MAX_UPLOAD_RECORDS = 500
MAX_REQUEST_RECORDS = 2000
MAX_LOGIN_RECORDS = 500
MAX_FAULTS = 100
MAX_FAULT_COUNT = 1000000
MAX_DELAY_MS = 120000
MAX_HUGE_BYTES = 64 * MIB
THROTTLE_SLICES_PER_SECOND = 20
THROTTLED_RCVBUF = 16 * 1024
DEFAULT_IO_TIMEOUT = 30.0

HUGE_DEFAULT_BYTES = 10 * MIB + 1
DEFAULT_FAULT_MESSAGE = "테스트용 서버 오류입니다."
HTML_502 = ("<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
            "<center><h1>502 Bad Gateway</h1></center>\r\n</body>\r\n</html>\r\n")

MSG_AUTH_FAILED = "아이디 또는 비밀번호가 올바르지 않습니다."
MSG_KEY_MISSING = "API 키가 필요합니다."
MSG_KEY_INVALID = "유효하지 않거나 만료된 API 키입니다."
MSG_JSON_TYPE = "Content-Type은 application/json이어야 합니다."
MSG_BAD_JSON = "요청 본문이 올바른 JSON 객체가 아닙니다."
MSG_MISSING_FIELD = "필수 항목이 누락되었습니다: "
MSG_LENGTH_REQUIRED = "Content-Length 헤더가 필요합니다."
MSG_BAD_LENGTH = "Content-Length 값이 올바르지 않습니다."
MSG_TE_AND_LENGTH = "Transfer-Encoding과 Content-Length를 함께 보낼 수 없습니다."
MSG_BODY_TOO_LARGE = "요청 본문이 너무 큽니다."
MSG_BODY_SHORT = "요청 본문이 Content-Length보다 짧습니다."
MSG_BODY_LONG = "요청 본문이 Content-Length보다 깁니다."
MSG_BAD_MULTIPART = "잘못된 multipart 요청입니다: "
MSG_DOCUMENT_TOO_LARGE = "문서·압축 파일은 최대 500MB까지 업로드할 수 있습니다."
MSG_VIDEO_TOO_LARGE = "동영상·오디오 파일은 최대 1GB까지 업로드할 수 있습니다."
MSG_QUOTA = "저장 공간이 부족합니다."
MSG_EXPIRY_INVALID = "유효기간 값이 올바르지 않습니다."
MSG_CODE_EMPTY = "단축 단어를 입력해 주세요."
MSG_CODE_OK = "사용 가능한 단축 단어입니다."
MSG_CODE_TAKEN = "이미 사용 중인 단축 단어입니다."
MSG_CODE_RESERVED = "사용할 수 없는 단축 단어입니다."
MSG_CODE_TOO_LONG = "단축 단어는 40자 이하로 입력해 주세요."
MSG_CODE_CHARS = "단축 단어에는 한글, 영문, 숫자, '-', '_'만 사용할 수 있습니다."
MSG_UPLOAD_DONE = "공유 링크가 생성되었습니다."
MSG_UPLOAD_DONE_3DAY = "공유 링크가 생성되었습니다. 500MB 초과 대용량 미디어는 3일 후 자동 삭제됩니다."
MSG_NOT_FOUND = "요청한 주소를 찾을 수 없습니다."
MSG_LINK_NOT_FOUND = "존재하지 않는 링크입니다."
MSG_LINK_EXPIRED = "만료된 링크입니다."
MSG_METHOD = "허용되지 않는 메서드입니다."
MSG_BUSY = "서버가 바쁩니다. 잠시 후 다시 시도해 주세요."

CODE_RE = re.compile(r"[0-9A-Za-z_\-\uAC00-\uD7A3]+")
TOKEN_RE = re.compile(r"[A-Za-z0-9!#$%&'*+.^_`|~-]+")
BOUNDARY_CHARS = frozenset("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'()+_,-./:=? ")

ANSWER_FAULTS = ("detail", "detail_message", "message", "text", "html", "huge", "invalid_utf8",
                 "not_json", "empty", "json", "raw")
FAULT_KINDS = ANSWER_FAULTS + ("delay", "throttle", "redirect", "drop_request", "drop_response")
REDIRECT_STATUSES = (301, 302, 303, 307, 308)


class HttpError(Exception):
    def __init__(self, status, detail):
        super().__init__(detail)
        self.status = status
        self.detail = detail


class MultipartError(Exception):
    pass


class BodyIncomplete(Exception):
    pass


def now_kst():
    return datetime.datetime.now(KST).replace(microsecond=0)


def json_bytes(value):
    return json.dumps(value, ensure_ascii=False).encode("utf-8")


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


# ---------------------------------------------------------------------------
# Request bodies and multipart parsing


class BodyReader:
    """Reads exactly `length` body bytes from the socket, optionally throttled.

    Keeps the first and last bytes of the body so that tests can compare the
    framing around the file byte for byte."""

    def __init__(self, sock, length, stop_event):
        self.sock = sock
        self.length = length
        self.remaining = length
        self.received = 0
        self.rate = 0
        self.stop_event = stop_event
        self.head = bytearray()
        self.tail = bytearray()
        self.failed = False
        self._started = None

    def read(self, size):
        """Returns up to `size` bytes; b"" only once the declared length is consumed."""
        if self.remaining == 0:
            return b""
        want = min(size, self.remaining)
        if self.rate:
            want = min(want, max(1, self.rate // THROTTLE_SLICES_PER_SECOND))
        if self.failed:
            raise BodyIncomplete("earlier failure")
        try:
            data = self.sock.recv(want)
        except (TimeoutError, socket.timeout):
            self.failed = True
            raise BodyIncomplete("timeout") from None
        except OSError as err:
            self.failed = True
            raise BodyIncomplete(str(err)) from None
        if not data:
            self.failed = True
            raise BodyIncomplete("eof")
        if self._started is None:
            self._started = time.monotonic()
        self.remaining -= len(data)
        self.received += len(data)
        if len(self.head) < RAW_HEAD_CAP:
            self.head += data[:RAW_HEAD_CAP - len(self.head)]
        self.tail += data
        if len(self.tail) > RAW_TAIL_CAP:
            del self.tail[:len(self.tail) - RAW_TAIL_CAP]
        if self.rate:
            due = self._started + self.received / self.rate
            pause = due - time.monotonic()
            if pause > 0 and self.stop_event.wait(pause):
                self.failed = True
                raise BodyIncomplete("server stopping")
        return data

    def drain(self, limit):
        """Discards the rest of the body when it is at most `limit` bytes; True when all is read."""
        if self.failed or self.remaining > limit:
            return False
        try:
            while self.read(READ_CHUNK):
                pass
        except BodyIncomplete:
            return False
        return True


def parse_boundary(content_type):
    if content_type is None:
        raise MultipartError("Content-Type 헤더가 없습니다")
    pieces = content_type.split(";")
    if pieces[0].strip().lower() != "multipart/form-data":
        raise MultipartError("Content-Type이 multipart/form-data가 아닙니다")
    boundary = None
    for piece in pieces[1:]:
        piece = piece.strip()
        if not piece:
            continue
        key, sep, value = piece.partition("=")
        if not sep:
            raise MultipartError("Content-Type 매개변수 형식이 잘못되었습니다")
        key = key.strip().lower()
        value = value.strip()
        if len(value) >= 2 and value[0] == value[-1] == '"':
            value = value[1:-1]
        if key == "boundary":
            if boundary is not None:
                raise MultipartError("boundary가 중복되었습니다")
            boundary = value
    if not boundary:
        raise MultipartError("boundary가 없습니다")
    if len(boundary) > 70 or boundary.endswith(" ") or not set(boundary) <= BOUNDARY_CHARS:
        raise MultipartError("boundary 형식이 잘못되었습니다")
    return boundary.encode("ascii")


def parse_disposition(value):
    """Parses 'form-data; name="x"; filename="y"'. Quoted values are taken raw up to
    the next double quote: the client announces names without escapes."""
    match = TOKEN_RE.match(value)
    if not match or match.group(0).lower() != "form-data":
        raise MultipartError("Content-Disposition이 form-data가 아닙니다")
    params = {}
    i = match.end()
    while True:
        while i < len(value) and value[i] in " \t":
            i += 1
        if i == len(value):
            return params
        if value[i] != ";":
            raise MultipartError("Content-Disposition 형식이 잘못되었습니다")
        i += 1
        while i < len(value) and value[i] in " \t":
            i += 1
        match = TOKEN_RE.match(value, i)
        if not match or match.end() >= len(value) or value[match.end()] != "=":
            raise MultipartError("Content-Disposition 매개변수 형식이 잘못되었습니다")
        key = match.group(0).lower()
        i = match.end() + 1
        if i < len(value) and value[i] == '"':
            end = value.find('"', i + 1)
            if end < 0:
                raise MultipartError("Content-Disposition 따옴표가 닫히지 않았습니다")
            param = value[i + 1:end]
            i = end + 1
        else:
            match = TOKEN_RE.match(value, i)
            if not match:
                raise MultipartError("Content-Disposition 매개변수 값이 없습니다")
            param = match.group(0)
            i = match.end()
        if key in params:
            raise MultipartError("Content-Disposition 매개변수가 중복되었습니다: " + key)
        params[key] = param


def parse_part_headers(block):
    headers = []
    for line in block.split(b"\r\n"):
        if b"\r" in line or b"\n" in line:
            raise MultipartError("파트 헤더 줄이 CRLF로 끝나지 않습니다")
        if line[:1] in (b" ", b"\t"):
            raise MultipartError("접힌 파트 헤더 줄은 허용되지 않습니다")
        try:
            text = line.decode("utf-8")
        except UnicodeDecodeError:
            raise MultipartError("파트 헤더가 UTF-8이 아닙니다") from None
        name, sep, value = text.partition(":")
        if not sep or not TOKEN_RE.fullmatch(name):
            raise MultipartError("파트 헤더 형식이 잘못되었습니다")
        headers.append([name, value.strip(" \t")])
    return headers


class TextSink:
    def __init__(self):
        self.data = bytearray()

    def write(self, chunk):
        if len(self.data) + len(chunk) > MAX_TEXT_PART:
            raise MultipartError("텍스트 필드가 너무 깁니다")
        self.data += chunk

    @property
    def size(self):
        return len(self.data)


class FileSink:
    def __init__(self, path):
        self.path = path
        self.file = open(path, "wb")
        self.hash = hashlib.sha256()
        self.size = 0

    def write(self, chunk):
        self.file.write(chunk)
        self.hash.update(chunk)
        self.size += len(chunk)

    def close(self):
        self.file.close()


def parse_multipart(reader, boundary, on_part, open_file):
    """Parses a strictly framed multipart/form-data body from `reader`.

    No preamble, CRLF everywhere, exactly one CRLF after the closing delimiter and
    nothing after it. `on_part` receives each part's record as soon as it is known;
    `open_file` gives the sink of the one file part. Returns the list of
    (record, sink) pairs."""
    dash = b"--" + boundary
    delimiter = b"\r\n" + dash
    buf = bytearray()
    consumed = 0

    def fill(count):
        while len(buf) < count:
            data = reader.read(READ_CHUNK)
            if not data:
                return False
            buf.extend(data)
        return True

    def take(count):
        nonlocal consumed
        del buf[:count]
        consumed += count

    if not fill(len(dash) + 2) or bytes(buf[:len(dash) + 2]) != dash + b"\r\n":
        raise MultipartError("본문이 '--boundary' 줄로 시작하지 않습니다")
    take(len(dash) + 2)
    parts = []
    while True:
        if len(parts) >= MAX_PARTS:
            raise MultipartError("파트가 너무 많습니다")
        if not fill(2):
            raise MultipartError("파트 헤더가 끝나지 않았습니다")
        if bytes(buf[:2]) == b"\r\n":
            block = b""
            take(2)
        else:
            while True:
                end = buf.find(b"\r\n\r\n")
                if end >= 0:
                    break
                if len(buf) > MAX_PART_HEADER or not fill(len(buf) + 1):
                    raise MultipartError("파트 헤더가 빈 CRLF 줄로 끝나지 않습니다")
            if end > MAX_PART_HEADER:
                raise MultipartError("파트 헤더가 너무 깁니다")
            block = bytes(buf[:end])
            take(end + 4)
        headers = parse_part_headers(block) if block else []
        dispositions = [v for k, v in headers if k.lower() == "content-disposition"]
        if len(dispositions) != 1:
            raise MultipartError("파트마다 Content-Disposition 헤더가 하나 있어야 합니다")
        params = parse_disposition(dispositions[0])
        if "name" not in params:
            raise MultipartError("Content-Disposition에 name이 없습니다")
        record = {"index": len(parts), "name": params["name"], "filename": params.get("filename"),
                  "headers": headers, "content_offset": consumed, "size": 0}
        on_part(record)
        sink = open_file(record) if record["filename"] is not None else TextSink()
        parts.append((record, sink))
        keep = len(delimiter) - 1
        while True:
            found = buf.find(delimiter)
            if found >= 0:
                sink.write(bytes(buf[:found]))
                take(found + len(delimiter))
                break
            if len(buf) > keep:
                sink.write(bytes(buf[:len(buf) - keep]))
                take(len(buf) - keep)
            data = reader.read(READ_CHUNK)
            if not data:
                raise MultipartError("닫는 boundary가 없습니다")
            buf.extend(data)
        record["size"] = sink.size
        record["content_end"] = consumed - len(delimiter)
        if not fill(2):
            raise MultipartError("boundary 뒤에 CRLF가 없습니다")
        if bytes(buf[:2]) == b"\r\n":
            take(2)
            continue
        if bytes(buf[:2]) != b"--":
            raise MultipartError("boundary 뒤에 CRLF가 없습니다")
        if not fill(4) or bytes(buf[2:4]) != b"\r\n":
            raise MultipartError("닫는 boundary 뒤에 CRLF가 없습니다")
        take(4)
        if buf or reader.remaining:
            raise MultipartError("닫는 boundary 뒤에 추가 데이터가 있습니다")
        return parts


# ---------------------------------------------------------------------------
# Codes and expiry


def code_problem(code):
    """The reason a wished short code cannot be used by anyone, or None."""
    if not code:
        return MSG_CODE_EMPTY
    if len(code) > CODE_MAX_CHARS:
        return MSG_CODE_TOO_LONG
    if not CODE_RE.fullmatch(code):
        return MSG_CODE_CHARS
    if code.lower() in RESERVED_CODES:
        return MSG_CODE_RESERVED
    return None


def sanitize_code(code):
    cleaned = re.sub(r"[^0-9A-Za-z_\-\uAC00-\uD7A3]+", "_", code).strip("_")
    return cleaned[:CODE_MAX_CHARS]


def expiry_moment(option, now):
    if option in EXPIRY_DAY_OPTIONS:
        return now + datetime.timedelta(days=int(option))
    if not re.fullmatch(r"\d{4}-\d{2}-\d{2}", option):
        return None
    try:
        day = datetime.date.fromisoformat(option)
    except ValueError:
        return None
    today = now.date()
    # A browser's "today" may be a day behind the service's zone.
    if day < today - datetime.timedelta(days=1) or day > today + datetime.timedelta(days=MAX_EXPIRY_DATE_DAYS):
        return None
    return datetime.datetime.combine(day, datetime.time(23, 59, 59), KST)


# ---------------------------------------------------------------------------
# Service state


class Service:
    """Accounts, keys, links, records and faults, behind one lock."""

    def __init__(self, data_dir, owns_data_dir, state_file, initial_accounts, io_timeout, verbose,
                 public_base_url):
        self.lock = threading.Lock()
        self.stop_event = threading.Event()
        self.data_dir = data_dir
        self.owns_data_dir = owns_data_dir
        self.files_dir = os.path.join(data_dir, "files")
        self.incoming_dir = os.path.join(data_dir, "incoming")
        os.makedirs(self.files_dir, exist_ok=True)
        os.makedirs(self.incoming_dir, exist_ok=True)
        self.state_file = state_file
        self.initial_accounts = initial_accounts
        self.io_timeout = io_timeout
        self.verbose = verbose
        self.public_base_url = public_base_url
        self.base_urls = {}
        self.accounts = {}
        self.keys = {}
        self.links = {}
        self.taken_codes = set()
        self.faults = []
        self.uploads = deque(maxlen=MAX_UPLOAD_RECORDS)
        self.requests = deque(maxlen=MAX_REQUEST_RECORDS)
        self.logins = deque(maxlen=MAX_LOGIN_RECORDS)
        self.sequence = 0
        if state_file and os.path.exists(state_file):
            self._load_state()
        for account in initial_accounts:
            self._put_account(**account)
        self._save_state()

    # -- helpers (callers hold the lock unless noted) --

    def next_id(self):
        with self.lock:
            self.sequence += 1
            return self.sequence

    def link_base(self):
        return self.public_base_url or self.base_urls["main"]

    def _put_account(self, username, password, org_name="", admin_name="", role="user",
                     quota_bytes=DEFAULT_QUOTA_BYTES):
        salt = secrets.token_bytes(16)
        self.accounts[username] = {
            "username": username, "org_name": org_name, "admin_name": admin_name, "role": role,
            "quota_bytes": quota_bytes, "salt": salt.hex(),
            "password_hash": hashlib.pbkdf2_hmac("sha256", password.encode("utf-8"), salt,
                                                 PASSWORD_HASH_ROUNDS).hex()}

    def _used_bytes(self, username):
        return sum(link["file_size"] for link in self.links.values() if link["owner"] == username)

    def _code_taken(self, code):
        return code in self.links or code in self.taken_codes

    def _load_state(self):
        with open(self.state_file, encoding="utf-8") as f:
            state = json.load(f)
        self.accounts = state.get("accounts", {})
        self.keys = state.get("keys", {})
        self.links = state.get("links", {})
        self.taken_codes = set(state.get("taken_codes", []))

    def _save_state(self):
        if not self.state_file:
            return
        state = {"accounts": self.accounts, "keys": self.keys, "links": self.links,
                 "taken_codes": sorted(self.taken_codes)}
        temporary = self.state_file + ".tmp"
        with open(temporary, "w", encoding="utf-8") as f:
            json.dump(state, f, ensure_ascii=False, indent=1)
        os.replace(temporary, self.state_file)

    # -- accounts and keys --

    def check_password(self, username, password):
        with self.lock:
            account = self.accounts.get(username)
            if account is None:
                return None
            digest = hashlib.pbkdf2_hmac("sha256", password.encode("utf-8"),
                                         bytes.fromhex(account["salt"]), PASSWORD_HASH_ROUNDS)
            if not hmac.compare_digest(digest.hex(), account["password_hash"]):
                return None
            return dict(account)

    def issue_key(self, username, device_name):
        key = "zk_" + secrets.token_urlsafe(32)
        with self.lock:
            self.keys[sha256_hex(key.encode())] = {
                "username": username, "device_name": device_name, "prefix": key[:10],
                "created_at": now_kst().isoformat(), "revoked": False}
            self._save_state()
        return key

    def account_for_key(self, key):
        if not key:
            return None, None
        with self.lock:
            entry = self.keys.get(sha256_hex(key.encode("utf-8", "surrogateescape")))
            if entry is None or entry["revoked"] or entry["username"] not in self.accounts:
                return None, None
            return dict(self.accounts[entry["username"]]), dict(entry)

    def account_summary(self, username, key_entry):
        with self.lock:
            account = self.accounts[username]
            used = self._used_bytes(username)
            return {"username": username, "org_name": account["org_name"],
                    "admin_name": account["admin_name"], "role": account["role"],
                    "device_name": key_entry["device_name"], "used_bytes": used,
                    "quota_bytes": account["quota_bytes"],
                    "remaining_bytes": max(0, account["quota_bytes"] - used),
                    "file_count": sum(1 for link in self.links.values() if link["owner"] == username),
                    "max_document_bytes": MAX_DOCUMENT_BYTES, "max_video_bytes": MAX_VIDEO_BYTES}

    def revoke(self, username=None, api_key=None):
        with self.lock:
            count = 0
            for digest, entry in self.keys.items():
                hit = (username is not None and entry["username"] == username) or \
                      (api_key is not None and digest == sha256_hex(api_key.encode()))
                if hit and not entry["revoked"]:
                    entry["revoked"] = True
                    count += 1
            self._save_state()
            return count

    # -- codes and links --

    def check_code(self, code):
        problem = code_problem(code)
        with self.lock:
            if problem is None and not self._code_taken(code):
                return {"available": True, "message": MSG_CODE_OK, "suggestions": []}
            base = code
            if problem in (MSG_CODE_CHARS, MSG_CODE_TOO_LONG):
                base = sanitize_code(code)
            suggestions = []
            candidates = []
            if base:
                candidates = [base] if base != code else []
                candidates += [base[:CODE_MAX_CHARS - 2] + "_" + str(n) for n in range(2, 10)]
            for candidate in candidates:
                if code_problem(candidate) is None and not self._code_taken(candidate) \
                        and candidate not in suggestions:
                    suggestions.append(candidate)
                if len(suggestions) == 3:
                    break
            return {"available": False, "message": problem or MSG_CODE_TAKEN, "suggestions": suggestions}

    def take_code(self, code):
        with self.lock:
            self.taken_codes.add(code)
            self._save_state()

    def create_link(self, username, custom_code, link):
        """Stores the link under the wished or a fresh code; raises HttpError when taken."""
        with self.lock:
            account = self.accounts.get(username)
            if account is None:
                raise HttpError(401, MSG_KEY_INVALID)
            if self._used_bytes(username) + link["file_size"] > account["quota_bytes"]:
                raise HttpError(413, MSG_QUOTA)
            if custom_code is not None:
                if self._code_taken(custom_code):
                    raise HttpError(409, MSG_CODE_TAKEN)
                code = custom_code
            else:
                length = AUTO_CODE_CHARS
                while True:
                    code = "".join(secrets.choice(AUTO_CODE_ALPHABET) for _ in range(length))
                    if not self._code_taken(code):
                        break
                    length += 1
            link = dict(link, code=code, owner=username)
            self.links[code] = link
            self._save_state()
            return link

    def find_link(self, code):
        with self.lock:
            link = self.links.get(code)
            return dict(link) if link else None

    # -- faults --

    def add_fault(self, fault):
        with self.lock:
            if len(self.faults) >= MAX_FAULTS:
                raise HttpError(400, "fault 규칙이 너무 많습니다")
            self.sequence += 1
            fault["id"] = self.sequence
            self.faults.append(fault)
            return fault["id"]

    def take_fault(self, method, path, listener):
        with self.lock:
            for fault in self.faults:
                if fault["path"] not in ("*", path):
                    continue
                if fault.get("method") not in (None, method):
                    continue
                if fault.get("listener") not in (None, listener):
                    continue
                fault["count"] -= 1
                if fault["count"] <= 0:
                    self.faults.remove(fault)
                return dict(fault)
            return None

    # -- records --

    def add_record(self, collection, record):
        with self.lock:
            collection.append(record)

    def update_record(self, record, **fields):
        with self.lock:
            record.update(fields)

    def append_part(self, record, part):
        with self.lock:
            record["parts"].append(part)

    def snapshot(self, value):
        with self.lock:
            return json_bytes(value)

    def reset(self, accounts):
        with self.lock:
            self.links.clear()
            self.taken_codes.clear()
            self.faults.clear()
            self.uploads.clear()
            self.requests.clear()
            self.logins.clear()
            if accounts:
                self.accounts.clear()
                self.keys.clear()
                for account in self.initial_accounts:
                    self._put_account(**account)
            for directory in (self.files_dir, self.incoming_dir):
                for name in os.listdir(directory):
                    try:
                        os.unlink(os.path.join(directory, name))
                    except OSError:
                        pass
            self._save_state()

    def put_account(self, **account):
        with self.lock:
            self._put_account(**account)
            self._save_state()

    def accounts_view(self):
        with self.lock:
            result = []
            for name, account in self.accounts.items():
                keys = [{"prefix": k["prefix"], "device_name": k["device_name"],
                         "created_at": k["created_at"], "revoked": k["revoked"]}
                        for k in self.keys.values() if k["username"] == name]
                result.append({"username": name, "org_name": account["org_name"],
                               "admin_name": account["admin_name"], "role": account["role"],
                               "quota_bytes": account["quota_bytes"],
                               "used_bytes": self._used_bytes(name), "keys": keys})
            return result


# ---------------------------------------------------------------------------
# Fault rules


def _int_field(spec, key, default, low, high):
    value = spec.get(key, default)
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise HttpError(400, f"'{key}' 값은 {low}~{high} 사이의 정수여야 합니다")
    return value


def validate_fault(spec):
    if not isinstance(spec, dict):
        raise HttpError(400, MSG_BAD_JSON)
    kind = spec.get("fault")
    if kind not in FAULT_KINDS:
        raise HttpError(400, "알 수 없는 fault입니다: " + repr(kind))
    fault = {"fault": kind}
    path = spec.get("path", "*")
    if not isinstance(path, str) or not (path == "*" or path.startswith("/")) or path.startswith("/_dev/"):
        raise HttpError(400, "'path'는 '*' 또는 '/'로 시작하는 경로여야 합니다 (/_dev/ 제외)")
    fault["path"] = path
    fault["count"] = _int_field(spec, "count", 1, 1, MAX_FAULT_COUNT)
    if spec.get("method") is not None:
        if not isinstance(spec["method"], str):
            raise HttpError(400, "'method'는 문자열이어야 합니다")
        fault["method"] = spec["method"].upper()
    if spec.get("listener") is not None:
        if spec["listener"] not in ("main", "alt"):
            raise HttpError(400, "'listener'는 'main' 또는 'alt'여야 합니다")
        fault["listener"] = spec["listener"]
    fault["delay_ms"] = _int_field(spec, "delay_ms", 2000 if kind == "delay" else 0, 0, MAX_DELAY_MS)
    fault["bytes_per_sec"] = _int_field(spec, "bytes_per_sec", 65536 if kind == "throttle" else 0,
                                        0 if kind != "throttle" else 1, 1 << 40)
    message = spec.get("message", DEFAULT_FAULT_MESSAGE)
    if not isinstance(message, str):
        raise HttpError(400, "'message'는 문자열이어야 합니다")
    fault["message"] = message
    default_status = {"text": 500, "html": 502, "huge": 502, "invalid_utf8": 500, "not_json": 200,
                      "empty": 200, "json": 200, "raw": 200, "redirect": 302, "drop_response": 200}
    fault["status"] = _int_field(spec, "status", default_status.get(kind, 400), 100, 599)
    if kind == "redirect":
        if fault["status"] not in REDIRECT_STATUSES:
            raise HttpError(400, "redirect의 'status'는 301, 302, 303, 307, 308 중 하나여야 합니다")
        location = spec.get("location")
        if location is not None and (not isinstance(location, str) or not location
                                     or "\r" in location or "\n" in location):
            raise HttpError(400, "'location'이 올바르지 않습니다")
        fault["location"] = location
        fault["cross_origin"] = bool(spec.get("cross_origin", False))
    if kind == "huge":
        fault["size"] = _int_field(spec, "size", HUGE_DEFAULT_BYTES, 64, MAX_HUGE_BYTES)
    if kind == "invalid_utf8":
        if spec.get("shape", "text") not in ("text", "detail"):
            raise HttpError(400, "'shape'는 'text' 또는 'detail'이어야 합니다")
        fault["shape"] = spec.get("shape", "text")
    if kind == "drop_request" and spec.get("after_bytes") is not None:
        fault["after_bytes"] = _int_field(spec, "after_bytes", 0, 0, 1 << 40)
    if kind == "json":
        if "body" not in spec:
            raise HttpError(400, "json fault에는 'body'가 필요합니다")
        fault["body"] = spec["body"]
    if kind in ("raw", "not_json"):
        if "body_hex" in spec:
            try:
                bytes.fromhex(spec["body_hex"])
            except (TypeError, ValueError):
                raise HttpError(400, "'body_hex'가 올바른 16진수가 아닙니다") from None
            fault["body_hex"] = spec["body_hex"]
        elif spec.get("body") is not None:
            if not isinstance(spec["body"], str):
                raise HttpError(400, "'body'는 문자열이어야 합니다")
            fault["body"] = spec["body"]
        content_type = spec.get("content_type", "text/plain; charset=utf-8")
        if not isinstance(content_type, str) or "\r" in content_type or "\n" in content_type:
            raise HttpError(400, "'content_type'이 올바르지 않습니다")
        fault["content_type"] = content_type
    return fault


def fault_answer(fault):
    """(status, content type, body bytes) of an answer fault."""
    kind, status, message = fault["fault"], fault["status"], fault["message"]
    json_type = "application/json; charset=utf-8"
    if kind == "detail":
        return status, json_type, json_bytes({"detail": message})
    if kind == "detail_message":
        return status, json_type, json_bytes({"detail": {"message": message}})
    if kind == "message":
        return status, json_type, json_bytes({"message": message})
    if kind == "text":
        return status, "text/plain; charset=utf-8", message.encode("utf-8")
    if kind == "html":
        return status, "text/html", HTML_502.encode("ascii")
    if kind == "huge":
        frame = json_bytes({"detail": ""})
        pad = max(0, fault["size"] - len(frame))
        return status, json_type, b'{"detail": "' + b"x" * pad + b'"}'
    if kind == "invalid_utf8":
        broken = message.encode("utf-8") + b"\xff\xfe"
        if fault["shape"] == "detail":
            return status, json_type, b'{"detail": "' + broken + b'"}'
        return status, "text/plain; charset=utf-8", broken
    if kind == "not_json":
        body = bytes.fromhex(fault["body_hex"]) if "body_hex" in fault else \
            fault.get("body", "OK").encode("utf-8")
        return status, fault["content_type"], body
    if kind == "empty":
        return status, json_type, b""
    if kind == "json":
        return status, json_type, json_bytes(fault["body"])
    body = bytes.fromhex(fault["body_hex"]) if "body_hex" in fault else fault.get("body", "").encode("utf-8")
    return status, fault["content_type"], body


# ---------------------------------------------------------------------------
# HTTP


class DevHTTPServer(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True

    def __init__(self, address, service, listener):
        self.service = service
        self.listener = listener
        self.slots = threading.BoundedSemaphore(MAX_CONNECTIONS)
        super().__init__(address, Handler)

    def process_request(self, request, client_address):
        if not self.slots.acquire(blocking=False):
            body = json_bytes({"detail": MSG_BUSY})
            try:
                request.sendall(b"HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json; "
                                b"charset=utf-8\r\nConnection: close\r\nContent-Length: "
                                + str(len(body)).encode() + b"\r\n\r\n" + body)
            except OSError:
                pass
            self.shutdown_request(request)
            return
        try:
            super().process_request(request, client_address)
        except Exception:
            self.slots.release()
            raise

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            self.slots.release()

    def handle_error(self, request, client_address):
        if self.service.verbose:
            super().handle_error(request, client_address)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ZemaDevService/1.0"
    # Unbuffered reads: after the declared body no byte may hide in a user-space
    # buffer, so that surplus bytes from the client can be detected on the socket.
    rbufsize = 0

    def setup(self):
        self.timeout = self.server.service.io_timeout
        super().setup()

    def log_message(self, format, *args):
        if self.server.service.verbose:
            super().log_message(format, *args)

    def do_GET(self):
        self.dispatch()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_GET

    # -- plumbing --

    def dispatch(self):
        self.close_connection = True
        self.svc = self.server.service
        self.reader = None
        self.framing_error = None
        self.answer_delay = 0.0
        self.body_clean = True
        self.abort = False
        self.status = None
        url = urlsplit(self.path)
        self.route_path = url.path
        self.query = url.query
        try:
            self.reader = self.open_body()
        except HttpError as err:
            self.framing_error = err
            self.body_clean = False
        try:
            if self.route_path.startswith("/_dev/"):
                self.handle_dev()
            else:
                self.handle_service()
        except HttpError as err:
            self.fail(err.status, err.detail)
        except (BrokenPipeError, ConnectionResetError, TimeoutError, socket.timeout):
            self.abort = True
        except Exception:
            # A fault of this service itself: say so loudly instead of hanging up.
            traceback.print_exc()
            if self.status is None:
                try:
                    self.fail(500, "개발 서버 내부 오류입니다.")
                except OSError:
                    self.abort = True
        finally:
            self.end_connection()

    def open_body(self):
        transfer = self.headers.get_all("Transfer-Encoding") or []
        lengths = self.headers.get_all("Content-Length") or []
        if transfer:
            raise HttpError(400 if lengths else 411, MSG_TE_AND_LENGTH if lengths else MSG_LENGTH_REQUIRED)
        if not lengths:
            if self.command in ("POST", "PUT", "PATCH"):
                raise HttpError(411, MSG_LENGTH_REQUIRED)
            length = 0
        else:
            text = lengths[0].strip()
            if len(lengths) > 1 or not text or not text.isascii() or not text.isdigit():
                raise HttpError(400, MSG_BAD_LENGTH)
            length = int(text)
        return BodyReader(self.connection, length, self.svc.stop_event)

    def require_body(self):
        if self.framing_error is not None:
            raise self.framing_error
        return self.reader

    def read_small_body(self, check_surplus=True):
        reader = self.require_body()
        if reader.length > MAX_SMALL_BODY:
            raise HttpError(413, MSG_BODY_TOO_LARGE)
        data = bytearray()
        try:
            while True:
                chunk = reader.read(READ_CHUNK)
                if not chunk:
                    break
                data += chunk
        except BodyIncomplete:
            self.body_clean = False
            raise HttpError(400, MSG_BODY_SHORT) from None
        if check_surplus:
            self.check_no_surplus()
        return bytes(data)

    def read_json_body(self, require_json_type, check_surplus=True):
        if require_json_type:
            media = (self.headers.get("Content-Type") or "").split(";")[0].strip().lower()
            if media != "application/json":
                raise HttpError(415, MSG_JSON_TYPE)
        raw = self.read_small_body(check_surplus)
        if self.record is not None:
            self.svc.update_record(self.record, body=raw.decode("utf-8", "replace"))
        try:
            value = json.loads(raw.decode("utf-8")) if raw.strip() else {}
        except (UnicodeDecodeError, ValueError):
            raise HttpError(400, MSG_BAD_JSON) from None
        if not isinstance(value, dict):
            raise HttpError(400, MSG_BAD_JSON)
        return value

    def check_no_surplus(self):
        """Bytes beyond the declared Content-Length mean the client lied about it."""
        try:
            readable, _, _ = select.select([self.connection], [], [], EXTRA_BYTES_WAIT_SECONDS)
            if not readable:
                return
            surplus = self.connection.recv(1, socket.MSG_PEEK)
        except OSError:
            return
        if surplus:
            self.body_clean = False
            raise HttpError(400, MSG_BODY_LONG)

    def drain(self):
        """Reads an unread body before an early answer, so the client sees the answer
        instead of a reset connection."""
        if self.reader is None or self.framing_error is not None:
            return
        if not self.reader.drain(MAX_VIDEO_BYTES + MULTIPART_ALLOWANCE):
            self.body_clean = False

    def before_answer(self):
        """Drains the body and waits out an injected delay; False when stopping."""
        self.drain()
        if self.answer_delay and self.svc.stop_event.wait(self.answer_delay):
            self.abort = True
            return False
        return True

    def respond(self, status, body=b"", content_type="application/json; charset=utf-8", headers=()):
        if not self.before_answer():
            return
        self.status = status
        self.send_response(status)
        if body is not None:
            self.send_header("Content-Type", content_type)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def answer(self, status, value):
        self.respond(status, json_bytes(value))

    def fail(self, status, detail):
        self.answer(status, {"detail": detail})

    def end_connection(self):
        if self.record is not None:
            self.svc.update_record(self.record, status=self.status,
                                   body_bytes=self.reader.received if self.reader else 0)
        if self.abort or (self.body_clean and (self.reader is None or self.reader.remaining == 0)):
            return
        # The client may still be sending; closing with unread data would reset the
        # connection and could destroy the answer before the client reads it.
        try:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_WR)
            deadline = time.monotonic() + LINGER_SECONDS
            total = 0
            while total < LINGER_MAX_BYTES:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.connection.settimeout(left)
                data = self.connection.recv(READ_CHUNK)
                if not data:
                    break
                total += len(data)
        except OSError:
            pass

    # -- link-service endpoints --

    record = None

    def handle_service(self):
        svc = self.svc
        self.record = {"id": svc.next_id(), "time": now_kst().isoformat(), "listener": self.server.listener,
                       "method": self.command, "target": self.path, "path": self.route_path,
                       "headers": [[k, v] for k, v in self.headers.items()], "body": None,
                       "body_bytes": 0, "status": None, "fault": None}
        svc.add_record(svc.requests, self.record)
        fault = svc.take_fault(self.command, self.route_path, self.server.listener)
        if fault is not None:
            svc.update_record(self.record, fault=fault["fault"])
            self.answer_delay = fault["delay_ms"] / 1000.0
            if self.reader is not None and fault["bytes_per_sec"]:
                self.reader.rate = fault["bytes_per_sec"]
                try:
                    self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, THROTTLED_RCVBUF)
                except OSError:
                    pass
            if fault["fault"] not in ("delay", "throttle"):
                self.apply_fault(fault)
                return
        path, method = self.route_path, self.command
        routes = {"/api/desktop/auth": ("POST", self.handle_auth),
                  "/api/me": ("GET", self.handle_me),
                  "/api/check-code": ("GET", self.handle_check_code),
                  "/api/upload-video": ("POST", lambda: self.handle_upload("video")),
                  "/api/upload-document": ("POST", lambda: self.handle_upload("document"))}
        if path in routes:
            allowed, handler = routes[path]
            if method != allowed:
                self.require_body()
                raise HttpError(405, MSG_METHOD)
            handler()
            return
        self.require_body()
        if path.startswith("/api/") or path.count("/") != 1:
            raise HttpError(404, MSG_NOT_FOUND)
        if method != "GET":
            raise HttpError(405, MSG_METHOD)
        if path == "/":
            self.answer(200, {"service": "ZEMA dev link service"})
            return
        self.handle_download(path[1:])

    def apply_fault(self, fault):
        kind = fault["fault"]
        if kind == "drop_request":
            reader = self.reader
            if reader is not None and self.framing_error is None:
                limit = fault.get("after_bytes", reader.length // 2)
                try:
                    while reader.received < limit and reader.read(min(READ_CHUNK, limit - reader.received)):
                        pass
                except BodyIncomplete:
                    pass
            # A reset rather than an orderly close: the client is cut off mid-send.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.abort = True
            return
        if kind == "drop_response":
            if not self.before_answer():
                return
            body = json_bytes({"detail": fault["message"], "padding": "x" * 1000})
            self.status = fault["status"]
            self.send_response(fault["status"])
            self.send_header("Content-Type", "application/json; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body[:len(body) // 2])
            self.abort = True
            return
        if kind == "redirect":
            location = fault["location"] or self.path
            if fault["cross_origin"]:
                other = "alt" if self.server.listener == "main" else "main"
                if location.startswith("/"):
                    location = self.svc.base_urls[other] + location
            self.respond(fault["status"], b"", headers=[("Location", location)])
            return
        status, content_type, body = fault_answer(fault)
        self.respond(status, body, content_type)

    def authenticated(self):
        keys = self.headers.get_all("X-API-Key") or []
        if not keys or not keys[0]:
            raise HttpError(401, MSG_KEY_MISSING)
        account, entry = self.svc.account_for_key(keys[0]) if len(keys) == 1 else (None, None)
        if account is None:
            raise HttpError(401, MSG_KEY_INVALID)
        return account, entry

    def handle_auth(self):
        body = self.read_json_body(require_json_type=True)
        for field in ("device_name", "password", "username"):
            if not isinstance(body.get(field), str):
                raise HttpError(400, MSG_MISSING_FIELD + field)
        username, device_name = body["username"], body["device_name"]
        account = self.svc.check_password(username, body["password"])
        key = self.svc.issue_key(username, device_name) if account else None
        self.svc.add_record(self.svc.logins, {
            "id": self.svc.next_id(), "time": now_kst().isoformat(), "listener": self.server.listener,
            "username": username, "device_name": device_name, "success": account is not None,
            "api_key_prefix": key[:10] if key else None})
        if account is None:
            raise HttpError(401, MSG_AUTH_FAILED)
        self.answer(200, {"api_key": key, "username": account["username"], "org_name": account["org_name"],
                          "admin_name": account["admin_name"], "role": account["role"]})

    def handle_me(self):
        self.require_body()
        account, entry = self.authenticated()
        self.answer(200, self.svc.account_summary(account["username"], entry))

    def handle_check_code(self):
        self.require_body()
        try:
            query = parse_qs(self.query, keep_blank_values=True, errors="strict")
        except UnicodeDecodeError:
            raise HttpError(400, MSG_CODE_CHARS) from None
        self.answer(200, self.svc.check_code(query.get("code", [""])[0]))

    def handle_download(self, raw_code):
        try:
            code = unquote(raw_code, errors="strict")
        except UnicodeDecodeError:
            raise HttpError(404, MSG_LINK_NOT_FOUND) from None
        link = self.svc.find_link(code)
        if link is None or not os.path.exists(link["stored_path"]):
            raise HttpError(404, MSG_LINK_NOT_FOUND)
        if time.time() > link["expires_epoch"]:
            raise HttpError(410, MSG_LINK_EXPIRED)
        name = link["original_name"]
        fallback = "".join(c if 0x20 <= ord(c) < 0x7F and c not in '"\\' else "_" for c in name)
        content_type = link["content_type"] or "application/octet-stream"
        if not all(0x20 <= ord(c) < 0x7F for c in content_type):
            content_type = "application/octet-stream"
        if not self.before_answer():
            return
        self.status = 200
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(link["file_size"]))
        self.send_header("Content-Disposition",
                         f"attachment; filename=\"{fallback}\"; filename*=UTF-8''{quote(name, safe='')}")
        self.send_header("Connection", "close")
        self.end_headers()
        with open(link["stored_path"], "rb") as f:
            shutil.copyfileobj(f, self.wfile, READ_CHUNK)

    def handle_upload(self, kind):
        svc = self.svc
        upload = {"id": svc.next_id(), "time": now_kst().isoformat(), "listener": self.server.listener,
                  "endpoint": self.route_path, "kind": kind, "username": None,
                  "headers": [[k, v] for k, v in self.headers.items()],
                  "content_type": self.headers.get("Content-Type"),
                  "content_length": self.reader.length if self.reader else None,
                  "boundary": None, "received_bytes": 0, "parts": [], "fields": {},
                  "preamble_b64": None, "epilogue_b64": None, "status": None, "error": None,
                  "short_code": None, "stored_path": None, "response": None}
        svc.add_record(svc.uploads, upload)
        sink_holder = []
        try:
            result = self.receive_upload(kind, upload, sink_holder)
            self.answer(200, result)
            svc.update_record(upload, status=200, response=result)
        except HttpError as err:
            svc.update_record(upload, status=err.status, error=err.detail)
            self.fail(err.status, err.detail)
        finally:
            if self.reader is not None:
                svc.update_record(upload, received_bytes=self.reader.received)
            for sink in sink_holder:
                sink.file.close()
                if os.path.exists(sink.path):
                    os.unlink(sink.path)

    def receive_upload(self, kind, upload, sink_holder):
        svc = self.svc
        reader = self.require_body()
        account, _ = self.authenticated()
        svc.update_record(upload, username=account["username"])
        limit = MAX_VIDEO_BYTES if kind == "video" else MAX_DOCUMENT_BYTES
        too_large = MSG_VIDEO_TOO_LARGE if kind == "video" else MSG_DOCUMENT_TOO_LARGE
        if reader.length > limit + MULTIPART_ALLOWANCE:
            raise HttpError(413, too_large)
        try:
            boundary = parse_boundary(self.headers.get("Content-Type"))
        except MultipartError as err:
            raise HttpError(400, MSG_BAD_MULTIPART + str(err)) from None
        svc.update_record(upload, boundary=boundary.decode("ascii"))

        def open_file(record):
            if sink_holder:
                raise MultipartError("파일 파트가 둘 이상입니다")
            if record["name"] != "file":
                raise MultipartError("알 수 없는 파일 필드입니다: " + record["name"])
            sink = FileSink(os.path.join(svc.incoming_dir, f"{upload['id']}-{secrets.token_hex(4)}.part"))
            sink_holder.append(sink)
            return sink

        try:
            parts = parse_multipart(reader, boundary, lambda part: svc.append_part(upload, part), open_file)
        except MultipartError as err:
            raise HttpError(400, MSG_BAD_MULTIPART + str(err)) from None
        except BodyIncomplete:
            self.body_clean = False
            raise HttpError(400, MSG_BODY_SHORT) from None
        finally:
            self.record_frame(upload, reader)
        self.check_no_surplus()

        fields = {}
        file_record = file_sink = None
        for record, sink in parts:
            if isinstance(sink, FileSink):
                sink.close()
                with svc.lock:
                    record["sha256"] = sink.hash.hexdigest()
                file_record, file_sink = record, sink
                continue
            try:
                value = bytes(sink.data).decode("utf-8")
            except UnicodeDecodeError:
                raise HttpError(400, MSG_BAD_MULTIPART + "텍스트 필드가 UTF-8이 아닙니다") from None
            if record["name"] in fields:
                raise HttpError(400, MSG_BAD_MULTIPART + "필드가 중복되었습니다: " + record["name"])
            fields[record["name"]] = value
            with svc.lock:
                record["value"] = value
        svc.update_record(upload, fields=dict(fields))
        if file_record is None:
            raise HttpError(400, MSG_MISSING_FIELD + "file")
        if "expiry_option" not in fields:
            raise HttpError(400, MSG_MISSING_FIELD + "expiry_option")
        if file_sink.size > limit:
            raise HttpError(413, too_large)

        now = now_kst()
        expires = expiry_moment(fields["expiry_option"], now)
        if expires is None:
            raise HttpError(400, MSG_EXPIRY_INVALID)
        message = MSG_UPLOAD_DONE
        if kind == "video" and file_sink.size > LARGE_MEDIA_BYTES:
            expires = now + datetime.timedelta(days=LARGE_MEDIA_DAYS)
            message = MSG_UPLOAD_DONE_3DAY
        custom_code = fields.get("custom_code")
        if custom_code is not None:
            problem = code_problem(custom_code)
            if problem is not None:
                raise HttpError(400, problem)
        content_type = next((v for k, v in file_record["headers"] if k.lower() == "content-type"), None)
        stored_path = os.path.join(svc.files_dir, f"{upload['id']}-{secrets.token_hex(8)}.bin")
        link = {"original_name": file_record["filename"], "content_type": content_type,
                "file_size": file_sink.size, "sha256": file_record["sha256"], "stored_path": stored_path,
                "endpoint": self.route_path, "kind": kind, "expiry_option": fields["expiry_option"],
                "qr_details": fields.get("qr_details"), "custom_code": custom_code is not None,
                "created_at": now.isoformat(), "expires_at": expires.isoformat(),
                "expires_epoch": expires.timestamp(), "upload_id": upload["id"]}
        os.replace(file_sink.path, stored_path)
        sink_holder.clear()
        try:
            link = svc.create_link(upload["username"], custom_code, link)
        except HttpError:
            os.unlink(stored_path)
            raise
        svc.update_record(upload, short_code=link["code"], stored_path=stored_path)
        return {"short_code": link["code"], "short_url": svc.link_base() + "/" + quote(link["code"], safe="-_"),
                "original_name": link["original_name"], "file_size": link["file_size"],
                "expires_at": link["expires_at"], "message": message}

    def record_frame(self, upload, reader):
        """The bytes around the file content, exactly as received."""
        parts = upload["parts"]
        file_part = next((p for p in parts if p["filename"] is not None), None)
        preamble = epilogue = None
        if file_part is not None:
            start = file_part["content_offset"]
            if start <= len(reader.head):
                preamble = bytes(reader.head[:start])
            end = file_part.get("content_end")
            if end is not None and reader.remaining == 0 and reader.length - end <= len(reader.tail):
                epilogue = bytes(reader.tail[len(reader.tail) - (reader.length - end):])
        elif reader.received <= RAW_HEAD_CAP:
            preamble = bytes(reader.head)
        self.svc.update_record(
            upload,
            preamble_b64=base64.b64encode(preamble).decode() if preamble is not None else None,
            epilogue_b64=base64.b64encode(epilogue).decode() if epilogue is not None else None)

    # -- control API --

    def handle_dev(self):
        svc = self.svc
        path, method = self.route_path, self.command
        query = parse_qs(self.query)
        lists = {"/_dev/uploads": ("uploads", svc.uploads), "/_dev/requests": ("requests", svc.requests),
                 "/_dev/logins": ("logins", svc.logins)}
        if method == "GET":
            self.require_body()
            if path in lists:
                key, records = lists[path]
                since = int(query["since"][0]) if query.get("since", [""])[0].isdigit() else 0
                wanted = query.get("path", [None])[0]
                with svc.lock:
                    selected = [r for r in records if r["id"] > since
                                and (wanted is None or r.get("path", r.get("endpoint")) == wanted)]
                self.respond(200, svc.snapshot({key: selected}))
                return
            if path == "/_dev/info":
                self.answer(200, {"base_url": svc.base_urls["main"], "alt_base_url": svc.base_urls["alt"],
                                  "link_base_url": svc.link_base(), "data_dir": svc.data_dir,
                                  "files_dir": svc.files_dir, "state_file": svc.state_file,
                                  "pid": os.getpid(), "io_timeout": svc.io_timeout})
                return
            if path == "/_dev/links":
                with svc.lock:
                    links = list(svc.links.values())
                self.respond(200, svc.snapshot({"links": links}))
                return
            if path == "/_dev/faults":
                with svc.lock:
                    faults = list(svc.faults)
                self.respond(200, svc.snapshot({"faults": faults}))
                return
            if path == "/_dev/accounts":
                self.answer(200, {"accounts": svc.accounts_view()})
                return
            raise HttpError(404, MSG_NOT_FOUND)
        if method != "POST":
            self.require_body()
            raise HttpError(405, MSG_METHOD)
        body = self.read_json_body(require_json_type=False, check_surplus=False)
        if path == "/_dev/fail":
            self.answer(200, {"success": True, "id": svc.add_fault(validate_fault(body))})
        elif path == "/_dev/clear-faults":
            with svc.lock:
                svc.faults.clear()
            self.answer(200, {"success": True})
        elif path == "/_dev/reset":
            svc.reset(accounts=bool(body.get("accounts", False)))
            self.answer(200, {"success": True})
        elif path == "/_dev/revoke":
            username, api_key = body.get("username"), body.get("api_key")
            if not isinstance(username, str) and not isinstance(api_key, str):
                raise HttpError(400, MSG_MISSING_FIELD + "username 또는 api_key")
            self.answer(200, {"success": True, "revoked": svc.revoke(
                username if isinstance(username, str) else None, api_key if isinstance(api_key, str) else None)})
        elif path == "/_dev/take-code":
            if not isinstance(body.get("code"), str) or not body["code"]:
                raise HttpError(400, MSG_MISSING_FIELD + "code")
            svc.take_code(body["code"])
            self.answer(200, {"success": True})
        elif path == "/_dev/accounts":
            svc.put_account(**account_spec(body))
            self.answer(200, {"success": True})
        else:
            raise HttpError(404, MSG_NOT_FOUND)


def account_spec(body):
    spec = {}
    for field in ("username", "password"):
        if not isinstance(body.get(field), str) or not body[field]:
            raise HttpError(400, MSG_MISSING_FIELD + field)
        spec[field] = body[field]
    for field in ("org_name", "admin_name", "role"):
        if field in body:
            if not isinstance(body[field], str):
                raise HttpError(400, f"'{field}'는 문자열이어야 합니다")
            spec[field] = body[field]
    if "quota_bytes" in body:
        spec["quota_bytes"] = _int_field(body, "quota_bytes", 0, 0, 1 << 60)
    return spec


# ---------------------------------------------------------------------------
# Entry


def parse_args(argv):
    parser = argparse.ArgumentParser(description="Development link service for tests and the demo.")
    parser.add_argument("--port", type=int, default=0, help="main port (0: chosen by the system)")
    parser.add_argument("--alt-port", type=int, default=0,
                        help="second listener, another origin for cross-origin redirects (0: system)")
    parser.add_argument("--data-dir", help="where uploads are stored (default: a temporary directory "
                                           "removed at exit)")
    parser.add_argument("--state-file", help="keep accounts, keys and links here across runs "
                                             "(needs --data-dir)")
    parser.add_argument("--demo-user", help="create this account at start")
    parser.add_argument("--demo-password", help="password of --demo-user")
    parser.add_argument("--demo-org", default="ZEMA 데모", help="org_name of --demo-user")
    parser.add_argument("--demo-admin", default="데모 관리자", help="admin_name of --demo-user")
    parser.add_argument("--demo-role", default="user", help="role of --demo-user")
    parser.add_argument("--public-base-url", help="base of short links (default: the main listener)")
    parser.add_argument("--io-timeout", type=float, default=DEFAULT_IO_TIMEOUT,
                        help="seconds a connection may stay silent (default 30)")
    parser.add_argument("--verbose", action="store_true", help="log requests to stderr")
    args = parser.parse_args(argv)
    if (args.demo_user is None) != (args.demo_password is None):
        parser.error("--demo-user and --demo-password go together")
    if args.state_file and not args.data_dir:
        parser.error("--state-file needs --data-dir")
    if not 0 < args.io_timeout <= 3600:
        parser.error("--io-timeout must be between 0 and 3600 seconds")
    return args


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    owns_data_dir = args.data_dir is None
    data_dir = tempfile.mkdtemp(prefix="zema-devservice-") if owns_data_dir else os.path.abspath(args.data_dir)
    accounts = []
    if args.demo_user is not None:
        accounts.append({"username": args.demo_user, "password": args.demo_password, "org_name": args.demo_org,
                         "admin_name": args.demo_admin, "role": args.demo_role})
    servers = []
    try:
        service = Service(data_dir, owns_data_dir, args.state_file, accounts, args.io_timeout, args.verbose,
                          args.public_base_url.rstrip("/") if args.public_base_url else None)
        for listener, port in (("main", args.port), ("alt", args.alt_port)):
            server = DevHTTPServer((HOST, port), service, listener)
            servers.append(server)
            service.base_urls[listener] = f"http://{HOST}:{server.server_address[1]}"
    except (OSError, ValueError) as err:
        print(f"DEVSERVICE_ERROR {err}", file=sys.stderr, flush=True)
        for server in servers:
            server.server_close()
        if owns_data_dir:
            shutil.rmtree(data_dir, ignore_errors=True)
        return 1

    def request_stop(signum, frame):
        service.stop_event.set()

    signal.signal(signal.SIGTERM, request_stop)
    signal.signal(signal.SIGINT, request_stop)
    threads = [threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
               for s in servers]
    for thread in threads:
        thread.start()
    print(f"DEVSERVICE_READY {service.base_urls['main']}", flush=True)
    while not service.stop_event.is_set():
        time.sleep(0.1)
    for server in servers:
        server.shutdown()
        server.server_close()
    if owns_data_dir:
        shutil.rmtree(data_dir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
