// The safety rules of the Node handler library, each against a fake control API: which /handle
// calls may cause a fetch, where the fetch may go, the bounds on waits and connections, and
// where secret values may appear.
import { spawn } from "node:child_process";
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { inspect } from "node:util";
import { CONTROL_TOKEN, OTHER_TOKEN, callHandle, closedWithin, handleBody, rawConnection, recorder, waitUntil } from "./fakes.mjs";

const moduleUrl = process.env.QV_HANDLER_NODE_MODULE ?? new URL("../../../sdk/node/dist/index.js", import.meta.url).href;
const { ConfigError, FetchError, Handler, Secret } = await import(moduleUrl);

const API_KEY = "sk-live-0123456789abcdef-VERY-SECRET";

// A Handler on a free loopback port whose op x.post.api.v1 runs op(task, fetch); its log lines
// are collected in `lines`.
async function served(t, sidecars, op, settings = {}) {
  const key = new Secret(API_KEY);
  const lines = [];
  const calls = [];
  const handler = new Handler({ sidecars, listen: "127.0.0.1:0", log: (l) => lines.push(l), ...settings });
  handler.op("x.post.api.v1", async (task, fetch) => {
    calls.push(task);
    if (op) return op(task, fetch);
    const r = await fetch({ headers: [["Accept", "application/json"]], secret: [["X-Api-Key", key]] });
    return { status: r.status, a: r.json().a };
  });
  const { port } = await handler.serve();
  t.after(() => handler.close());
  return { port, lines, calls, handler };
}

const sidecar = (url, token = CONTROL_TOKEN) => ({ controlUrl: url, controlToken: new Secret(token) });

test("only the configured control URL with its token causes a fetch", async (t) => {
  const control = await recorder();
  const stranger = await recorder();
  t.after(() => Promise.all([control.close(), stranger.close()]));
  const s = await served(t, [sidecar(control.url)]);
  const cases = [
    ["wrong token", control.url, "x".repeat(CONTROL_TOKEN.length), 403],
    ["token one byte longer", control.url, CONTROL_TOKEN + "0", 403],
    ["token missing", control.url, undefined, 400],
    ["another control URL", stranger.url, CONTROL_TOKEN, 403],
    ["configured URL with a path", control.url + "/x", CONTROL_TOKEN, 403],
  ];
  for (const [name, url, token, status] of cases) {
    const [got, body] = await callHandle(s.port, url, token);
    assert.equal(got, status, name);
    assert.ok(body.error, name);
  }
  assert.deepEqual(s.calls, [], "the op ran for a refused call");
  assert.deepEqual(control.requests, []);
  assert.deepEqual(stranger.requests, []);
  assert.deepEqual(await callHandle(s.port, control.url + "/", CONTROL_TOKEN), [200, { json: { status: 200, a: 1 } }]);
  assert.equal(control.requests[0].url, "/local/fetch");
  assert.equal(control.requests[0].headers["x-qv-control-token"], CONTROL_TOKEN);
});

test("one handler serves several sidecars, each with its own token", async (t) => {
  const first = await recorder();
  const second = await recorder();
  t.after(() => Promise.all([first.close(), second.close()]));
  const s = await served(t, [sidecar(first.url), sidecar(second.url, OTHER_TOKEN)]);
  assert.equal((await callHandle(s.port, second.url, CONTROL_TOKEN))[0], 403);
  assert.equal((await callHandle(s.port, first.url, OTHER_TOKEN))[0], 403);
  assert.deepEqual([first.requests.length, second.requests.length], [0, 0]);
  assert.equal((await callHandle(s.port, second.url, OTHER_TOKEN))[0], 200);
  assert.deepEqual([first.requests.length, second.requests.length], [0, 1]);
  assert.equal(second.requests[0].headers["x-qv-control-token"], OTHER_TOKEN);
  assert.equal((await callHandle(s.port, first.url, CONTROL_TOKEN))[0], 200);
  assert.deepEqual([first.requests.length, second.requests.length], [1, 1]);

  const h = Handler.fromEnv({ QV_HANDLER_CONTROL_URL: "http://127.0.0.1:1001, http://127.0.0.1:1002/",
    QV_HANDLER_CONTROL_TOKEN: `${CONTROL_TOKEN},${OTHER_TOKEN}` });
  assert.deepEqual(h.sidecars.map((x) => [x.controlUrl, x.controlToken.reveal()]),
    [["http://127.0.0.1:1001", CONTROL_TOKEN], ["http://127.0.0.1:1002", OTHER_TOKEN]]);
  for (const bad of [{ QV_HANDLER_CONTROL_TOKEN: "short" },
    { QV_HANDLER_CONTROL_URL: "http://example.com:8788", QV_HANDLER_CONTROL_TOKEN: CONTROL_TOKEN },
    { QV_HANDLER_CONTROL_URL: "https://127.0.0.1:8788", QV_HANDLER_CONTROL_TOKEN: CONTROL_TOKEN },
    { QV_HANDLER_LISTEN: "0.0.0.0:9000", QV_HANDLER_CONTROL_TOKEN: CONTROL_TOKEN }, {}]) {
    assert.throws(() => Handler.fromEnv(bad), (e) => e instanceof ConfigError && !e.message.includes(CONTROL_TOKEN),
      JSON.stringify(Object.keys(bad)));
  }
});

