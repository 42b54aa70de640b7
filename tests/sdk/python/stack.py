"""Whole sessions on loopback for the handler libraries' tests: nginx standing in for the upstream
host (TLS 1.3 with a CA made here, h2, gzip, 403 without the right bearer key), an example handler
as a child process, the real qv-sidecar, and qv-notary running one session.

The executables come from the environment CTest sets: QV_SIDECAR_EXE and QV_NOTARY_EXE."""

from __future__ import annotations

import hashlib
import json
import os
import random
import re
import secrets
import socket
import subprocess
import tempfile
import time
from pathlib import Path

HOST = "api.qv.test"
ACCOUNT = "sdk-provider.near"
API_KEY = "sk-e2e-" + secrets.token_hex(12)
POST = {"data": {"id": "20", "text": "just setting up my twttr " * 40, "author_id": "12",
                 "public_metrics": {"like_count": 300000}}}
BALANCE = {"account": "42", "balance": "1234.50", "currency": "EUR", "padding": "x" * 2000}
DOCUMENTS = {"2/tweets/20": POST, "v1/accounts/42/balance": BALANCE, "v1/accounts/43/balance": BALANCE}


def document_sha256(path: str) -> str:
    return hashlib.sha256(_document_bytes(path)).hexdigest()


def _document_bytes(path: str) -> bytes:
    return json.dumps(DOCUMENTS[path]).encode()


def free_port() -> int:
    """A port of 127.0.0.1 that is free now, picked at random below the kernel's ephemeral range:
    one read from a port-0 bind may be taken by any other connection before its server binds it."""
    try:
        low = int(Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    for _ in range(200):
        port = random.randrange(10000, low) if low >= 11000 else random.randrange(20000, 60000)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port below the ephemeral range")


def _wait_for_line(log: Path, proc: subprocess.Popen, pattern: str, seconds: float = 15.0) -> re.Match | None:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = re.search(pattern, log.read_text(errors="replace"), re.M)
        if found:
            return found
        if proc.poll() is not None:
            return None
        time.sleep(0.05)
    return None


def _stop(proc: subprocess.Popen | None) -> None:
    if proc is not None and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(10)


class Upstream:
    """nginx on a free loopback port, serving DOCUMENTS to requests with the bearer API_KEY."""

    def __init__(self, work: Path):
        self.work = work
        self.proc: subprocess.Popen | None = None
        self._make_certificates()
        for path, value in DOCUMENTS.items():
            (work / "www" / path).parent.mkdir(parents=True, exist_ok=True)
            (work / "www" / path).write_bytes(json.dumps(value).encode())
        (work / "tmp").mkdir()
        for _ in range(10):  # nginx cannot report a port it picked: retry when the bind fails
            self.port = free_port()
            (work / "nginx.conf").write_text(self._conf())
            pidfile = work / "nginx.pid"
            pidfile.unlink(missing_ok=True)
            log = open(work / "nginx.log", "ab")
            self.proc = subprocess.Popen(["nginx", "-p", str(work), "-c", str(work / "nginx.conf")],
                                         stderr=log, stdout=subprocess.DEVNULL)
            log.close()
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and self.proc.poll() is None:
                if pidfile.exists() and pidfile.stat().st_size:
                    return
                time.sleep(0.05)
            _stop(self.proc)
        raise RuntimeError("nginx did not start: " + (work / "nginx.log").read_text())

    def _make_certificates(self) -> None:
        w = self.work
        (w / "server.ext").write_text(f"subjectAltName=DNS:{HOST}\nbasicConstraints=CA:FALSE\n"
                                      "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")
        run = lambda *args: subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=w)
        run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=qv sdk test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
        run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
            "server.key", "-out", "server.csr", "-subj", f"/CN={HOST}")
        run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
        self.ca_file = w / "ca.pem"

    def _conf(self) -> str:
        w = self.work
        return f"""daemon off;
master_process off;
worker_processes 1;
pid {w}/nginx.pid;
error_log stderr warn;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {w}/tmp; proxy_temp_path {w}/tmp; fastcgi_temp_path {w}/tmp;
  uwsgi_temp_path {w}/tmp; scgi_temp_path {w}/tmp;
  types {{ }}
  default_type application/json;
  gzip on; gzip_types application/json; gzip_min_length 1;
  server {{
    listen 127.0.0.1:{self.port} ssl http2;
    server_name {HOST};
    ssl_certificate {w}/server.pem;
    ssl_certificate_key {w}/server.key;
    ssl_protocols TLSv1.3;
    root {w}/www;
    if ($http_authorization != "Bearer {API_KEY}") {{ return 403; }}
    location / {{ }}
  }}
}}
"""

    def close(self) -> None:
        _stop(self.proc)


