"""Floods of bench/flood_client.py that hold the server with the help of signed or credible
requests (the attacker is a notary, or has seen one signed request or one session id):

  replay-session   opens a session of its own, then sends one signed output call (wait_ms=0,
                   the same bytes every time) on every connection and keeps it open
  pipeline-polls   opens a session of its own, then pipelines --depth identical signed long
                   polls (output, wait_ms=30000) on every connection
  pipeline-forged  pipelines --depth description requests with forged notary headers (trusted
                   key, current timestamp, random signature) on every connection
  session-id       opens a session of its own, then sends on every connection a result call for
                   it under forged notary headers that declares a 24 MiB body and never sends it

The pipelining and session-id floods never read a reply. A connection the server closes is
opened again (from the same address) on the next one-second tick until time is up. Signing
uses the notary's seed (--seed, 64 hex digits) with the Ed25519 of the cryptography package.
"""
import hashlib
import json
import os
import selectors
import socket
import time

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

MODES = ("replay-session", "pipeline-polls", "pipeline-forged", "session-id")
DESC_TARGET = "/.well-known/qv-provider.json"
RESULT_DECLARED = 25165824


class Signer:
    def __init__(self, seed_hex):
        self.key = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(seed_hex))
        self.pub = self.key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex()

    def post(self, target, body=b""):
        ts = int(time.time())
        text = "qv-relay/2\nPOST\n%s\n%s\n%d" % (target, hashlib.sha256(body).hexdigest(), ts)
        sig = self.key.sign(text.encode()).hex()
        head = ["POST %s HTTP/1.1" % target, "Host: x", "X-QV-Timestamp: %d" % ts,
                "X-QV-Key: " + self.pub, "X-QV-Signature: " + sig,
                "Content-Length: %d" % len(body)]
        return ("\r\n".join(head) + "\r\n\r\n").encode() + body

    def forged(self, method, target, extra=()):
        head = ["%s %s HTTP/1.1" % (method, target), "Host: x",
                "X-QV-Timestamp: %d" % int(time.time()), "X-QV-Key: " + self.pub,
                "X-QV-Signature: " + os.urandom(64).hex()] + list(extra)
        return ("\r\n".join(head) + "\r\n\r\n").encode()


def read_reply(sock):
    """One whole Content-Length reply from a blocking socket: (status, body)."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        data = sock.recv(65536)
        if not data:
            return 0, b""
        buf += data
    head, _, rest = buf.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    while len(rest) < length:
        data = sock.recv(65536)
        if not data:
            break
        rest += data
    return int(head.split(b" ", 2)[1]), rest[:length]


def open_session(a, signer, src):
    body = json.dumps({"task": {"task_id": "flood-%d" % os.getpid(), "op": a.op,
                                "params": {"post_id": "20"}, "provider": a.account}}).encode()
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(20.0)
    try:
        s.bind((src, 0))
        s.connect(("127.0.0.1", a.port))
        s.sendall(signer.post("/v2/sessions", body))
        status, reply = read_reply(s)
    except OSError:
        return None
    finally:
        s.close()
    if status != 200:
        return None
    return json.loads(reply).get("session_id")


def run(a):
    signer = Signer(a.seed)
    end = time.monotonic() + a.seconds
    stats = {"connects": 0, "connect_fail": 0, "closed_by_server": 0, "replies": 0}
    statuses = {}
    first = "127.0.0.%d" % a.first
    session = None
    if a.mode != "pipeline-forged":
        session = open_session(a, signer, first)
        if not session:
            print("no session could be opened for the flood")
            return
    signed_at = [0.0]
    cached = [b""]

    def message():
        # Signed requests are signed again every 20 s, inside the 30 s the server accepts.
        if a.mode == "pipeline-forged":
            return signer.forged("GET", DESC_TARGET) * a.depth
        if a.mode == "session-id":
            return signer.forged("POST", "/v2/sessions/%s/result" % session,
                                 ["Content-Length: %d" % RESULT_DECLARED]) + b"x" * 16
        if time.monotonic() - signed_at[0] > 20.0:
            signed_at[0] = time.monotonic()
            if a.mode == "replay-session":
                cached[0] = signer.post("/v2/sessions/%s/output?wait_ms=0" % session)
            else:
                cached[0] = signer.post("/v2/sessions/%s/output?wait_ms=30000" % session) * a.depth
        return cached[0]

    reads = a.mode == "replay-session"
    sel = selectors.DefaultSelector()
    socks = {}  # connection index -> socket or None

    def connect(i, src):
        if stats["connects"] >= a.max_connects or time.monotonic() >= end:
            socks[i] = None
            return
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind((src, 0))
            s.settimeout(1.0)
            s.connect(("127.0.0.1", a.port))
            s.setblocking(False)
        except OSError:
            s.close()
            stats["connect_fail"] += 1
            socks[i] = None
            return
        stats["connects"] += 1
        try:
            if reads:
                # The replay is answered before the next connection is made, so that each
                # connection is marked before the next one counts against the address.
                s.setblocking(True)
                s.settimeout(2.0)
                s.sendall(message())
                status, _ = read_reply(s)
                if status:
                    statuses[str(status)] = statuses.get(str(status), 0) + 1
                    stats["replies"] += 1
                s.setblocking(False)
            else:
                s.send(message())
        except OSError:
            pass
        socks[i] = s
        if reads:
            sel.register(s, selectors.EVENT_READ, i)

    def closed(s):
        try:
            return s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
        except BlockingIOError:
            return False
        except OSError:
            return True

    def drop(i):
        s = socks[i]
        if reads:
            try:
                sel.unregister(s)
            except (KeyError, ValueError):
                pass
        s.close()
        socks[i] = None

    sources = []
    for n in range(a.addresses):
        for _ in range(a.per_address):
            sources.append("127.0.0.%d" % (a.first + n))
    for i, src in enumerate(sources):
        connect(i, src)

    inbuf = {}
    last_tick = time.monotonic()
    while time.monotonic() < end:
        for key, _ in sel.select(timeout=0.2) if reads else []:
            i = key.data
            try:
                data = socks[i].recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                stats["closed_by_server"] += 1
                drop(i)
                continue
            buf = inbuf.get(i, b"") + data
            while b"\r\n\r\n" in buf:
                head, _, rest = buf.partition(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":", 1)[1])
                if len(rest) < length:
                    break
                buf = rest[length:]
                status = head.split(b" ", 2)[1].decode(errors="replace")
                statuses[status] = statuses.get(status, 0) + 1
                stats["replies"] += 1
            inbuf[i] = buf
        if not reads:
            time.sleep(0.2)
        now = time.monotonic()
        if now - last_tick >= 1.0:
            last_tick = now
            for i, src in enumerate(sources):
                s = socks.get(i)
                if s is not None and not reads and closed(s):
                    stats["closed_by_server"] += 1
                    drop(i)
                    s = None
                if s is None:
                    connect(i, src)
    for i, s in socks.items():
        if s is not None:
            drop(i)
    st = " ".join("%s:%d" % kv for kv in sorted(statuses.items()))
    print("connects=%d connect_fail=%d closed_by_server=%d replies=%d statuses=%s" % (
        stats["connects"], stats["connect_fail"], stats["closed_by_server"], stats["replies"],
        st or "-"))
