"""A minimal HTTP/1.1 request reader and reply writer for the /handle listener.

Every receive and send waits at most the connection's I/O timeout, and the whole request must
arrive before its deadline: a client that stays silent or trickles bytes is cut off.
"""

from __future__ import annotations

import dataclasses
import socket
import time

MAX_HEAD = 65536
MAX_BODY = 1 << 20

_REASONS = {200: "OK", 400: "Bad Request", 403: "Forbidden", 404: "Not Found",
            411: "Length Required", 413: "Payload Too Large"}


@dataclasses.dataclass
class Request:
    method: str
    target: str
    headers: dict[str, str]  # names lower-cased; the first occurrence counts
    body: bytes


class BadRequest(Exception):
    def __init__(self, status: int, message: str):
        super().__init__(message)
        self.status = status


def _recv(conn: socket.socket, deadline: float, io_timeout: float) -> bytes:
    remaining = deadline - time.monotonic()
    if remaining <= 0:
        raise TimeoutError("the request took too long")
    conn.settimeout(min(io_timeout, remaining))
    chunk = conn.recv(65536)
    if not chunk:
        raise ConnectionError("the client closed the connection")
    return chunk


def read_request(conn: socket.socket, io_timeout: float) -> Request:
    """Reads one request; raises OSError (timeouts included) or BadRequest."""
    deadline = time.monotonic() + io_timeout
    buf = b""
    while (end := buf.find(b"\r\n\r\n")) < 0:
        if len(buf) > MAX_HEAD:
            raise BadRequest(400, "request head too large")
        buf += _recv(conn, deadline, io_timeout)
    lines = buf[:end].decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3:
        raise BadRequest(400, "bad request line")
    headers: dict[str, str] = {}
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if sep:
            headers.setdefault(name.strip().lower(), value.strip())
    if "transfer-encoding" in headers:
        raise BadRequest(411, "send a Content-Length")
    try:
        length = int(headers.get("content-length", "0"))
    except ValueError:
        raise BadRequest(400, "bad Content-Length") from None
    if length < 0 or length > MAX_BODY:
        raise BadRequest(413, "request too large")
    body = buf[end + 4:]
    while len(body) < length:
        body += _recv(conn, deadline, io_timeout)
    return Request(parts[0], parts[1], headers, body[:length])


def write_reply(conn: socket.socket, status: int, body: bytes, io_timeout: float) -> None:
    head = (f"HTTP/1.1 {status} {_REASONS.get(status, 'Error')}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
            "Connection: close\r\n\r\n").encode()
    conn.settimeout(io_timeout)
    conn.sendall(head + body)
