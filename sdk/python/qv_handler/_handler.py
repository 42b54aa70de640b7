"""The handler service: settings, the /handle listener, and the run of one op function.

The sidecars it serves (control URL and token each) are configured, never taken from a request:
a /handle call naming another URL, or carrying another token, gets 403 before anything is sent.
Connections are served one thread each, at most `max_connections` at once; one more is closed
at once without a reply.
"""

from __future__ import annotations

import dataclasses
import hmac
import ipaddress
import json
import logging
import os
import socket
import threading
from typing import Any, Callable
from urllib.parse import urlsplit

from . import _fetch, _http
from ._secret import ConfigError, Secret, contains_secret, redact

log = logging.getLogger("qv_handler")


def _escape_controls(text: str) -> str:
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)


class _RedactingFilter(logging.Filter):
    """Every line of the library's logger, with secret values replaced and control characters
    (which a task's texts may carry) escaped."""

    def filter(self, record: logging.LogRecord) -> bool:
        record.msg = _escape_controls(redact(record.getMessage()))
        record.args = None
        return True


log.addFilter(_RedactingFilter())


@dataclasses.dataclass(frozen=True)
class Task:
    """One session's task, as the sidecar sends it to /handle."""

    session_id: str
    task_id: str
    op: str
    params: Any
    provider: str


@dataclasses.dataclass(frozen=True)
class Sidecar:
    """One sidecar instance: its control API (its --control-listen) and its control token."""

    control_url: str
    control_token: Secret


Fetch = Callable[..., _fetch.Response]
OpFunction = Callable[[Task, Fetch], Any]


def _check_control_url(url: str) -> str:
    url = url.strip().rstrip("/")
    parts = urlsplit(url)
    try:
        loopback = ipaddress.ip_address(parts.hostname or "").is_loopback
    except ValueError:
        loopback = False
    if parts.scheme != "http" or not loopback or parts.port is None or parts.path or parts.query:
        raise ConfigError(f"control URL {url!r} is not http://LOOPBACK-ADDRESS:PORT")
    return url


def _split(text: str) -> list[str]:
    return [item.strip() for item in text.split(",") if item.strip()]


def _parse_listen(text: str) -> tuple[str, int]:
    host, sep, port = text.rpartition(":")
    host = host.strip("[]")
    try:
        if not sep or not ipaddress.ip_address(host).is_loopback:
            raise ValueError
        return host, int(port)
    except ValueError:
        raise ConfigError(f"listen address {text!r} is not LOOPBACK-ADDRESS:PORT") from None


