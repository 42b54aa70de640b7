"""Whole notary sessions through the real qv-sidecar with each Python example handler as the
local handler and nginx as the upstream host: h1 and h2 with gzip, a wrong secret, and op
functions that refuse, before and after their fetch."""

from __future__ import annotations

import os
import sys
import unittest
from pathlib import Path

import stack

EXAMPLES = Path(__file__).resolve().parents[3] / "sdk" / "python" / "examples"


def example(name: str) -> list[str]:
    return [sys.executable, str(EXAMPLES / name)]


class Sessions(unittest.TestCase):
    def start(self, example_file: str, op: str, api_key: str = stack.API_KEY) -> stack.Provider:
        work = stack.workdir()
        self.addCleanup(work.cleanup)
        upstream = stack.Upstream(Path(work.name))
        self.addCleanup(upstream.close)
        self.ca_file = upstream.ca_file
        provider = stack.Provider(Path(work.name), upstream, example(example_file), op, api_key)
        self.addCleanup(provider.close)
        self.addCleanup(lambda: self.assertNotIn(api_key, provider.logs(), "the API key reached a log"))
        return provider

    def test_x_post_sessions(self):
        provider = self.start("x_post.py", "x.post.api.v1")
        for h2 in (False, True):
            with self.subTest(h2=h2):
                status, report, err = provider.notary("x.post.api.v1", {"post_id": "20"}, self.ca_file, h2)
                self.assertEqual(status, 0, err)
                self.assertEqual(report["alpn"], "h2" if h2 else "http/1.1")
                self.assertEqual(report["status"], 200)
                self.assertEqual(report["output"], {
                    "status": 200, "post_id": "20", "author_id": "12", "likes": 300000,
                    "body_sha256": stack.document_sha256("2/tweets/20")})
                # gzip: the delivered response is much smaller than the document it decodes to.
                self.assertLess(report["response_bytes"], len(stack._document_bytes("2/tweets/20")) // 2)

    def test_a_wrong_secret_gets_the_upstream_403(self):
        provider = self.start("x_post.py", "x.post.api.v1", api_key="sk-wrong-0123456789abcdef")
        status, report, err = provider.notary("x.post.api.v1", {"post_id": "20"}, self.ca_file)
        self.assertEqual(status, 0, err)
        self.assertEqual((report["status"], report["output"]), (403, {"status": 403}))

    def test_configured_op_sessions_and_refusals(self):
        provider = self.start("balance.py", "acme.balance.v1")
        for h2 in (False, True):
            with self.subTest(h2=h2):
                status, report, err = provider.notary("acme.balance.v1", {"account": "42"}, self.ca_file, h2,
                                                      path="/v1/accounts/42/balance")
                self.assertEqual(status, 0, err)
                self.assertEqual(report["output"], {"account": "42", "status": 200, "balance": "1234.50"})
                self.assertLess(report["response_bytes"], len(stack._document_bytes("v1/accounts/42/balance")))
        # Refused before the fetch: the open fails with the handler's failure.
        status, report, err = provider.notary("acme.balance.v1", {"account": "4x"}, self.ca_file,
                                              path="/v1/accounts/4x/balance")
        self.assertEqual(status, 1)
        self.assertIn("handler failed before fetch: handler error", err)
        self.assertIn("params.account must be a string of 1 to 12 digits", provider.logs())
        # Refused after the fetch: the session completes and the notary collects the error.
        status, report, err = provider.notary("acme.balance.v1", {"account": "42"}, self.ca_file,
                                              path="/v1/accounts/43/balance")
        self.assertEqual(status, 3, err)
        self.assertEqual((report["output"], report["output_error"]), (None, "handler error"))
        self.assertIn("the notary asked for /v1/accounts/43/balance, not account 42's balance", provider.logs())


if __name__ == "__main__":
    if not os.environ.get("QV_SIDECAR_EXE") or not os.environ.get("QV_NOTARY_EXE"):
        sys.exit("set QV_SIDECAR_EXE and QV_NOTARY_EXE (CTest does)")
    unittest.main()
