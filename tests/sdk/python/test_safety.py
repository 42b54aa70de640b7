"""The safety rules of the Python handler library, each against a fake control API: which /handle
calls may cause a fetch, where the fetch may go, the bounds on waits and connections, and where
secret values may appear."""

from __future__ import annotations

import os
import re
import select
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from fakes import (CONTROL_TOKEN, OTHER_TOKEN, LogCapture, Recorder, call_handle, closed_within,
                   handle_body, wait_until)
from qv_handler import ConfigError, FetchError, Handler, Secret, Sidecar

API_KEY = "sk-live-0123456789abcdef-VERY-SECRET"

# A handler process whose op fetches once; its start-up line names its port.
PROXY_CHILD = """
from qv_handler import Handler
h = Handler.from_env()
h.op("x.post.api.v1")(lambda task, fetch: fetch(secret=[("X-Api-Key", "k" * 16)]).status)
h.serve()
"""


class Served:
    """A Handler on a free loopback port whose op x.post.api.v1 runs `op(task, fetch)`."""

    def __init__(self, sidecars, op=None, **settings):
        self.handler = Handler(sidecars, listen="127.0.0.1:0", **settings)
        self.key = Secret(API_KEY)
        self.calls = []

        def default(task, fetch):
            r = fetch(headers=[("Accept", "application/json")], secret=[("X-Api-Key", self.key)])
            return {"status": r.status, "a": r.json()["a"]}

        @self.handler.op("x.post.api.v1")
        def run(task, fetch):
            self.calls.append(task)
            return (op or default)(task, fetch)

        self.address = self.handler.start()

    def close(self):
        self.handler.stop()


class TestControlUrlAndToken(unittest.TestCase):
    def setUp(self):
        self.control = Recorder()
        self.served = Served([Sidecar(self.control.url, Secret(CONTROL_TOKEN))])
        self.addCleanup(self.served.close)
        self.addCleanup(self.control.close)

    def test_only_the_configured_url_with_its_token_causes_a_fetch(self):
        stranger = Recorder()
        self.addCleanup(stranger.close)
        cases = [
            ("wrong token", self.control.url, "x" * len(CONTROL_TOKEN), 403),
            ("token one byte longer", self.control.url, CONTROL_TOKEN + "0", 403),
            ("token missing", self.control.url, None, 400),
            ("another control URL", stranger.url, CONTROL_TOKEN, 403),
            ("configured URL with a path", self.control.url + "/x", CONTROL_TOKEN, 403),
        ]
        for name, url, token, status in cases:
            with self.subTest(name):
                got, body = call_handle(self.served.address, url, token)
                self.assertEqual(got, status)
                self.assertIn("error", body)
        self.assertEqual(self.served.calls, [], "the op ran for a refused call")
        self.assertEqual(self.control.requests, [])
        self.assertEqual(stranger.requests, [])
        status, body = call_handle(self.served.address, self.control.url + "/", CONTROL_TOKEN)
        self.assertEqual((status, body), (200, {"json": {"status": 200, "a": 1}}))
        method, path, headers, _ = self.control.requests[0]
        self.assertEqual((method, path, headers["X-QV-Control-Token"]), ("POST", "/local/fetch", CONTROL_TOKEN))


class TestSeveralSidecars(unittest.TestCase):
    def test_each_instance_gets_its_own_sessions_with_its_own_token(self):
        first, second = Recorder(), Recorder()
        self.addCleanup(first.close)
        self.addCleanup(second.close)
        served = Served([Sidecar(first.url, Secret(CONTROL_TOKEN)), Sidecar(second.url, Secret(OTHER_TOKEN))])
        self.addCleanup(served.close)
        self.assertEqual(call_handle(served.address, second.url, CONTROL_TOKEN)[0], 403)
        self.assertEqual(call_handle(served.address, first.url, OTHER_TOKEN)[0], 403)
        self.assertEqual((len(first.requests), len(second.requests)), (0, 0))
        self.assertEqual(call_handle(served.address, second.url, OTHER_TOKEN)[0], 200)
        self.assertEqual((len(first.requests), len(second.requests)), (0, 1))
        self.assertEqual(second.requests[0][2]["X-QV-Control-Token"], OTHER_TOKEN)
        self.assertEqual(call_handle(served.address, first.url, CONTROL_TOKEN)[0], 200)
        self.assertEqual((len(first.requests), len(second.requests)), (1, 1))

    def test_from_env_pairs_urls_and_tokens_in_order(self):
        env = {"QV_HANDLER_CONTROL_URL": "http://127.0.0.1:1001, http://127.0.0.1:1002/",
               "QV_HANDLER_CONTROL_TOKEN": f"{CONTROL_TOKEN},{OTHER_TOKEN}"}
        h = Handler.from_env(env)
        self.assertEqual([(s.control_url, s.control_token.reveal()) for s in h.sidecars],
                         [("http://127.0.0.1:1001", CONTROL_TOKEN), ("http://127.0.0.1:1002", OTHER_TOKEN)])
        for bad in [{"QV_HANDLER_CONTROL_TOKEN": "short"},
                    {"QV_HANDLER_CONTROL_URL": "http://example.com:8788", "QV_HANDLER_CONTROL_TOKEN": CONTROL_TOKEN},
                    {"QV_HANDLER_CONTROL_URL": "https://127.0.0.1:8788", "QV_HANDLER_CONTROL_TOKEN": CONTROL_TOKEN},
                    {"QV_HANDLER_LISTEN": "0.0.0.0:9000", "QV_HANDLER_CONTROL_TOKEN": CONTROL_TOKEN},
                    {}]:
            with self.subTest(bad=sorted(bad)), self.assertRaises(ConfigError) as caught:
                Handler.from_env(bad)
            self.assertNotIn(CONTROL_TOKEN, str(caught.exception))


