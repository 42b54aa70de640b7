#!/usr/bin/env python3
"""Loopback flood client for bench/flood_test.sh: many client addresses in 127.0.0.0/8, each
socket bound to its address, one of the floods below, bounded in time (--seconds) and in
connections (--max-connects); it stops by itself and prints one summary line.

Floods:
  partial-head  each connection sends a request head one byte per second and never ends it
  get-loop      keep-alive GETs of the description document, back to back
  forged-open   open POSTs with a trusted key id, a fresh timestamp, a random signature and a
                small body
  slow-body     open POSTs announcing Content-Length 65536 and never sending the body
                (--no-notary-headers: the same without the signature headers)
Floods with signed requests or a known session id are in flood_signed.py (replay-session,
pipeline-polls, pipeline-forged, session-id).
A connection the server closes is opened again (from the same address) until time is up.
--wide takes the addresses from 127.0.1.1 up, so that one connection from each of 600 or 2,000
addresses can be tried.
"""
import argparse
import os
import selectors
import socket
import time

import flood_signed

DESC = b"GET /.well-known/qv-provider.json HTTP/1.1\r\nHost: x\r\n\r\n"
SLOW_HEAD = b"GET /.well-known/qv-provider.json HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 4096


def open_post(key, small_body, notary_headers):
    body = b'{"op":"x.post.api.v1"}' if small_body else b""
    head = ["POST /v2/sessions HTTP/1.1", "Host: x", "Content-Type: application/json"]
    if notary_headers:
        head += ["X-QV-Timestamp: %d" % int(time.time()), "X-QV-Key: " + key,
                 "X-QV-Signature: " + os.urandom(64).hex()]
    head.append("Content-Length: %d" % (len(body) if small_body else 65536))
    return ("\r\n".join(head) + "\r\n\r\n").encode() + body


class Conn:
    def __init__(self, src):
        self.src = src
        self.sock = None
        self.sent = 0      # bytes of the current message sent (partial-head)
        self.inbuf = b""


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--mode", required=True,
                   choices=["partial-head", "get-loop", "forged-open", "slow-body",
                            *flood_signed.MODES])
    p.add_argument("--addresses", type=int, required=True, help="client addresses 127.0.0.N+")
    p.add_argument("--first", type=int, default=20, help="first address's last octet")
    p.add_argument("--wide", action="store_true",
                   help="addresses 127.0.1.1 and up (for hundreds or thousands of them)")
    p.add_argument("--per-address", type=int, required=True, help="connections per address")
    p.add_argument("--seconds", type=float, default=12.0)
    p.add_argument("--max-connects", type=int, default=200000)
    p.add_argument("--key", default="", help="trusted notary key (hex) for forged headers")
    p.add_argument("--no-notary-headers", action="store_true")
    p.add_argument("--seed", default="", help="the notary's seed (hex), for the signed floods")
    p.add_argument("--account", default="flood-provider.near", help="the provider's account")
    p.add_argument("--op", default="x.post.api.v1")
    p.add_argument("--depth", type=int, default=100, help="requests pipelined per connection")
    a = p.parse_args()
    if a.mode in flood_signed.MODES:
        flood_signed.run(a)
        return

    sel = selectors.DefaultSelector()
    end = time.monotonic() + a.seconds
    stats = {"connects": 0, "connect_fail": 0, "closed_by_server": 0, "replies": 0}
    statuses = {}

    def message():
        if a.mode == "get-loop":
            return DESC
        if a.mode == "forged-open":
            return open_post(a.key, True, True)
        if a.mode == "slow-body":
            return open_post(a.key, False, not a.no_notary_headers)
        return SLOW_HEAD

    def connect(c):
        if stats["connects"] >= a.max_connects or time.monotonic() >= end:
            c.sock = None
            return
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind((c.src, 0))
            s.settimeout(1.0)
            s.connect(("127.0.0.1", a.port))
            s.setblocking(False)
        except OSError:
            s.close()
            stats["connect_fail"] += 1
            c.sock = None
            return
        stats["connects"] += 1
        c.sock, c.sent, c.inbuf = s, 0, b""
        if a.mode != "partial-head":
            try:
                s.send(message())
            except OSError:
                pass
        sel.register(s, selectors.EVENT_READ, c)

    def drop(c):
        try:
            sel.unregister(c.sock)
        except (KeyError, ValueError):
            pass
        c.sock.close()
        c.sock = None

    conns = []
    def address(i):
        if not a.wide:
            return "127.0.0.%d" % (a.first + i)
        n = 256 + (i // 254) * 256 + 1 + i % 254
        return "127.0.%d.%d" % (n // 256, n % 256)

    for i in range(a.addresses):
        src = address(i)
        for _ in range(a.per_address):
            conns.append(Conn(src))
    for c in conns:
        connect(c)

    last_tick = time.monotonic()
    while time.monotonic() < end:
        for key, _ in sel.select(timeout=0.2):
            c = key.data
            try:
                data = c.sock.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                stats["closed_by_server"] += 1
                drop(c)
                if a.mode != "partial-head":  # slow heads come back on the next tick
                    connect(c)
                continue
            c.inbuf += data
            # Count reply status lines; in get-loop send the next request per complete reply.
            while b"\r\n\r\n" in c.inbuf:
                head, _, rest = c.inbuf.partition(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":", 1)[1])
                if len(rest) < length:
                    break
                c.inbuf = rest[length:]
                status = head.split(b" ", 2)[1].decode(errors="replace") if b" " in head else "?"
                statuses[status] = statuses.get(status, 0) + 1
                stats["replies"] += 1
                if a.mode == "get-loop" and c.sock is not None:
                    try:
                        c.sock.send(DESC)
                    except OSError:
                        pass
        now = time.monotonic()
        if now - last_tick >= 1.0:
            last_tick = now
            for c in conns:
                if c.sock is None:
                    connect(c)
                elif a.mode == "partial-head":
                    try:
                        c.sock.send(SLOW_HEAD[c.sent:c.sent + 1])
                        c.sent += 1
                    except OSError:
                        stats["closed_by_server"] += 1
                        drop(c)
    for c in conns:
        if c.sock is not None:
            drop(c)
    st = " ".join("%s:%d" % kv for kv in sorted(statuses.items()))
    print("connects=%d connect_fail=%d closed_by_server=%d replies=%d statuses=%s" % (
        stats["connects"], stats["connect_fail"], stats["closed_by_server"], stats["replies"],
        st or "-"))


if __name__ == "__main__":
    main()
