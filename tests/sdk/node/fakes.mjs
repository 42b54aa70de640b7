// Test fakes for the Node handler library: a recording HTTP server standing in for a sidecar's
// control API (or for a proxy), a /handle caller, and bounded waits on sockets and conditions.
import { createServer, request } from "node:http";
import { connect } from "node:net";

export const CONTROL_TOKEN = "control-token-0123456789abcdef";
export const OTHER_TOKEN = "other-token-0123456789abcdefgh";

export function proof(path = "/") {
  return { v: 1, task_id: "t1", op: "x.post.api.v1", provider: "p.near", host: "api.qv.test", method: "GET",
    path, headers_before: [["Accept", "application/json"]], secret_len: 40, headers_after: [],
    tls_version: "TLSv1_3", cipher: "TLS_AES_128_GCM_SHA256", tls_profile: "p", alpn: "http/1.1",
    cert_sha256: "00".repeat(32), time: 1, status: 200, response_sha256: "11".repeat(32),
    body_sha256: "22".repeat(32), epoch: 1, pubkey: "33".repeat(32), sig: "44".repeat(64) };
}

export const FETCH_OK = () => [200, { status: 200, headers: [["Content-Type", "application/json"]],
  body_b64: "eyJhIjoxfQ==", raw_b64: "SFRUUC8xLjEgMjAwIE9LDQoNCnsiYSI6MX0=", proof: proof() }, {}];

// An HTTP server on a free loopback port that records each request and answers with
// reply(): [status, JSON value, extra headers], or null to stall until closed.
export async function recorder(reply = FETCH_OK) {
  const r = { requests: [], reply, url: "" };
  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      r.requests.push({ method: req.method, url: req.url, headers: req.headers, body: Buffer.concat(chunks).toString() });
      const answer = r.reply();
      if (!answer) return;
      const [status, value, extra] = answer;
      const body = JSON.stringify(value);
      res.writeHead(status, { ...extra, "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) });
      res.end(body);
    });
  });
  server.on("connect", (req, socket) => { r.requests.push({ method: "CONNECT", url: req.url }); socket.destroy(); });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  r.url = `http://127.0.0.1:${server.address().port}`;
  r.close = () => { server.closeAllConnections(); return new Promise((resolve) => server.close(resolve)); };
  return r;
}

export function handleBody(op = "x.post.api.v1", params = { post_id: "20" }) {
  return JSON.stringify({ session_id: "ab".repeat(16), task: { task_id: "t1", op, params, provider: "p.near" } });
}

// POST /handle to the handler at `port`; resolves to [status, parsed body].
export function callHandle(port, controlUrl, token, body = handleBody()) {
  const headers = { "Content-Type": "application/json" };
  if (controlUrl !== undefined) headers["X-QV-Control-URL"] = controlUrl;
  if (token !== undefined) headers["X-QV-Control-Token"] = token;
  return new Promise((resolve, reject) => {
    const req = request({ host: "127.0.0.1", port, path: "/handle", method: "POST", headers, agent: false, timeout: 10000 },
      (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () => resolve([res.statusCode, JSON.parse(Buffer.concat(chunks).toString())]));
      });
    req.on("timeout", () => req.destroy(new Error("no reply within 10 s")));
    req.on("error", reject);
    req.end(body);
  });
}

// A raw connection to the handler, resolved once connected.
export function rawConnection(port) {
  return new Promise((resolve, reject) => {
    const s = connect(port, "127.0.0.1", () => resolve(s));
    s.on("error", reject);
  });
}

// Resolves true when the peer closes `socket` within `ms`, false otherwise.
export function closedWithin(socket, ms) {
  if (socket.destroyed || socket.readableEnded) return Promise.resolve(true);
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), ms);
    const done = () => { clearTimeout(timer); resolve(true); };
    socket.on("close", done);
    socket.on("end", done);
    socket.on("error", done);
    socket.resume();
  });
}

export async function waitUntil(condition, ms = 5000) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (await condition()) return true;
    await new Promise((r) => setTimeout(r, 20));
  }
  return condition();
}