class TestWhereTheFetchGoes(unittest.TestCase):
    def test_a_redirect_is_not_followed(self):
        elsewhere = Recorder()
        self.addCleanup(elsewhere.close)
        for code in (301, 302, 303, 307, 308):
            with self.subTest(code=code):
                control = Recorder(lambda: (code, {}, {"Location": elsewhere.url + "/local/fetch"}))
                served = Served([Sidecar(control.url, Secret(CONTROL_TOKEN))])
                try:
                    status, body = call_handle(served.address, control.url, CONTROL_TOKEN)
                finally:
                    served.close()
                    control.close()
                self.assertEqual(status, 200)
                self.assertIn("redirect", body["error"])
                self.assertEqual(len(control.requests), 1)
                self.assertEqual(elsewhere.requests, [], "the fetch followed the redirect")

    def test_proxy_variables_are_ignored(self):
        # The handler runs in a process started with the variables set, as a provider's would: a
        # client that reads them once (at import, or when it first sends) must not see them later.
        proxy = Recorder()
        control = Recorder()
        self.addCleanup(proxy.close)
        self.addCleanup(control.close)
        env = {k: v for k, v in os.environ.items() if k.lower() != "no_proxy"}
        env.update({name: proxy.url for name in ("http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY")})
        env.update({"QV_HANDLER_LISTEN": "127.0.0.1:0", "QV_HANDLER_CONTROL_URL": control.url,
                    "QV_HANDLER_CONTROL_TOKEN": CONTROL_TOKEN})
        child = subprocess.Popen([sys.executable, "-c", PROXY_CHILD], env=env, stderr=subprocess.PIPE, text=True)
        self.addCleanup(child.wait, 10)
        self.addCleanup(child.terminate)
        line = child.stderr.readline() if select.select([child.stderr], [], [], 10)[0] else ""
        started = re.match(r"qv-handler: listening on 127\.0\.0\.1:(\d+),", line)
        self.assertIsNotNone(started, "the handler did not start")
        port = int(started.group(1))
        self.assertEqual(call_handle(("127.0.0.1", port), control.url, CONTROL_TOKEN)[0], 200)
        self.assertEqual(proxy.requests, [], "the fetch went through the proxy")
        self.assertEqual(len(control.requests), 1)

    def test_a_secret_goes_only_in_the_secret_list(self):
        control = Recorder()
        self.addCleanup(control.close)
        key = Secret(API_KEY)
        cases = [
            ("Secret as a public header", [("X-Api-Key", key)], []),
            ("revealed text in a public header", [("Authorization", "Bearer " + key.reveal())], []),
            ("Secret after the secret list", [], [("X-Api-Key", key)]),
        ]
        for name, before, after in cases:
            with self.subTest(name):
                raised = []

                def op(task, fetch):
                    try:
                        fetch(headers=before, secret=[("X-Other", "x")], headers_after=after)
                    except FetchError as e:
                        raised.append(e.kind)
                        raise
                served = Served([Sidecar(control.url, Secret(CONTROL_TOKEN))], op)
                status, body = call_handle(served.address, control.url, CONTROL_TOKEN)
                served.close()
                self.assertEqual(raised, ["secret_in_public_header"])
                self.assertNotIn(API_KEY, body["error"])
        self.assertEqual(control.requests, [], "a secret was sent in a public header")
        served = Served([Sidecar(control.url, Secret(CONTROL_TOKEN))])
        self.addCleanup(served.close)
        self.assertEqual(call_handle(served.address, control.url, CONTROL_TOKEN)[0], 200)
        sent = control.requests[0][3].decode()
        self.assertIn(f'"secret":[["X-Api-Key","{API_KEY}"]]', sent)
        self.assertEqual(sent.count(API_KEY), 1)


