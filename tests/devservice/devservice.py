#!/usr/bin/python3
"""Development link service: our own server side of the link-service protocol.

Black-box tests and the demo point the engine at it. Besides the five protocol
endpoints it records everything it receives and offers a control API under
"/_dev/" for inspection and fault injection. Standard library only; see README.md.
"""

import argparse
import base64
import datetime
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
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, quote, unquote

from fault_rules import fault_answer, int_field, validate_fault
from link_state import (LARGE_MEDIA_BYTES, LARGE_MEDIA_DAYS, MAX_DOCUMENT_BYTES, MAX_VIDEO_BYTES, MIB, MSG_CODE_CHARS,
                        MSG_KEY_INVALID, HttpError, Service, code_problem, expiry_moment, json_bytes, now_kst)
from multipart_reader import (READ_CHUNK, RAW_HEAD_CAP, BodyIncomplete, BodyReader, FileSink, MultipartError,
                              parse_boundary, parse_multipart)

HOST = "127.0.0.1"

# Bounds of the server, so that a misbehaving client cannot exhaust it.
MAX_CONNECTIONS = 64
MAX_SMALL_BODY = 64 * 1024
MULTIPART_ALLOWANCE = 1 * MIB
EXTRA_BYTES_WAIT_SECONDS = 0.05
LINGER_SECONDS = 2.0
LINGER_MAX_BYTES = 16 * MIB
THROTTLED_RCVBUF = 16 * 1024
DEFAULT_IO_TIMEOUT = 30.0

MSG_AUTH_FAILED = "아이디 또는 비밀번호가 올바르지 않습니다."
MSG_KEY_MISSING = "API 키가 필요합니다."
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
MSG_EXPIRY_INVALID = "유효기간 값이 올바르지 않습니다."
MSG_UPLOAD_DONE = "공유 링크가 생성되었습니다."
MSG_UPLOAD_DONE_3DAY = "공유 링크가 생성되었습니다. 500MB 초과 대용량 미디어는 3일 후 자동 삭제됩니다."
MSG_NOT_FOUND = "요청한 주소를 찾을 수 없습니다."
MSG_LINK_NOT_FOUND = "존재하지 않는 링크입니다."
MSG_LINK_EXPIRED = "만료된 링크입니다."
MSG_METHOD = "허용되지 않는 메서드입니다."
MSG_BUSY = "서버가 바쁩니다. 잠시 후 다시 시도해 주세요."


class DevHTTPServer(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True

    def __init__(self, address, service, listener):
        self.service = service
        self.listener = listener
        self.slots = threading.BoundedSemaphore(MAX_CONNECTIONS)
        self.to_reset = set()
        self.to_reset_lock = threading.Lock()
        super().__init__(address, Handler)

    def shutdown_request(self, request):
        with self.to_reset_lock:
            reset = request in self.to_reset
            self.to_reset.discard(request)
        if reset:
            # No orderly FIN first: the peer is to see its connection reset.
            self.close_request(request)
        else:
            super().shutdown_request(request)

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
        # The target is split by hand: a URL parser would read "//api/me" as a host
        # name, and a doubled slash is exactly what tests look for.
        self.route_path, _, self.query = self.path.partition("?")
        try:
            self.reader = self.open_body()
        except HttpError as err:
            self.framing_error = err
            self.body_clean = False
        try:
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

    def mark_answer(self, status):
        """Completes the records before the first answer byte leaves, so that a test
        asking right after its answer finds them complete."""
        self.status = status
        received = self.reader.received if self.reader else 0
        if self.record is not None:
            self.svc.update_record(self.record, status=status, body_bytes=received)
        if self.upload is not None:
            self.svc.update_record(self.upload, received_bytes=received)

    def respond(self, status, body=b"", content_type="application/json; charset=utf-8", headers=()):
        if not self.before_answer():
            return
        self.mark_answer(status)
        self.send_response(status)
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
        if self.status is None and self.record is not None:
            self.svc.update_record(self.record, body_bytes=self.reader.received if self.reader else 0)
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
    upload = None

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
        if svc.base_path:
            if not path.startswith(svc.base_path + "/"):
                self.require_body()
                raise HttpError(404, MSG_NOT_FOUND)
            path = path[len(svc.base_path):]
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
            with self.server.to_reset_lock:
                self.server.to_reset.add(self.connection)
            self.abort = True
            return
        if kind == "drop_response":
            if not self.before_answer():
                return
            body = json_bytes({"detail": fault["message"], "padding": "x" * 1000})
            self.mark_answer(fault["status"])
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
            if fault["cross_origin"] and location.startswith("/"):
                other = "alt" if self.server.listener == "main" else "main"
                port = self.svc.base_urls[other].rsplit(":", 1)[1]
                location = f"http://{fault['cross_origin_host']}:{port}{location}"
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
        self.mark_answer(200)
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
        self.upload = upload
        sink_holder = []
        try:
            result = self.receive_upload(kind, upload, sink_holder)
            status, answer, error = 200, result, None
        except HttpError as err:
            status, answer, error = err.status, {"detail": err.detail}, err.detail
        finally:
            for sink in sink_holder:
                sink.file.close()
                if os.path.exists(sink.path):
                    os.unlink(sink.path)
        svc.update_record(upload, status=status, error=error, response=answer if status == 200 else None)
        self.answer(status, answer)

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
                                  "api_base_url": svc.base_urls["main"] + svc.base_path,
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
        spec["quota_bytes"] = int_field(body, "quota_bytes", 0, 0, 1 << 60)
    return spec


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
    parser.add_argument("--base-path", default="",
                        help="serve the link-service endpoints and links under this path, e.g. /share")
    parser.add_argument("--public-base-url", help="base of short links (default: the main listener "
                                                  "and --base-path)")
    parser.add_argument("--io-timeout", type=float, default=DEFAULT_IO_TIMEOUT,
                        help="seconds a connection may stay silent (default 30)")
    parser.add_argument("--verbose", action="store_true", help="log requests to stderr")
    args = parser.parse_args(argv)
    if (args.demo_user is None) != (args.demo_password is None):
        parser.error("--demo-user and --demo-password go together")
    if args.state_file and not args.data_dir:
        parser.error("--state-file needs --data-dir")
    if args.base_path and not re.fullmatch(r"(/[A-Za-z0-9._~-]+)+", args.base_path) \
            or args.base_path.startswith("/_dev"):
        parser.error("--base-path must look like /name or /name/name (not /_dev)")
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
                          args.public_base_url.rstrip("/") if args.public_base_url else None, args.base_path)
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
