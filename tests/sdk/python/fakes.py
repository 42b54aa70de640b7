"""Test fakes for the Python handler library: a recording HTTP server standing in for a
sidecar's control API (or for a proxy), a /handle caller, and a capture of the library's log."""

from __future__ import annotations

import http.client
import http.server
import json
import logging
import socket
import threading
import time
from typing import Callable

CONTROL_TOKEN = "control-token-0123456789abcdef"
OTHER_TOKEN = "other-token-0123456789abcdefgh"


def proof(path: str = "/") -> dict:
    return {"v": 1, "task_id": "t1", "op": "x.post.api.v1", "provider": "p.near", "host": "api.qv.test",
            "method": "GET", "path": path, "headers_before": [["Accept", "application/json"]],
            "secret_len": 40, "headers_after": [], "tls_version": "TLSv1_3",
            "cipher": "TLS_AES_128_GCM_SHA256", "tls_profile": "p", "alpn": "http/1.1",
            "cert_sha256": "00" * 32, "time": 1, "status": 200, "response_sha256": "11" * 32,
            "body_sha256": "22" * 32, "epoch": 1, "pubkey": "33" * 32, "sig": "44" * 64}


FETCH_OK = (200, {"status": 200, "headers": [["Content-Type", "application/json"]],
                  "body_b64": "eyJhIjoxfQ==", "raw_b64": "SFRUUC8xLjEgMjAwIE9LDQoNCnsiYSI6MX0=",
                  "proof": proof()}, {})


class Recorder:
    """An HTTP server on a free loopback port that records each request (method, path, headers,
    body) and answers with `reply()`: (status, JSON value, extra headers), or None to stall."""

    def __init__(self, reply: Callable[[], tuple[int, object, dict] | None] = lambda: FETCH_OK):
        self.requests: list[tuple[str, str, dict[str, str], bytes]] = []
        self.reply = reply
        self.release = threading.Event()
        recorder = self

        class Handle(http.server.BaseHTTPRequestHandler):
            def do_ANY(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length) if length else b""
                recorder.requests.append((self.command, self.path, dict(self.headers), body))
                answer = recorder.reply()
                if answer is None:
                    recorder.release.wait(10)
                    return
                status, value, extra = answer
                data = json.dumps(value).encode()
                self.send_response(status)
                for k, v in extra.items():
                    self.send_header(k, v)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = do_CONNECT = do_ANY

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handle)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


def handle_body(session_id: str = "ab" * 16, op: str = "x.post.api.v1", params=None) -> bytes:
    task = {"task_id": "t1", "op": op, "params": params if params is not None else {"post_id": "20"},
            "provider": "p.near"}
    return json.dumps({"session_id": session_id, "task": task}).encode()


def call_handle(address, control_url: str | None, token: str | None, body: bytes | None = None,
                timeout: float = 10.0) -> tuple[int, dict]:
    conn = http.client.HTTPConnection(address[0], address[1], timeout=timeout)
    headers = {"Content-Type": "application/json"}
    if control_url is not None:
        headers["X-QV-Control-URL"] = control_url
    if token is not None:
        headers["X-QV-Control-Token"] = token
    try:
        conn.request("POST", "/handle", body=body if body is not None else handle_body(), headers=headers)
        r = conn.getresponse()
        return r.status, json.loads(r.read())
    finally:
        conn.close()


def closed_within(sock: socket.socket, seconds: float) -> bool:
    """True when the peer closes `sock` (or resets it) within `seconds`; reads what it sends."""
    deadline = time.monotonic() + seconds
    while (left := deadline - time.monotonic()) > 0:
        sock.settimeout(left)
        try:
            if not sock.recv(4096):
                return True
        except TimeoutError:
            return False
        except ConnectionResetError:
            return True
    return False


def wait_until(condition: Callable[[], bool], seconds: float = 5.0, step: float = 0.02) -> bool:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    return condition()


class LogCapture(logging.Handler):
    """Collects the formatted lines of the library's logger while installed."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.lines: list[str] = []
        self.logger = logging.getLogger("qv_handler")

    def emit(self, record):
        self.lines.append(self.format(record))

    def __enter__(self):
        self.logger.addHandler(self)
        self.logger.setLevel(logging.DEBUG)
        return self

    def __exit__(self, *exc):
        self.logger.removeHandler(self)

    def text(self) -> str:
        return "\n".join(self.lines)
