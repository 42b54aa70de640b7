// Whole notary sessions through the real qv-sidecar with each Node example handler as the local
// handler and nginx as the upstream host: h1 and h2 with gzip, a wrong secret, and op functions
// that refuse, before and after their fetch.
import { test } from "node:test";
import assert from "node:assert/strict";
import { fileURLToPath } from "node:url";
import { API_KEY, documentBytes, documentSha256, startProvider, startUpstream, workdir } from "./stack.mjs";

const examples = fileURLToPath(new URL("../../../sdk/node/examples/", import.meta.url));
const example = (name) => [process.execPath, examples + name];

async function start(t, file, op, apiKey = API_KEY) {
  const work = workdir();
  let upstream, provider;
  // node:test runs after-hooks in the order they were added: one hook, in reverse start order.
  t.after(async () => {
    try {
      if (provider) assert.ok(!provider.logs().includes(apiKey), "the API key reached a log");
    } finally {
      await provider?.close();
      await upstream?.close();
      work.cleanup();
    }
  });
  upstream = await startUpstream(work.dir);
  provider = await startProvider(work.dir, upstream, example(file), op, apiKey);
  return provider;
}

test("x.post.api.v1 sessions over h1 and h2 with gzip", async (t) => {
  const provider = await start(t, "x-post.mjs", "x.post.api.v1");
  for (const h2 of [false, true]) {
    const { status, report, stderr } = provider.notary("x.post.api.v1", { post_id: "20" }, { h2 });
    assert.equal(status, 0, stderr);
    assert.equal(report.alpn, h2 ? "h2" : "http/1.1");
    assert.equal(report.status, 200);
    assert.deepEqual(report.output, { status: 200, post_id: "20", author_id: "12", likes: 300000,
      body_sha256: documentSha256("2/tweets/20") });
    // gzip: the delivered response is much smaller than the document it decodes to.
    assert.ok(report.response_bytes < documentBytes("2/tweets/20").length / 2, String(report.response_bytes));
  }
});

test("a wrong secret gets the upstream 403", async (t) => {
  const provider = await start(t, "x-post.mjs", "x.post.api.v1", "sk-wrong-0123456789abcdef");
  const { status, report, stderr } = provider.notary("x.post.api.v1", { post_id: "20" });
  assert.equal(status, 0, stderr);
  assert.equal(report.status, 403);
  assert.deepEqual(report.output, { status: 403 });
});

test("configured op sessions, and refusals before and after the fetch", async (t) => {
  const provider = await start(t, "balance.mjs", "acme.balance.v1");
  for (const h2 of [false, true]) {
    const { status, report, stderr } = provider.notary("acme.balance.v1", { account: "42" },
      { h2, path: "/v1/accounts/42/balance" });
    assert.equal(status, 0, stderr);
    assert.deepEqual(report.output, { account: "42", status: 200, balance: "1234.50" });
    assert.ok(report.response_bytes < documentBytes("v1/accounts/42/balance").length);
  }
  // Refused before the fetch: the open fails with the handler's failure.
  let r = provider.notary("acme.balance.v1", { account: "4x" }, { path: "/v1/accounts/4x/balance" });
  assert.equal(r.status, 1);
  assert.match(r.stderr, /handler failed before fetch: handler error/);
  assert.ok(provider.logs().includes("params.account must be a string of 1 to 12 digits"));
  // Refused after the fetch: the session completes and the notary collects the error.
  r = provider.notary("acme.balance.v1", { account: "42" }, { path: "/v1/accounts/43/balance" });
  assert.equal(r.status, 3, r.stderr);
  assert.equal(r.report.output, null);
  assert.equal(r.report.output_error, "handler error");
  assert.ok(provider.logs().includes("the notary asked for /v1/accounts/43/balance, not account 42's balance"));
});
