"""Reading request bodies of the dev link service: an exact-length, optionally
throttled socket reader and a strict multipart/form-data parser that streams the
file part to disk."""
import hashlib
import re
import socket
import time

READ_CHUNK = 64 * 1024
MAX_TEXT_PART = 64 * 1024
MAX_PART_HEADER = 8 * 1024
MAX_PARTS = 16
RAW_HEAD_CAP = 256 * 1024
RAW_TAIL_CAP = 64 * 1024
THROTTLE_SLICES_PER_SECOND = 20

TOKEN_RE = re.compile(r"[A-Za-z0-9!#$%&'*+.^_`|~-]+")
BOUNDARY_CHARS = frozenset("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'()+_,-./:=? ")


class MultipartError(Exception):
    """The body breaks the multipart framing; the text says where."""


class BodyIncomplete(Exception):
    """Fewer body bytes arrived than Content-Length announced."""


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
