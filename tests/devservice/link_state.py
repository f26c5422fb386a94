"""State of the dev link service: accounts and API keys, short codes and links,
the records of what arrived and the pending fault rules, all behind one lock."""
import datetime
import hashlib
import hmac
import json
import os
import re
import secrets
import threading
from collections import deque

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

# Bounds of the records kept for inspection.
MAX_UPLOAD_RECORDS = 500
MAX_REQUEST_RECORDS = 2000
MAX_LOGIN_RECORDS = 500
MAX_FAULTS = 100

MSG_KEY_INVALID = "유효하지 않거나 만료된 API 키입니다."
MSG_QUOTA = "저장 공간이 부족합니다."
MSG_CODE_EMPTY = "단축 단어를 입력해 주세요."
MSG_CODE_OK = "사용 가능한 단축 단어입니다."
MSG_CODE_TAKEN = "이미 사용 중인 단축 단어입니다."
MSG_CODE_RESERVED = "사용할 수 없는 단축 단어입니다."
MSG_CODE_TOO_LONG = "단축 단어는 40자 이하로 입력해 주세요."
MSG_CODE_CHARS = "단축 단어에는 한글, 영문, 숫자, '-', '_'만 사용할 수 있습니다."

CODE_RE = re.compile(r"[0-9A-Za-z_\-\uAC00-\uD7A3]+")


class HttpError(Exception):
    def __init__(self, status, detail):
        super().__init__(detail)
        self.status = status
        self.detail = detail


def now_kst():
    return datetime.datetime.now(KST).replace(microsecond=0)


def json_bytes(value):
    return json.dumps(value, ensure_ascii=False).encode("utf-8")


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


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


class Service:
    """Accounts, keys, links, records and faults, behind one lock."""

    def __init__(self, data_dir, owns_data_dir, state_file, initial_accounts, io_timeout, verbose,
                 public_base_url, base_path):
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
        self.base_path = base_path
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
        return self.public_base_url or self.base_urls["main"] + self.base_path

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