class Provider:
    """An example handler (a command line, run with `handler_env`) and qv-sidecar serving `op`,
    paired through a control URL and token made here; both on free loopback ports."""

    def __init__(self, work: Path, upstream: Upstream, handler_cmd: list[str], op: str,
                 api_key: str = API_KEY, handler_env: dict[str, str] | None = None):
        self.work = work
        self.notary_seed = secrets.token_hex(32)
        notary = os.environ["QV_NOTARY_EXE"]
        self.notary_pub = subprocess.run([notary, "--show-key"], check=True, capture_output=True, text=True,
                                         env={**os.environ, "QV_NOTARY_KEY": self.notary_seed}).stdout.strip()
        token = secrets.token_hex(16)
        self.handler = self.sidecar = None
        self.handler_log, self.sidecar_log = work / "handler.log", work / "sidecar.log"
        key_file = work / "api.key"
        key_file.write_text(api_key + "\n")
        for _ in range(5):
            control_port = free_port()
            env = {**os.environ, **(handler_env or {}), "QV_HANDLER_LISTEN": "127.0.0.1:0",
                   "QV_HANDLER_CONTROL_URL": f"http://127.0.0.1:{control_port}",
                   "QV_HANDLER_CONTROL_TOKEN": token, "QV_API_KEY_FILE": str(key_file)}
            with open(self.handler_log, "wb") as log:
                self.handler = subprocess.Popen(handler_cmd, env=env, stderr=log, stdout=log)
            found = _wait_for_line(self.handler_log, self.handler, r"^qv-handler: listening on 127\.0\.0\.1:(\d+),")
            if not found:
                raise RuntimeError("the handler did not start: " + self.handler_log.read_text())
            handler_port = int(found.group(1))
            sidecar_env = {**os.environ, "QV_LOG": "info", "QV_LOG_STYLE": "never", "QV_CONTROL_TOKEN": token}
            with open(self.sidecar_log, "wb") as log:
                self.sidecar = subprocess.Popen(
                    [os.environ["QV_SIDECAR_EXE"], "--listen", "127.0.0.1:0", "--account-id", ACCOUNT,
                     "--op", f"{op}={HOST}", "--trusted-key", self.notary_pub,
                     "--dial", f"{HOST}=127.0.0.1:{upstream.port}",
                     "--handler-url", f"http://127.0.0.1:{handler_port}",
                     "--control-listen", f"127.0.0.1:{control_port}"],
                    env=sidecar_env, stderr=log, stdout=log)
            public = _wait_for_line(self.sidecar_log, self.sidecar,
                                    r"sidecar for .* listening on 127\.0\.0\.1:(\d+), ops:")
            control = _wait_for_line(self.sidecar_log, self.sidecar, r"control API on 127\.0\.0\.1:\d+ ")
            if public and control:
                self.url = f"http://127.0.0.1:{public.group(1)}"
                return
            _stop(self.sidecar)
            _stop(self.handler)
        raise RuntimeError("qv-sidecar did not start: " + self.sidecar_log.read_text())

    def notary(self, op: str, params: dict, ca_file: Path, h2: bool = False,
               path: str | None = None) -> tuple[int, dict | None, str]:
        """Runs one session; gives qv-notary's exit status, its JSON report (or None) and stderr."""
        cmd = [os.environ["QV_NOTARY_EXE"], "--sidecar", self.url, "--op", op, "--params",
               json.dumps(params), "--ca-file", str(ca_file), "--json"]
        if h2:
            cmd.append("--h2")
        if path:
            cmd += ["--path", path]
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=120,
                              env={**os.environ, "QV_NOTARY_KEY": self.notary_seed})
        report = json.loads(done.stdout) if done.stdout.strip().startswith("{") else None
        return done.returncode, report, done.stderr

    def logs(self) -> str:
        return self.handler_log.read_text(errors="replace") + self.sidecar_log.read_text(errors="replace")

    def close(self) -> None:
        _stop(self.sidecar)
        _stop(self.handler)


def workdir() -> tempfile.TemporaryDirectory:
    return tempfile.TemporaryDirectory(prefix="qv-sdk-")