test("a redirect from the control API is not followed", async (t) => {
  const elsewhere = await recorder();
  t.after(() => elsewhere.close());
  for (const code of [301, 302, 303, 307, 308]) {
    const control = await recorder(() => [code, {}, { Location: elsewhere.url + "/local/fetch" }]);
    const s = await served(t, [sidecar(control.url)]);
    const [status, body] = await callHandle(s.port, control.url, CONTROL_TOKEN);
    await s.handler.close();
    await control.close();
    assert.equal(status, 200, String(code));
    assert.match(body.error, /redirect/, String(code));
    assert.equal(control.requests.length, 1, String(code));
    assert.deepEqual(elsewhere.requests, [], `${code}: the fetch followed the redirect`);
  }
});

test("proxy variables in the environment are ignored", async (t) => {
  // The handler runs in a process started with the variables set, as a provider's would: a client
  // that reads them once (at start, or when it first sends) must not see them later.
  const proxy = await recorder();
  const control = await recorder();
  t.after(() => Promise.all([control.close(), proxy.close()]));
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => k.toLowerCase() !== "no_proxy"));
  for (const n of ["http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"]) env[n] = proxy.url;
  Object.assign(env, { NODE_USE_ENV_PROXY: "1", QV_HANDLER_LISTEN: "127.0.0.1:0", QV_HANDLER_CONTROL_URL: control.url,
    QV_HANDLER_CONTROL_TOKEN: CONTROL_TOKEN });
  const script = `const { Handler } = await import(${JSON.stringify(moduleUrl)});
    const h = Handler.fromEnv();
    h.op("x.post.api.v1", async (task, fetch) => (await fetch({ secret: [["X-Api-Key", "k".repeat(16)]] })).status);
    await h.serve();`;
  const child = spawn(process.execPath, ["--input-type=module", "-e", script], { env, stdio: ["ignore", "ignore", "pipe"] });
  t.after(() => child.kill());
  const port = await new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), 10000);
    let seen = "";
    child.stderr.on("data", (d) => {
      seen += d;
      const m = seen.match(/qv-handler: listening on 127\.0\.0\.1:(\d+),/);
      if (m) { clearTimeout(timer); resolve(Number(m[1])); }
    });
  });
  assert.ok(port, "the handler did not start");
  assert.equal((await callHandle(port, control.url, CONTROL_TOKEN))[0], 200);
  assert.deepEqual(proxy.requests, [], "the fetch went through the proxy");
  assert.equal(control.requests.length, 1);
});

test("a secret goes only in the secret list", async (t) => {
  const control = await recorder();
  t.after(() => control.close());
  const key = new Secret(API_KEY);
  const cases = [
    ["Secret as a public header", [["X-Api-Key", key]], []],
    ["revealed text in a public header", [["Authorization", "Bearer " + key.reveal()]], []],
    ["Secret after the secret list", [], [["X-Api-Key", key]]],
  ];
  for (const [name, headers, headersAfter] of cases) {
    const raised = [];
    const s = await served(t, [sidecar(control.url)], async (task, fetch) => {
      try {
        return await fetch({ headers, secret: [["X-Other", "x"]], headersAfter });
      } catch (e) {
        raised.push(e instanceof FetchError && e.kind);
        throw e;
      }
    });
    const [, body] = await callHandle(s.port, control.url, CONTROL_TOKEN);
    await s.handler.close();
    assert.deepEqual(raised, ["secret_in_public_header"], name);
    assert.ok(!body.error.includes(API_KEY), name);
  }
  assert.throws(() => "Bearer " + key, TypeError, "a Secret turned into text by accident");
  assert.deepEqual(control.requests, [], "a secret was sent in a public header");
  const s = await served(t, [sidecar(control.url)]);
  assert.equal((await callHandle(s.port, control.url, CONTROL_TOKEN))[0], 200);
  const sent = control.requests[0].body;
  assert.ok(sent.includes(`"secret":[["X-Api-Key","${API_KEY}"]]`), sent);
  assert.equal(sent.split(API_KEY).length, 2);
});

test("a stalled client is cut off", async (t) => {
  const control = await recorder();
  t.after(() => control.close());
  const s = await served(t, [sidecar(control.url)], undefined, { ioTimeoutMs: 300 });
  const head = "POST /handle HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n";
  const cases = [["silent", "", 0], ["half a head", head.slice(0, 20), 0], ["half a body", head + "{", 0],
    ["trickling one byte at a time", head, 100]];
  for (const [name, data, pause] of cases) {
    const socket = await rawConnection(s.port);
    const started = Date.now();
    let closed = false;
    if (pause) {
      for (const ch of data) { // each byte well within the per-wait timeout
        if (socket.destroyed) break;
        socket.write(ch);
        if ((closed = await closedWithin(socket, pause))) break;
      }
    } else if (data) socket.write(data);
    closed = closed || await closedWithin(socket, 3000);
    socket.destroy();
    assert.ok(closed, `${name}: the connection is still open`);
    assert.ok(Date.now() - started < 3000, `${name}: took ${Date.now() - started} ms`);
  }
});

