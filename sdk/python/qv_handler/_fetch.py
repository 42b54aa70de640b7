"""The fetch: one POST /local/fetch to the sidecar's control API, and its typed result.

The request goes to the configured control URL only, over a plain `http.client` connection:
that client reads no proxy from the environment and follows no redirect (a 3xx reply is an
error). Every socket wait is bounded, and so are the whole call and the reply's size. Secret
values go only in the `secret` list; one found in a public header refuses the fetch before
anything is sent.
"""

from __future__ import annotations

import base64
import dataclasses
import http.client
import json
import time
from typing import Any, Iterable, Sequence

from ._secret import Secret, contains_secret, redact, remember

# The sidecar waits up to 10 s for the connection and 30 s for the notary's result.
DEFAULT_FETCH_TIMEOUT = 45.0
MAX_REPLY_BYTES = 64 << 20

Header = tuple[str, str]


class FetchError(Exception):
    """A fetch that gave no verified response. `kind` is the control API's code ("closed",
    "result_timeout", "invalid_result", ...) or one of this library's: "unreachable",
    "redirect", "bad_reply", "secret_in_public_header", "already_called", "bad_headers"."""

    def __init__(self, kind: str, message: str, status: int | None = None):
        self.kind = kind
        self.message = redact(message)
        self.status = status
        super().__init__(f"fetch failed ({kind}): {self.message}")


@dataclasses.dataclass(frozen=True)
class Proof:
    """The notary's signed statement about the exchange, as the sidecar verified it."""

    v: int
    task_id: str
    op: str
    provider: str
    host: str
    method: str
    path: str
    headers_before: list[Header]
    secret_len: int
    headers_after: list[Header]
    tls_version: str
    cipher: str
    tls_profile: str
    alpn: str
    cert_sha256: str
    time: int
    status: int
    response_sha256: str
    body_sha256: str
    epoch: int
    pubkey: str
    sig: str

    @classmethod
    def from_json(cls, value: dict[str, Any]) -> "Proof":
        fields = {}
        for f in dataclasses.fields(cls):
            item = value[f.name]
            if f.name.startswith("headers_"):
                item = [(str(n), str(v)) for n, v in item]
            fields[f.name] = item
        return cls(**fields)


@dataclasses.dataclass(frozen=True)
class Response:
    """The upstream response the notary proved: `body` decoded (gzip, br, ...), `raw` as sent."""

    status: int
    headers: list[Header]
    body: bytes
    raw: bytes
    proof: Proof

    def header(self, name: str) -> str | None:
        """The first header of that name (any case), or None."""
        lower = name.lower()
        return next((v for n, v in self.headers if n.lower() == lower), None)

    def text(self) -> str:
        return self.body.decode("utf-8")

    def json(self) -> Any:
        return json.loads(self.body)


def _header_list(items: Iterable[Sequence[Any]], public: bool) -> list[list[str]]:
    out = []
    for item in items:
        if len(item) != 2 or not isinstance(item[0], str):
            raise FetchError("bad_headers", "a header is a (name, value) pair of texts")
        name, value = item
        if public:
            # A credential in a public list would be sent in the clear, to the notary too.
            if isinstance(value, Secret) or (isinstance(value, str) and contains_secret(value)):
                raise FetchError("secret_in_public_header",
                                 f"header {name} holds a secret value: secrets go only in the secret list")
            if not isinstance(value, str):
                raise FetchError("bad_headers", f"header {name}: the value is not text")
            out.append([name, value])
        else:
            if isinstance(value, Secret):
                value = value.reveal()
            elif isinstance(value, str):
                remember(value)
            else:
                raise FetchError("bad_headers", f"secret header {name}: the value is not text")
            out.append([name, value])
    return out


def fetch(control_url: str, token: Secret, session_id: str, headers: Iterable[Sequence[Any]],
          secret: Iterable[Sequence[Any]], headers_after: Iterable[Sequence[Any]],
          timeout: float = DEFAULT_FETCH_TIMEOUT) -> Response:
    """POSTs the fetch to `control_url` (a configured, checked http:// URL) and returns the
    verified response, or raises `FetchError`."""
    before = _header_list(headers, public=True)
    after = _header_list(headers_after, public=True)
    secret_list = _header_list(secret, public=False)
    body = json.dumps({"session_id": session_id, "headers_before": before, "secret": secret_list,
                       "headers_after": after}, separators=(",", ":")).encode()
    hostport = control_url[len("http://"):]
    deadline = time.monotonic() + timeout
    conn = http.client.HTTPConnection(hostport, timeout=timeout)
    try:
        conn.request("POST", "/local/fetch", body=body, headers={
            "Content-Type": "application/json", "X-QV-Control-Token": token.reveal(),
            "Connection": "close"})
        sock = conn.sock  # the reply keeps reading from it after the client lets go of it
        reply = conn.getresponse()
        data = bytearray()
        while len(data) <= MAX_REPLY_BYTES:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise FetchError("unreachable", "the control API's reply took too long")
            sock.settimeout(min(timeout, remaining))
            chunk = reply.read1(65536)
            if not chunk:
                break
            data += chunk
        if len(data) > MAX_REPLY_BYTES:
            raise FetchError("bad_reply", "the control API's reply is too large")
    except (OSError, http.client.HTTPException) as e:
        raise FetchError("unreachable", f"control API {control_url}: {e or type(e).__name__}") from None
    finally:
        conn.close()
        del body
    return _judge(reply.status, bytes(data), control_url)


def _judge(status: int, data: bytes, control_url: str) -> Response:
    if 300 <= status < 400:
        raise FetchError("redirect", f"the control API answered HTTP {status}; redirects are not followed",
                         status)
    try:
        value = json.loads(data)
    except ValueError:
        raise FetchError("bad_reply", f"the control API's reply (HTTP {status}) is not JSON", status) from None
    if status != 200:
        message = value.get("error", "?") if isinstance(value, dict) else "?"
        kind = value.get("kind", "bad_reply") if isinstance(value, dict) else "bad_reply"
        raise FetchError(str(kind), str(message), status)
    try:
        return Response(status=int(value["status"]),
                        headers=[(str(n), str(v)) for n, v in value["headers"]],
                        body=base64.b64decode(value["body_b64"], validate=True),
                        raw=base64.b64decode(value["raw_b64"], validate=True),
                        proof=Proof.from_json(value["proof"]))
    except (KeyError, TypeError, ValueError) as e:
        raise FetchError("bad_reply", f"the control API's reply is not a fetch result: {e!r}") from None