class Handler:
    """A provider's local handler: register op functions with `op`, then `serve`."""

    def __init__(self, sidecars: list[Sidecar], listen: str = "127.0.0.1:9000",
                 io_timeout: float = 10.0, max_connections: int = 64,
                 fetch_timeout: float = _fetch.DEFAULT_FETCH_TIMEOUT):
        if not sidecars:
            raise ConfigError("a handler serves at least one sidecar (control URL and token)")
        checked = []
        for s in sidecars:
            if not isinstance(s.control_token, Secret) or len(s.control_token.reveal()) < 16:
                raise ConfigError("a control token is a Secret of at least 16 characters")
            checked.append(Sidecar(_check_control_url(s.control_url), s.control_token))
        if io_timeout <= 0 or fetch_timeout <= 0 or max_connections < 1:
            raise ConfigError("timeouts and max_connections must be positive")
        self.sidecars = checked
        self._listen = _parse_listen(listen)
        self.io_timeout = io_timeout
        self.fetch_timeout = fetch_timeout
        self.max_connections = max_connections
        self._ops: dict[str, OpFunction] = {}
        self._slots = threading.BoundedSemaphore(max_connections)
        self._listener: socket.socket | None = None
        self._stop = threading.Event()

    @classmethod
    def from_env(cls, environ: dict[str, str] | None = None) -> "Handler":
        """Settings from QV_HANDLER_LISTEN, QV_HANDLER_CONTROL_URL (comma-separated),
        QV_HANDLER_CONTROL_TOKEN or QV_HANDLER_CONTROL_TOKEN_FILE (one token, or one per URL),
        QV_HANDLER_IO_TIMEOUT_MS and QV_HANDLER_MAX_CONNECTIONS."""
        env = os.environ if environ is None else environ
        urls = _split(env.get("QV_HANDLER_CONTROL_URL", "http://127.0.0.1:8788"))
        tokens = [Secret(t) for t in _split(Secret.from_env("QV_HANDLER_CONTROL_TOKEN", env).reveal())]
        if len(tokens) not in (1, len(urls)):
            raise ConfigError("QV_HANDLER_CONTROL_TOKEN holds one token, or one per control URL")
        sidecars = [Sidecar(u, tokens[0 if len(tokens) == 1 else i]) for i, u in enumerate(urls)]

        def number(name: str, default: int) -> int:
            try:
                value = int(env.get(name, default))
            except ValueError:
                value = 0
            if value <= 0:
                raise ConfigError(f"{name} is a positive number")
            return value

        return cls(sidecars, env.get("QV_HANDLER_LISTEN", "127.0.0.1:9000"),
                   number("QV_HANDLER_IO_TIMEOUT_MS", 10000) / 1000.0,
                   number("QV_HANDLER_MAX_CONNECTIONS", 64))

    @staticmethod
    def secret(name: str, environ: dict[str, str] | None = None) -> Secret:
        """A credential from the variable `name` or the file named by `name`_FILE."""
        return Secret.from_env(name, environ)

    def op(self, name: str) -> Callable[[OpFunction], OpFunction]:
        """Decorator: `fn(task, fetch)` runs the op's sessions; its return value is the output."""
        def register(fn: OpFunction) -> OpFunction:
            self._ops[name] = fn
            return fn
        return register

    # ---- serving ----

    def start(self) -> tuple[str, int]:
        """Binds the listener and serves on a background thread; returns the bound address."""
        family = socket.AF_INET6 if ":" in self._listen[0] else socket.AF_INET
        listener = socket.socket(family, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(self._listen)
        listener.listen(64)
        listener.settimeout(0.2)  # so that stop() is seen
        self._listener = listener
        address = listener.getsockname()[:2]
        shown = f"[{address[0]}]" if family == socket.AF_INET6 else address[0]
        log.info("qv-handler: listening on %s:%d, control API at %s", shown, address[1],
                 ", ".join(s.control_url for s in self.sidecars))
        threading.Thread(target=self._accept_loop, name="qv-handler-accept", daemon=True).start()
        return address

    def serve(self) -> None:
        """Serves until the process ends (or `stop` is called). Logs to standard error unless
        logging is configured already."""
        if not logging.getLogger().handlers and not log.handlers:
            logging.basicConfig(level=logging.INFO, format="%(message)s")
        self.start()
        try:
            self._stop.wait()
        except KeyboardInterrupt:
            pass
        finally:
            self.stop()

    def stop(self) -> None:
        self._stop.set()

    def _accept_loop(self) -> None:
        assert self._listener is not None
        with self._listener:
            while not self._stop.is_set():
                try:
                    conn, _ = self._listener.accept()
                except TimeoutError:
                    continue
                except OSError as e:  # e.g. out of descriptors: pause, do not spin
                    log.warning("qv-handler: accept failed: %s", e)
                    self._stop.wait(0.1)
                    continue
                # Any local process can open connections: beyond the bound, close at once.
                if not self._slots.acquire(blocking=False):
                    conn.close()
                    continue
                try:
                    threading.Thread(target=self._serve_connection, args=(conn,),
                                     name="qv-handler-conn", daemon=True).start()
                except RuntimeError:
                    conn.close()
                    self._slots.release()

    def _serve_connection(self, conn: socket.socket) -> None:
        try:
            with conn:
                try:
                    req = _http.read_request(conn, self.io_timeout)
                except _http.BadRequest as e:
                    _http.write_reply(conn, e.status, _error_body(str(e)), self.io_timeout)
                    return
                if req.method != "POST" or req.target != "/handle":
                    _http.write_reply(conn, 404, _error_body("only POST /handle is served"), self.io_timeout)
                    return
                status, body = self._handle(req)
                _http.write_reply(conn, status, body, self.io_timeout)
        except OSError:
            pass  # the client left or stalled; its connection is closed
        except Exception as e:  # a fault of this library: log once, keep serving
            log.error("qv-handler: connection failed: %s", e)
        finally:
            self._slots.release()

    def _sidecar_for(self, req: _http.Request) -> tuple[Sidecar | None, str]:
        named = req.headers.get("x-qv-control-url")
        token = req.headers.get("x-qv-control-token")
        if named is None or token is None:
            return None, "missing X-QV-Control-URL or X-QV-Control-Token"
        # Any local process can call /handle: were the fetch sent to the URL the caller names,
        # the caller would receive the credential. Only a configured sidecar gets it, and only
        # with its own token (while a sidecar restarts, another process may bind its port).
        named = named.rstrip("/")
        sidecar = next((s for s in self.sidecars if s.control_url == named), None)
        if sidecar is None:
            return None, "X-QV-Control-URL is not this handler's control URL"
        if not hmac.compare_digest(token.encode(), sidecar.control_token.reveal().encode()):
            return None, "X-QV-Control-Token is not the control token of that sidecar"
        return sidecar, ""

    def _handle(self, req: _http.Request) -> tuple[int, bytes]:
        sidecar, refusal = self._sidecar_for(req)
        if sidecar is None:
            log.warning("qv-handler: /handle refused: %s", refusal)
            return (400 if refusal.startswith("missing") else 403), _error_body(refusal)
        try:
            doc = json.loads(req.body)
            t = doc["task"]
            task = Task(str(doc["session_id"]), str(t["task_id"]), str(t["op"]), t.get("params"),
                        str(t["provider"]))
        except (ValueError, KeyError, TypeError):
            return 400, _error_body("body is not {session_id, task}")
        fn = self._ops.get(task.op)
        if fn is None:
            return 200, _error_body(f"op {task.op} is not served by this handler")
        fetched = threading.Lock()

        def fetch(headers=(), secret=(), headers_after=()) -> _fetch.Response:
            if not fetched.acquire(blocking=False):
                raise _fetch.FetchError("already_called", "fetch was already called for this session")
            return _fetch.fetch(sidecar.control_url, sidecar.control_token, task.session_id,
                                headers, secret, headers_after, self.fetch_timeout)

        try:
            output = fn(task, fetch)
            body = json.dumps({"json": output}, separators=(",", ":")).encode()
            if contains_secret(body.decode()):
                raise ValueError("the output holds a secret value")
        except Exception as e:
            text = redact(str(e) or type(e).__name__)
            log.warning("qv-handler: session %s (op %s, task %s) failed: %s", task.session_id,
                        task.op, task.task_id, text)
            return 200, _error_body(text)
        log.info("qv-handler: session %s (op %s, task %s) answered", task.session_id, task.op,
                 task.task_id)
        return 200, body


def _error_body(text: str) -> bytes:
    return json.dumps({"error": redact(text)}, separators=(",", ":")).encode()
