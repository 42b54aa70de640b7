#!/usr/bin/env python3
"""Two figures of one qv-sidecar on loopback (not part of the test run):

  healthz   /healthz latency on the operator listener (--metrics-listen) while one client from
            127.0.0.2 has pipelined 400 GET /metrics (about 7 MiB of replies, more than the
            socket buffers take) with a 4 KiB receive window and reads none of them; the
            probes come from 127.0.0.3, one after another for --probe-seconds (each waits at
            most 40 s). Prints the probes' count, median and maximum.
  sigterm   the time from SIGTERM to the process's exit (no drain) while one client from
            127.0.0.2 has pipelined 100 description requests with a 4 KiB receive window and
            reads none of the replies, and 16 connections from 127.0.0.3 have each sent a
            description request announcing a chunked body and nothing more (each holds a
            request thread in its body read). Prints the seconds.

Everything it starts is ended by pid; every wait is bounded.
Usage: bench/stop_and_stall_bench.py [--sidecar PATH] [--notary PATH] [--runs N]
"""
import argparse
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time


def start_sidecar(sidecar, notary, extra):
    seed = os.urandom(32).hex()
    key = subprocess.run([notary, "--show-key"], env={**os.environ, "QV_NOTARY_KEY": seed},
                         capture_output=True, text=True, timeout=20, check=True).stdout.strip()
    env = {k: v for k, v in os.environ.items() if not k.startswith("QV_")}
    args = [sidecar, "--account-id", "bench.near", "--handler-url", "http://127.0.0.1:9",
            "--op", "x.post.api.v1", "--trusted-key", key, "--listen", "127.0.0.1:0",
            "--control-listen", "127.0.0.1:0", "--metrics-listen", "127.0.0.1:0"] + extra
    proc = subprocess.Popen(args, env=env, stderr=subprocess.PIPE, text=True)
    found = {}
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and len(found) < 2:
        line = proc.stderr.readline()
        if not line:
            break
        m = re.search(r" listening on (\S+), ops: ", line)
        if m:
            found["public"] = m.group(1)
        m = re.search(r"metrics on (\S+)", line)
        if m:
            found["metrics"] = m.group(1)
    if len(found) < 2:
        proc.kill()
        proc.wait(10)
        sys.exit("the sidecar did not start")
    # The rest of its log is read (and dropped) so that a full pipe never holds its writes.
    threading.Thread(target=lambda: [None for _ in proc.stderr], daemon=True).start()
    return proc, found


def addr(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


def silent_client(server, source, data):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.bind((source, 0))
    s.settimeout(10)
    s.connect(addr(server))
    # As much as the server takes within 2 s (a server that reads one request at a time takes
    # the rest only as it answers).
    s.settimeout(2)
    try:
        s.sendall(data)
    except socket.timeout:
        pass
    return s


def healthz_once(server, timeout=40.0):
    t0 = time.monotonic()
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.3", 0))
    s.settimeout(timeout)
    try:
        s.connect(addr(server))
        s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        got = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
        status = got.split(b" ", 2)[1].decode() if got.startswith(b"HTTP/") else "none"
    except OSError as e:
        status = type(e).__name__
    finally:
        s.close()
    return time.monotonic() - t0, status


def bench_healthz(a, probe_seconds):
    proc, where = start_sidecar(a.sidecar, a.notary, [])
    try:
        stall = silent_client(where["metrics"], "127.0.0.2",
                              b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n" * 400)
        time.sleep(0.2)
        times, statuses = [], set()
        end = time.monotonic() + probe_seconds
        while time.monotonic() < end and len(times) < 1000:
            took, status = healthz_once(where["metrics"])
            times.append(took)
            statuses.add(status)
        stall.close()
        print(f"healthz under a stalled scraper: {len(times)} probes, median "
              f"{statistics.median(times) * 1000:.1f} ms, max {max(times) * 1000:.1f} ms, "
              f"statuses {sorted(statuses)}")
    finally:
        proc.kill()
        proc.wait(10)


def bench_sigterm(a):
    proc, where = start_sidecar(a.sidecar, a.notary, [])
    try:
        desc = b"GET /.well-known/qv-provider.json HTTP/1.1\r\nHost: x\r\n\r\n"
        flood = [silent_client(where["public"], "127.0.0.2", desc * 100)]
        # Bodies announced and never sent: each holds a request thread in its body read.
        chunked = (b"GET /.well-known/qv-provider.json HTTP/1.1\r\nHost: x\r\n"
                   b"Transfer-Encoding: chunked\r\n\r\n")
        flood += [silent_client(where["public"], "127.0.0.3", chunked) for _ in range(16)]
        time.sleep(1.0)
        t0 = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        try:
            code = proc.wait(60)
        except subprocess.TimeoutExpired:
            code = "still running after 60 s"
        took = time.monotonic() - t0
        for c in flood:
            c.close()
        print(f"SIGTERM to exit under a pipelined flood: {took:.3f} s (exit {code})")
        return took
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(10)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--sidecar", default="build/qv-sidecar")
    p.add_argument("--notary", default="build/qv-notary")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--probe-seconds", type=float, default=5.0)
    p.add_argument("--only", choices=["healthz", "sigterm"])
    a = p.parse_args()
    for _ in range(a.runs):
        if a.only in (None, "healthz"):
            bench_healthz(a, a.probe_seconds)
        if a.only in (None, "sigterm"):
            bench_sigterm(a)


if __name__ == "__main__":
    main()