test("a stalled control API fails the fetch", async (t) => {
  const control = await recorder(() => null);
  t.after(() => control.close());
  const s = await served(t, [sidecar(control.url)], undefined, { fetchTimeoutMs: 500 });
  const started = Date.now();
  const [status, body] = await callHandle(s.port, control.url, CONTROL_TOKEN);
  assert.equal(status, 200);
  assert.match(body.error, /unreachable/);
  assert.ok(Date.now() - started < 5000);
});

test("connections beyond the bound are closed at once", async (t) => {
  const control = await recorder();
  t.after(() => control.close());
  const s = await served(t, [sidecar(control.url)], undefined, { maxConnections: 2, ioTimeoutMs: 5000 });
  const idle = [await rawConnection(s.port), await rawConnection(s.port)];
  const extra = await rawConnection(s.port);
  assert.ok(await closedWithin(extra, 2000), "a connection beyond the bound was kept");
  for (const socket of idle) socket.destroy();
  assert.ok(await waitUntil(async () => {
    try { return (await callHandle(s.port, control.url, CONTROL_TOKEN))[0] === 200; } catch { return false; }
  }), "no connection served after the idle ones left");
});

test("no secret in logs, errors or replies", async (t) => {
  const key = new Secret(API_KEY);
  const echo = () => [400, { error: `invalid headers: value ${API_KEY} refused`, kind: "invalid_headers" }, {}];
  const cases = [
    ["fetch error echoing the secret", echo, async (task, fetch) => fetch({ secret: [["X-Api-Key", key]] }), "invalid_headers"],
    ["error text holding the secret", undefined, async (task, fetch) => {
      await fetch({ secret: [["X-Api-Key", key]] });
      throw new Error(`upstream refused key ${key.reveal()}`);
    }, "upstream refused key"],
    ["output holding the secret", undefined, async (task, fetch) => {
      await fetch({ secret: [["X-Api-Key", key.withPrefix("Bearer ")]] });
      return { key: key.reveal() };
    }, "output holds a secret"],
  ];
  for (const [name, reply, op, expected] of cases) {
    const control = await recorder(reply);
    const s = await served(t, [sidecar(control.url)], op);
    const [status, body] = await callHandle(s.port, control.url, CONTROL_TOKEN);
    await s.handler.close();
    await control.close();
    const logs = s.lines.join("\n");
    assert.equal(status, 200, name);
    assert.ok(body.error.includes(expected), `${name}: ${body.error}`);
    assert.ok(!JSON.stringify(body).includes(API_KEY), name);
    assert.ok(logs.includes(expected), `${name}: ${logs}`);
    assert.ok(!logs.includes(API_KEY) && !logs.includes(CONTROL_TOKEN), name);
  }
  assert.ok(!new FetchError("invalid_headers", `bad ${API_KEY}`).message.includes(API_KEY));
  assert.ok(!`${inspect(key)} ${JSON.stringify({ key })} ${inspect(key.withPrefix("Bearer "))}`.includes(API_KEY));
});

test("the credential comes from the environment or a file", (t) => {
  const dir = mkdtempSync(join(tmpdir(), "qv-sdk-"));
  t.after(() => rmSync(dir, { recursive: true }));
  const file = join(dir, "api.key");
  writeFileSync(file, API_KEY + "\n");
  assert.equal(Secret.fromEnv("K", { K_FILE: file }).reveal(), API_KEY);
  assert.equal(Secret.fromEnv("K", { K: API_KEY }).reveal(), API_KEY);
  for (const env of [{}, { K: "" }, { K_FILE: join(dir, "missing") }, { K: API_KEY, K_FILE: file }]) {
    assert.throws(() => Secret.fromEnv("K", env), (e) => e instanceof ConfigError && e.message.includes("K") &&
      !e.message.includes(API_KEY), JSON.stringify(Object.keys(env)));
  }
});

test("an op that takes longer than the I/O timeout still answers", async (t) => {
  // The /handle connection is quiet while the op waits for the notary (up to 40 s): only the
  // request's reading and the reply's writing are bounded by the I/O timeout.
  const control = await recorder();
  t.after(() => control.close());
  const s = await served(t, [sidecar(control.url)], async () => {
    await new Promise((r) => setTimeout(r, 1000));
    return { slow: true };
  }, { ioTimeoutMs: 300 });
  assert.deepEqual(await callHandle(s.port, control.url, CONTROL_TOKEN), [200, { json: { slow: true } }]);
});
