"""Fault rules of the dev link service: checking a rule posted to /_dev/fail and
building the answer of the faults that replace the normal answer."""
from link_state import MIB, HttpError, json_bytes

MAX_FAULT_COUNT = 1000000
MAX_DELAY_MS = 120000
MAX_HUGE_BYTES = 64 * MIB
HUGE_DEFAULT_BYTES = 10 * MIB + 1
DEFAULT_FAULT_MESSAGE = "테스트용 서버 오류입니다."
HTML_502 = ("<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
            "<center><h1>502 Bad Gateway</h1></center>\r\n</body>\r\n</html>\r\n")

ANSWER_FAULTS = ("detail", "detail_message", "message", "text", "html", "huge", "invalid_utf8",
                 "not_json", "empty", "json", "raw")
FAULT_KINDS = ANSWER_FAULTS + ("delay", "throttle", "redirect", "drop_request", "drop_response")
REDIRECT_STATUSES = (301, 302, 303, 307, 308)
# Names of the loopback address; "localhost" makes a redirect change the host name too.
CROSS_ORIGIN_HOSTS = ("127.0.0.1", "localhost")


def int_field(spec, key, default, low, high):
    value = spec.get(key, default)
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise HttpError(400, f"'{key}' 값은 {low}~{high} 사이의 정수여야 합니다")
    return value


def validate_fault(spec):
    if not isinstance(spec, dict):
        raise HttpError(400, "fault 규칙은 JSON 객체여야 합니다")
    kind = spec.get("fault")
    if kind not in FAULT_KINDS:
        raise HttpError(400, "알 수 없는 fault입니다: " + repr(kind))
    fault = {"fault": kind}
    path = spec.get("path", "*")
    if not isinstance(path, str) or not (path == "*" or path.startswith("/")) or path.startswith("/_dev/"):
        raise HttpError(400, "'path'는 '*' 또는 '/'로 시작하는 경로여야 합니다 (/_dev/ 제외)")
    fault["path"] = path
    fault["count"] = int_field(spec, "count", 1, 1, MAX_FAULT_COUNT)
    if spec.get("method") is not None:
        if not isinstance(spec["method"], str):
            raise HttpError(400, "'method'는 문자열이어야 합니다")
        fault["method"] = spec["method"].upper()
    if spec.get("listener") is not None:
        if spec["listener"] not in ("main", "alt"):
            raise HttpError(400, "'listener'는 'main' 또는 'alt'여야 합니다")
        fault["listener"] = spec["listener"]
    fault["delay_ms"] = int_field(spec, "delay_ms", 2000 if kind == "delay" else 0, 0, MAX_DELAY_MS)
    fault["bytes_per_sec"] = int_field(spec, "bytes_per_sec", 65536 if kind == "throttle" else 0,
                                        0 if kind != "throttle" else 1, 1 << 40)
    message = spec.get("message", DEFAULT_FAULT_MESSAGE)
    if not isinstance(message, str):
        raise HttpError(400, "'message'는 문자열이어야 합니다")
    fault["message"] = message
    default_status = {"text": 500, "html": 502, "huge": 502, "invalid_utf8": 500, "not_json": 200,
                      "empty": 200, "json": 200, "raw": 200, "redirect": 302, "drop_response": 200}
    fault["status"] = int_field(spec, "status", default_status.get(kind, 400), 100, 599)
    if kind == "redirect":
        if fault["status"] not in REDIRECT_STATUSES:
            raise HttpError(400, "redirect의 'status'는 301, 302, 303, 307, 308 중 하나여야 합니다")
        location = spec.get("location")
        if location is not None and (not isinstance(location, str) or not location
                                     or "\r" in location or "\n" in location):
            raise HttpError(400, "'location'이 올바르지 않습니다")
        fault["location"] = location
        fault["cross_origin"] = bool(spec.get("cross_origin", False))
        fault["cross_origin_host"] = spec.get("cross_origin_host", "127.0.0.1")
        if fault["cross_origin_host"] not in CROSS_ORIGIN_HOSTS:
            raise HttpError(400, "'cross_origin_host'는 '127.0.0.1' 또는 'localhost'여야 합니다")
    if kind == "huge":
        fault["size"] = int_field(spec, "size", HUGE_DEFAULT_BYTES, 64, MAX_HUGE_BYTES)
    if kind == "invalid_utf8":
        if spec.get("shape", "text") not in ("text", "detail"):
            raise HttpError(400, "'shape'는 'text' 또는 'detail'이어야 합니다")
        fault["shape"] = spec.get("shape", "text")
    if kind == "drop_request" and spec.get("after_bytes") is not None:
        fault["after_bytes"] = int_field(spec, "after_bytes", 0, 0, 1 << 40)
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
