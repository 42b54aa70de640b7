// The handler service: settings, the /handle listener, and the run of one op function.
//
// The sidecars it serves (control URL and token each) are configured, never taken from a
// request: a /handle call naming another URL, or carrying another token, gets 403 before
// anything is sent. Every socket wait and the whole request are bounded, and so is the number of
// connections: one more is closed at once without a reply.
import { createServer } from "node:http";
import { isIP } from "node:net";
import { timingSafeEqual } from "node:crypto";
import { DEFAULT_FETCH_TIMEOUT_MS, FetchError, fetchThrough } from "./fetch.js";
import { ConfigError, Secret, containsSecret, redact } from "./secret.js";
const MAX_BODY = 1 << 20;
function checkControlUrl(text) {
    const url = text.trim().replace(/\/+$/, "");
    let parsed;
    try {
        parsed = new URL(url);
    }
    catch {
        parsed = undefined;
    }
    const host = parsed?.hostname.replace(/^\[|\]$/g, "") ?? "";
    if (!parsed || parsed.protocol !== "http:" || !isLoopback(host) || !parsed.port ||
        parsed.pathname !== "/" || parsed.search || parsed.username || url !== `http://${parsed.host}`)
        throw new ConfigError(`control URL ${JSON.stringify(url)} is not http://LOOPBACK-ADDRESS:PORT`);
    return url;
}
function isLoopback(host) {
    return (isIP(host) === 4 && host.startsWith("127.")) || host === "::1";
}
function parseListen(text) {
    const colon = text.lastIndexOf(":");
    const host = text.slice(0, colon).replace(/^\[|\]$/g, "");
    const port = Number(text.slice(colon + 1));
    if (colon < 0 || !isLoopback(host) || !Number.isInteger(port) || port < 0 || port > 65535)
        throw new ConfigError(`listen address ${JSON.stringify(text)} is not LOOPBACK-ADDRESS:PORT`);
    return [host, port];
}
const split = (text) => text.split(",").map((s) => s.trim()).filter((s) => s);
function escapeControls(text) {
    // eslint-disable-next-line no-control-regex
    return text.replace(/[\u0000-\u001f\u007f-\u009f]/g, (c) => `\\x${c.charCodeAt(0).toString(16).padStart(2, "0")}`);
}
/** A provider's local handler: register op functions with `op`, then `serve`. */
export class Handler {
    sidecars;
    ioTimeoutMs;
    maxConnections;
    fetchTimeoutMs;
    #listen;
    #ops = new Map();
    #log;
    #server;
    constructor(options) {
        if (!options.sidecars?.length)
            throw new ConfigError("a handler serves at least one sidecar (control URL and token)");
        this.sidecars = options.sidecars.map((s) => {
            if (!(s.controlToken instanceof Secret) || s.controlToken.reveal().length < 16)
                throw new ConfigError("a control token is a Secret of at least 16 characters");
            return { controlUrl: checkControlUrl(s.controlUrl), controlToken: s.controlToken };
        });
        this.#listen = parseListen(options.listen ?? "127.0.0.1:9000");
        this.ioTimeoutMs = options.ioTimeoutMs ?? 10_000;
        this.maxConnections = options.maxConnections ?? 64;
        this.fetchTimeoutMs = options.fetchTimeoutMs ?? DEFAULT_FETCH_TIMEOUT_MS;
        if (!(this.ioTimeoutMs > 0 && this.fetchTimeoutMs > 0 && this.maxConnections >= 1))
            throw new ConfigError("timeouts and maxConnections must be positive");
        const sink = options.log ?? ((line) => process.stderr.write(line + "\n"));
        this.#log = (line) => sink(escapeControls(redact(line)));
    }
    /**
     * Settings from QV_HANDLER_LISTEN, QV_HANDLER_CONTROL_URL (comma-separated),
     * QV_HANDLER_CONTROL_TOKEN or QV_HANDLER_CONTROL_TOKEN_FILE (one token, or one per URL),
     * QV_HANDLER_IO_TIMEOUT_MS and QV_HANDLER_MAX_CONNECTIONS.
     */
    static fromEnv(env = process.env) {
        const urls = split(env.QV_HANDLER_CONTROL_URL ?? "http://127.0.0.1:8788");
        const tokens = split(Secret.fromEnv("QV_HANDLER_CONTROL_TOKEN", env).reveal()).map((t) => new Secret(t));
        if (tokens.length !== 1 && tokens.length !== urls.length)
            throw new ConfigError("QV_HANDLER_CONTROL_TOKEN holds one token, or one per control URL");
        const number = (name, fallback) => {
            const value = Number(env[name] ?? fallback);
            if (!Number.isInteger(value) || value <= 0)
                throw new ConfigError(`${name} is a positive number`);
            return value;
        };
        return new Handler({
            sidecars: urls.map((controlUrl, i) => ({ controlUrl, controlToken: tokens[tokens.length === 1 ? 0 : i] })),
            listen: env.QV_HANDLER_LISTEN ?? "127.0.0.1:9000",
            ioTimeoutMs: number("QV_HANDLER_IO_TIMEOUT_MS", 10_000),
            maxConnections: number("QV_HANDLER_MAX_CONNECTIONS", 64),
        });
    }
    /** A credential from the environment variable `name` or the file named by `name`_FILE. */
    static secret(name, env = process.env) {
        return Secret.fromEnv(name, env);
    }
    /** `fn(task, fetch)` runs the op's sessions; what it returns (or resolves to) is the output. */
    op(name, fn) {
        this.#ops.set(name, fn);
        return this;
    }
    /** Binds the listener and serves; resolves to the bound address once listening. */
    async serve() {
        const io = this.ioTimeoutMs;
        const server = createServer({
            requestTimeout: io, // the whole request
            headersTimeout: io,
            connectionsCheckingInterval: Math.max(50, Math.min(1000, Math.floor(io / 4))),
            keepAliveTimeout: io,
        }, (req, res) => void this.#serveRequest(req, res));
        // Any local process can open connections: beyond the bound Node closes them at once.
        server.maxConnections = this.maxConnections;
        // A socket that waits longer than the I/O timeout for anything (a silent client, one that
        // never reads its reply) is destroyed.
        server.setTimeout(io, (socket) => socket.destroy());
        this.#server = server;
        await new Promise((resolve, reject) => {
            server.once("error", reject);
            server.listen(this.#listen[1], this.#listen[0], () => resolve());
        });
        const address = server.address();
        const shown = address.address.includes(":") ? `[${address.address}]` : address.address;
        this.#log(`qv-handler: listening on ${shown}:${address.port}, control API at ${this.sidecars.map((s) => s.controlUrl).join(", ")}`);
        return { host: address.address, port: address.port };
    }
    /** Stops listening and closes every connection. */
    async close() {
        const server = this.#server;
        if (!server)
            return;
        this.#server = undefined;
        server.closeAllConnections();
        await new Promise((resolve) => server.close(() => resolve()));
    }
    async #serveRequest(req, res) {
        const reply = (status, value) => {
            const body = JSON.stringify(value);
            res.writeHead(status, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body), Connection: "close" });
            res.end(body);
        };
        const error = (status, text) => reply(status, { error: redact(text) });
        try {
            if (req.method !== "POST" || req.url !== "/handle")
                return error(404, "only POST /handle is served");
            const sidecar = this.#sidecarFor(req);
            if (typeof sidecar === "string") {
                this.#log(`qv-handler: /handle refused: ${sidecar}`);
                return error(sidecar.startsWith("missing") ? 400 : 403, sidecar);
            }
            const body = await readBody(req);
            if (body === undefined)
                return error(413, "request too large");
            let task;
            try {
                const doc = JSON.parse(body.toString("utf8"));
                const t = doc.task;
                if (typeof doc.session_id !== "string" || typeof t?.task_id !== "string" || typeof t.op !== "string" ||
                    typeof t.provider !== "string")
                    throw new Error();
                task = { sessionId: doc.session_id, taskId: t.task_id, op: t.op, params: t.params, provider: t.provider };
            }
            catch {
                return error(400, "body is not {session_id, task}");
            }
            // While the op waits for the notary (up to 40 s) the connection is rightly quiet: only
            // reading the request and writing the reply are bounded by the I/O timeout.
            req.socket.setTimeout(0);
            const [status, value] = await this.#run(task, sidecar);
            req.socket.setTimeout(this.ioTimeoutMs, () => req.socket.destroy());
            reply(status, value);
        }
        catch (e) {
            // A client that left or stalled (its socket is gone), or a fault of this library.
            if (!res.headersSent && !res.destroyed)
                error(400, "unreadable request");
            else
                res.destroy();
            if (!req.destroyed)
                this.#log(`qv-handler: request failed: ${e?.message ?? e}`);
        }
    }
    #sidecarFor(req) {
        const named = req.headers["x-qv-control-url"];
        const token = req.headers["x-qv-control-token"];
        if (typeof named !== "string" || typeof token !== "string")
            return "missing X-QV-Control-URL or X-QV-Control-Token";
        // Any local process can call /handle: were the fetch sent to the URL the caller names, the
        // caller would receive the credential. Only a configured sidecar gets it, and only with its
        // own token (while a sidecar restarts, another process may bind its port).
        const url = named.replace(/\/+$/, "");
        const sidecar = this.sidecars.find((s) => s.controlUrl === url);
        if (!sidecar)
            return "X-QV-Control-URL is not this handler's control URL";
        const given = Buffer.from(token);
        const expected = Buffer.from(sidecar.controlToken.reveal());
        if (given.length !== expected.length || !timingSafeEqual(given, expected))
            return "X-QV-Control-Token is not the control token of that sidecar";
        return sidecar;
    }
    async #run(task, sidecar) {
        const fn = this.#ops.get(task.op);
        const about = `session ${task.sessionId} (op ${task.op}, task ${task.taskId})`;
        if (!fn)
            return [200, { error: `op ${task.op} is not served by this handler` }];
        let fetched = false;
        const fetch = async (request) => {
            if (fetched)
                throw new FetchError("already_called", "fetch was already called for this session");
            fetched = true;
            return fetchThrough(sidecar.controlUrl, sidecar.controlToken, task.sessionId, request, this.fetchTimeoutMs);
        };
        try {
            const output = await fn(task, fetch);
            const body = { json: output === undefined ? null : output };
            if (containsSecret(JSON.stringify(body)))
                throw new Error("the output holds a secret value");
            this.#log(`qv-handler: ${about} answered`);
            return [200, body];
        }
        catch (e) {
            const text = redact(e instanceof Error ? e.message || e.name : String(e));
            this.#log(`qv-handler: ${about} failed: ${text}`);
            return [200, { error: text }];
        }
    }
}
function readBody(req) {
    return new Promise((resolve, reject) => {
        const declared = Number(req.headers["content-length"] ?? 0);
        if (declared > MAX_BODY)
            return resolve(undefined);
        const chunks = [];
        let size = 0;
        req.on("data", (chunk) => {
            size += chunk.length;
            if (size > MAX_BODY) {
                req.destroy();
                resolve(undefined);
            }
            else
                chunks.push(chunk);
        });
        req.on("end", () => resolve(Buffer.concat(chunks)));
        req.on("error", reject);
        req.on("close", () => reject(new Error("the client closed the connection")));
    });
}
