// Whole sessions on loopback for the handler libraries' tests: nginx standing in for the
// upstream host (TLS 1.3 with a CA made here, h2, gzip, 403 without the right bearer key), an
// example handler as a child process, the real qv-sidecar, and qv-notary running one session.
// The executables come from the environment CTest sets: QV_SIDECAR_EXE and QV_NOTARY_EXE.
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, statSync, unlinkSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";

export const HOST = "api.qv.test";
export const ACCOUNT = "sdk-provider.near";
export const API_KEY = "sk-e2e-" + randomBytes(12).toString("hex");
const POST = { data: { id: "20", text: "just setting up my twttr ".repeat(40), author_id: "12",
  public_metrics: { like_count: 300000 } } };
const BALANCE = { account: "42", balance: "1234.50", currency: "EUR", padding: "x".repeat(2000) };
const DOCUMENTS = { "2/tweets/20": POST, "v1/accounts/42/balance": BALANCE, "v1/accounts/43/balance": BALANCE };

export const documentBytes = (path) => Buffer.from(JSON.stringify(DOCUMENTS[path]));
export const documentSha256 = (path) => createHash("sha256").update(documentBytes(path)).digest("hex");

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A port of 127.0.0.1 that is free now, picked at random below the kernel's ephemeral range: one
// read from a port-0 listen may be taken by any other connection before its server binds it.
function tryPort(port) {
  return new Promise((resolve) => {
    const s = createServer();
    s.on("error", () => resolve(false));
    s.listen(port, "127.0.0.1", () => s.close(() => resolve(true)));
  });
}
export async function freePort() {
  let low = 32768;
  try { low = Number(readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").split(/\s+/)[0]) || low; } catch {}
  for (let i = 0; i < 200; i++) {
    const port = low >= 11000 ? 10000 + Math.floor(Math.random() * (low - 10000))
                              : 20000 + Math.floor(Math.random() * 40000);
    if (await tryPort(port)) return port;
  }
  throw new Error("no free port below the ephemeral range");
}

// Waits (at most `ms`) for `pattern` in the log file; null when the process ends first or time runs out.
async function waitForLine(log, child, pattern, ms = 15000) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    const found = readFileSync(log, "utf8").match(pattern);
    if (found) return found;
    if (child.exitCode !== null || child.signalCode !== null) return null;
    await sleep(50);
  }
  return null;
}

async function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((r) => child.once("exit", r));
  child.kill("SIGTERM");
  const timer = setTimeout(() => child.kill("SIGKILL"), 10000);
  await ended;
  clearTimeout(timer);
}

function spawnLogged(cmd, args, log, env = process.env) {
  const fd = openSync(log, "a");
  const child = spawn(cmd, args, { env, stdio: ["ignore", fd, fd] });
  closeSync(fd);
  return child;
}

export function workdir() {
  const dir = mkdtempSync(join(tmpdir(), "qv-sdk-"));
  return { dir, cleanup: () => rmSync(dir, { recursive: true, force: true }) };
}

// nginx on a free loopback port, serving DOCUMENTS to requests with the bearer API_KEY.
export async function startUpstream(work) {
  const ssl = (...args) => execFileSync("openssl", args, { cwd: work, stdio: "ignore" });
  writeFileSync(join(work, "server.ext"), `subjectAltName=DNS:${HOST}\nbasicConstraints=CA:FALSE\n` +
    "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
  ssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key",
    "-out", "ca.pem", "-days", "2", "-subj", "/CN=qv sdk test CA", "-addext", "basicConstraints=critical,CA:TRUE",
    "-addext", "keyUsage=critical,keyCertSign");
  ssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "server.key",
    "-out", "server.csr", "-subj", `/CN=${HOST}`);
  ssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
    "-out", "server.pem", "-days", "2", "-extfile", "server.ext");
  for (const [path, value] of Object.entries(DOCUMENTS)) {
    mkdirSync(dirname(join(work, "www", path)), { recursive: true });
    writeFileSync(join(work, "www", path), JSON.stringify(value));
  }
  mkdirSync(join(work, "tmp"));
  const pidfile = join(work, "nginx.pid");
  for (let attempt = 0; attempt < 10; attempt++) { // nginx cannot report a port it picked
    const port = await freePort();
    writeFileSync(join(work, "nginx.conf"), nginxConf(work, port));
    if (existsSync(pidfile)) unlinkSync(pidfile);
    const child = spawnLogged("nginx", ["-p", work, "-c", join(work, "nginx.conf")], join(work, "nginx.log"));
    const deadline = Date.now() + 10000;
    while (Date.now() < deadline && child.exitCode === null) {
      if (existsSync(pidfile) && statSync(pidfile).size > 0)
        return { port, caFile: join(work, "ca.pem"), close: () => stop(child) };
      await sleep(50);
    }
    await stop(child);
  }
  throw new Error("nginx did not start: " + readFileSync(join(work, "nginx.log"), "utf8"));
}