class TestBounds(unittest.TestCase):
    def setUp(self):
        self.control = Recorder()
        self.addCleanup(self.control.close)

    def served(self, **settings):
        s = Served([Sidecar(self.control.url, Secret(CONTROL_TOKEN))], **settings)
        self.addCleanup(s.close)
        return s

    def test_a_stalled_client_is_cut_off(self):
        served = self.served(io_timeout=0.3)
        head = b"POST /handle HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n"
        cases = [("silent", b"", 0), ("half a head", head[:20], 0), ("half a body", head + b"{", 0),
                 ("trickling one byte at a time", head, 0.1)]
        for name, data, pause in cases:
            with self.subTest(name), socket.create_connection(served.address) as s:
                started = time.monotonic()
                if pause:
                    for byte in data:  # each byte well within the per-wait timeout
                        s.sendall(bytes([byte]))
                        if closed_within(s, pause):
                            break
                else:
                    s.sendall(data)
                self.assertTrue(closed_within(s, 3.0), "the connection is still open")
                self.assertLess(time.monotonic() - started, 3.0)

    def test_an_op_longer_than_the_io_timeout_still_answers(self):
        # The /handle connection is quiet while the op waits for the notary (up to 40 s): only
        # the request's reading and the reply's writing are bounded by the I/O timeout.
        def slow(task, fetch):
            time.sleep(1.0)
            return {"slow": True}
        served = Served([Sidecar(self.control.url, Secret(CONTROL_TOKEN))], slow, io_timeout=0.3)
        self.addCleanup(served.close)
        self.assertEqual(call_handle(served.address, self.control.url, CONTROL_TOKEN), (200, {"json": {"slow": True}}))

    def test_a_stalled_control_api_fails_the_fetch(self):
        self.control.reply = lambda: None
        served = self.served(fetch_timeout=0.5)
        started = time.monotonic()
        status, body = call_handle(served.address, self.control.url, CONTROL_TOKEN)
        self.assertEqual(status, 200)
        self.assertIn("unreachable", body["error"])
        self.assertLess(time.monotonic() - started, 5.0)

    def test_connections_beyond_the_bound_are_closed_at_once(self):
        served = self.served(max_connections=2, io_timeout=5.0)
        idle = [socket.create_connection(served.address) for _ in range(2)]
        try:
            self.assertTrue(wait_until(lambda: served.handler._slots._value == 0))
            with socket.create_connection(served.address) as extra:
                self.assertTrue(closed_within(extra, 2.0), "a connection beyond the bound was kept")
        finally:
            for s in idle:
                s.close()
        self.assertTrue(wait_until(lambda: served.handler._slots._value == 2))
        self.assertEqual(call_handle(served.address, self.control.url, CONTROL_TOKEN)[0], 200)


class TestSecretsStayOut(unittest.TestCase):
    def test_no_secret_in_logs_errors_or_replies(self):
        key = Secret(API_KEY)
        echo = (400, {"error": f"invalid headers: value {API_KEY} refused", "kind": "invalid_headers"}, {})

        def fetch_then_raise(task, fetch):
            fetch(secret=[("X-Api-Key", key)])

        def raise_with_key(task, fetch):
            fetch(secret=[("X-Api-Key", key)])
            raise RuntimeError(f"upstream refused key {key.reveal()}")

        def return_key(task, fetch):
            fetch(secret=[("X-Api-Key", "Bearer " + key)])
            return {"key": key.reveal()}

        cases = [("fetch error echoing the secret", echo, fetch_then_raise, "invalid_headers"),
                 ("exception text holding the secret", None, raise_with_key, "upstream refused key"),
                 ("output holding the secret", None, return_key, "output holds a secret")]
        for name, reply, op, expected in cases:
            with self.subTest(name), LogCapture() as logs:
                control = Recorder(lambda: reply) if reply else Recorder()
                served = Served([Sidecar(control.url, Secret(CONTROL_TOKEN))], op)
                try:
                    status, body = call_handle(served.address, control.url, CONTROL_TOKEN)
                finally:
                    served.close()
                    control.close()
                self.assertEqual(status, 200)
                self.assertIn(expected, body["error"])
                self.assertNotIn(API_KEY, str(body))
                self.assertIn(expected, logs.text())
                self.assertNotIn(API_KEY, logs.text())
                self.assertNotIn(CONTROL_TOKEN, logs.text())
        error = FetchError("invalid_headers", f"bad {API_KEY}")
        self.assertNotIn(API_KEY, str(error))
        self.assertNotIn(API_KEY, f"{key} {key!r} {'Bearer ' + key}")

    def test_credential_from_the_environment_or_a_file(self):
        with tempfile.NamedTemporaryFile("w", suffix=".key") as f:
            f.write(API_KEY + "\n")
            f.flush()
            self.assertEqual(Secret.from_env("K", {"K_FILE": f.name}).reveal(), API_KEY)
            with self.assertRaises(ConfigError):
                Secret.from_env("K", {"K": API_KEY, "K_FILE": f.name})
        self.assertEqual(Secret.from_env("K", {"K": API_KEY}).reveal(), API_KEY)
        for env in [{}, {"K": ""}, {"K_FILE": "/nonexistent/qv-key"}]:
            with self.subTest(env=env), self.assertRaises(ConfigError) as caught:
                Secret.from_env("K", env)
            self.assertIn("K", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