function nginxConf(w, port) {
  return `daemon off;
master_process off;
worker_processes 1;
pid ${w}/nginx.pid;
error_log stderr warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path ${w}/tmp; proxy_temp_path ${w}/tmp; fastcgi_temp_path ${w}/tmp;
  uwsgi_temp_path ${w}/tmp; scgi_temp_path ${w}/tmp;
  types { }
  default_type application/json;
  gzip on; gzip_types application/json; gzip_min_length 1;
  server {
    listen 127.0.0.1:${port} ssl http2;
    server_name ${HOST};
    ssl_certificate ${w}/server.pem;
    ssl_certificate_key ${w}/server.key;
    ssl_protocols TLSv1.3;
    root ${w}/www;
    if ($http_authorization != "Bearer ${API_KEY}") { return 403; }
    location / { }
  }
}
`;
}

// An example handler (a command line) and qv-sidecar serving `op`, paired through a control URL
// and token made here; both on free loopback ports. The API key reaches the handler in a file.
export async function startProvider(work, upstream, handlerCmd, op, apiKey = API_KEY) {
  const notarySeed = randomBytes(32).toString("hex");
  const notaryPub = execFileSync(process.env.QV_NOTARY_EXE, ["--show-key"],
    { env: { ...process.env, QV_NOTARY_KEY: notarySeed } }).toString().trim();
  const token = randomBytes(16).toString("hex");
  const keyFile = join(work, "api.key");
  writeFileSync(keyFile, apiKey + "\n");
  const handlerLog = join(work, "handler.log");
  const sidecarLog = join(work, "sidecar.log");
  for (let attempt = 0; attempt < 5; attempt++) {
    const controlPort = await freePort();
    writeFileSync(handlerLog, "");
    writeFileSync(sidecarLog, "");
    const handler = spawnLogged(handlerCmd[0], handlerCmd.slice(1), handlerLog, { ...process.env,
      QV_HANDLER_LISTEN: "127.0.0.1:0", QV_HANDLER_CONTROL_URL: `http://127.0.0.1:${controlPort}`,
      QV_HANDLER_CONTROL_TOKEN: token, QV_API_KEY_FILE: keyFile });
    const found = await waitForLine(handlerLog, handler, /^qv-handler: listening on 127\.0\.0\.1:(\d+),/m);
    if (!found) throw new Error("the handler did not start: " + readFileSync(handlerLog, "utf8"));
    const sidecar = spawnLogged(process.env.QV_SIDECAR_EXE, ["--listen", "127.0.0.1:0", "--account-id", ACCOUNT,
      "--op", `${op}=${HOST}`, "--trusted-key", notaryPub, "--dial", `${HOST}=127.0.0.1:${upstream.port}`,
      "--handler-url", `http://127.0.0.1:${found[1]}`, "--control-listen", `127.0.0.1:${controlPort}`],
    sidecarLog, { ...process.env, QV_LOG: "info", QV_LOG_STYLE: "never", QV_CONTROL_TOKEN: token });
    const pub = await waitForLine(sidecarLog, sidecar, /sidecar for .* listening on 127\.0\.0\.1:(\d+), ops:/);
    const control = pub && await waitForLine(sidecarLog, sidecar, /control API on 127\.0\.0\.1:\d+ /);
    if (pub && control) {
      const url = `http://127.0.0.1:${pub[1]}`;
      return {
        url,
        logs: () => readFileSync(handlerLog, "utf8") + readFileSync(sidecarLog, "utf8"),
        close: () => Promise.all([stop(sidecar), stop(handler)]),
        // Runs one session: qv-notary's exit status, its JSON report (or null) and its stderr.
        notary(opName, params, { h2 = false, path } = {}) {
          const args = ["--sidecar", url, "--op", opName, "--params", JSON.stringify(params), "--ca-file",
            upstream.caFile, "--json", ...(h2 ? ["--h2"] : []), ...(path ? ["--path", path] : [])];
          const done = spawnSync(process.env.QV_NOTARY_EXE, args, { timeout: 120000, encoding: "utf8",
            env: { ...process.env, QV_NOTARY_KEY: notarySeed } });
          const report = done.stdout.trim().startsWith("{") ? JSON.parse(done.stdout) : null;
          return { status: done.status, report, stderr: done.stderr };
        },
      };
    }
    await stop(sidecar);
    await stop(handler);
  }
  throw new Error("qv-sidecar did not start: " + readFileSync(sidecarLog, "utf8"));
}
