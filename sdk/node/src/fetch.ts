// The fetch: one POST /local/fetch to the sidecar's control API, and its typed result.
//
// The request goes to the configured control URL only, through node:http with no agent: it
// reads no proxy from the environment and follows no redirect (a 3xx reply is an error). Every
// socket wait is bounded, and so are the whole call and the reply's size. Secret values go only
// in the `secret` list; one found in a public header refuses the fetch before anything is sent.
import { request } from "node:http";
import { Secret, containsSecret, redact, remember } from "./secret.js";

export const DEFAULT_FETCH_TIMEOUT_MS = 45_000; // the sidecar waits up to 10 s + 30 s
const MAX_REPLY_BYTES = 64 << 20;

export type Header = [name: string, value: string];
export type SecretHeader = [name: string, value: Secret | string];

/** What an op function asks the sidecar to fetch: public headers around the secret ones. */
export interface FetchRequest {
  headers?: Header[];
  secret?: SecretHeader[];
  headersAfter?: Header[];
}

/**
 * A fetch that gave no verified response. `kind` is the control API's code ("closed",
 * "result_timeout", "invalid_result", ...) or one of this library's: "unreachable", "redirect",
 * "bad_reply", "secret_in_public_header", "already_called", "bad_headers".
 */
export class FetchError extends Error {
  override name = "FetchError";
  readonly kind: string;
  readonly status: number | undefined;
  constructor(kind: string, message: string, status?: number) {
    super(`fetch failed (${kind}): ${redact(message)}`);
    this.kind = kind;
    this.status = status;
  }
}

/** The notary's signed statement about the exchange, as the sidecar verified it. */
export interface Proof {
  v: number;
  task_id: string;
  op: string;
  provider: string;
  host: string;
  method: string;
  path: string;
  headers_before: Header[];
  secret_len: number;
  headers_after: Header[];
  tls_version: string;
  cipher: string;
  tls_profile: string;
  alpn: string;
  cert_sha256: string;
  time: number;
  status: number;
  response_sha256: string;
  body_sha256: string;
  epoch: number;
  pubkey: string;
  sig: string;
}

/** The upstream response the notary proved: `body` decoded (gzip, br, ...), `raw` as sent. */
export class Response {
  constructor(
    readonly status: number,
    readonly headers: Header[],
    readonly body: Uint8Array,
    readonly raw: Uint8Array,
    readonly proof: Proof,
  ) {}

  /** The first header of that name (any case), or undefined. */
  header(name: string): string | undefined {
    const lower = name.toLowerCase();
    return this.headers.find(([n]) => n.toLowerCase() === lower)?.[1];
  }

  text(): string {
    return new TextDecoder("utf-8", { fatal: true }).decode(this.body);
  }

  json<T = any>(): T {
    return JSON.parse(this.text()) as T;
  }
}

function publicList(items: readonly unknown[] | undefined): Header[] {
  return (items ?? []).map((item) => {
    if (!Array.isArray(item) || item.length !== 2 || typeof item[0] !== "string")
      throw new FetchError("bad_headers", "a header is a [name, value] pair of texts");
    const [name, value] = item as [string, unknown];
    // A credential in a public list would be sent in the clear, to the notary too.
    if (value instanceof Secret || (typeof value === "string" && containsSecret(value)))
      throw new FetchError("secret_in_public_header", `header ${name} holds a secret value: secrets go only in the secret list`);
    if (typeof value !== "string") throw new FetchError("bad_headers", `header ${name}: the value is not text`);
    return [name, value];
  });
}

function secretList(items: readonly unknown[] | undefined): Header[] {
  return (items ?? []).map((item) => {
    if (!Array.isArray(item) || item.length !== 2 || typeof item[0] !== "string")
      throw new FetchError("bad_headers", "a header is a [name, value] pair of texts");
    const [name, value] = item as [string, unknown];
    if (value instanceof Secret) return [name, value.reveal()];
    if (typeof value !== "string") throw new FetchError("bad_headers", `secret header ${name}: the value is not text`);
    remember(value);
    return [name, value];
  });
}

/** POSTs the fetch to `controlUrl` (a configured, checked http:// URL); resolves to the verified response. */
export async function fetchThrough(controlUrl: string, token: Secret, sessionId: string, req: FetchRequest,
                                   timeoutMs: number = DEFAULT_FETCH_TIMEOUT_MS): Promise<Response> {
  const before = publicList(req.headers);
  const after = publicList(req.headersAfter);
  const secret = secretList(req.secret);
  const body = Buffer.from(JSON.stringify({ session_id: sessionId, headers_before: before, secret, headers_after: after }));
  const url = new URL(controlUrl);
  const [status, data] = await new Promise<[number, Buffer]>((resolve, reject) => {
    const fail = (e: FetchError) => {
      clearTimeout(whole);
      call.destroy();
      reject(e);
    };
    const call = request({
      host: url.hostname.replace(/^\[|\]$/g, ""), port: Number(url.port), path: "/local/fetch", method: "POST",
      agent: false, timeout: timeoutMs,
      headers: { "Content-Type": "application/json", "Content-Length": body.length,
                 "X-QV-Control-Token": token.reveal(), Connection: "close" },
    });
    const whole = setTimeout(() => fail(new FetchError("unreachable", "the control API's reply took too long")), timeoutMs);
    call.on("timeout", () => fail(new FetchError("unreachable", `control API ${controlUrl}: timed out`)));
    call.on("error", (e) => fail(new FetchError("unreachable", `control API ${controlUrl}: ${e.message}`)));
    call.on("response", (reply) => {
      const chunks: Buffer[] = [];
      let size = 0;
      reply.on("data", (chunk: Buffer) => {
        size += chunk.length;
        if (size > MAX_REPLY_BYTES) return fail(new FetchError("bad_reply", "the control API's reply is too large"));
        chunks.push(chunk);
      });
      reply.on("end", () => {
        clearTimeout(whole);
        resolve([reply.statusCode ?? 0, Buffer.concat(chunks)]);
      });
      reply.on("error", (e) => fail(new FetchError("unreachable", `control API ${controlUrl}: ${e.message}`)));
    });
    call.end(body);
  });
  body.fill(0); // it held the credential
  return judge(status, data);
}

function judge(status: number, data: Buffer): Response {
  if (status >= 300 && status < 400)
    throw new FetchError("redirect", `the control API answered HTTP ${status}; redirects are not followed`, status);
  let value: any;
  try {
    value = JSON.parse(data.toString("utf8"));
  } catch {
    throw new FetchError("bad_reply", `the control API's reply (HTTP ${status}) is not JSON`, status);
  }
  if (status !== 200) {
    const ok = value !== null && typeof value === "object";
    throw new FetchError(String(ok && value.kind ? value.kind : "bad_reply"), String(ok && value.error ? value.error : "?"), status);
  }
  try {
    const pairs = (list: unknown): Header[] =>
      (list as unknown[][]).map(([n, v]) => { if (typeof n !== "string" || typeof v !== "string") throw new Error("header"); return [n, v]; });
    const b64 = (text: unknown): Uint8Array => {
      if (typeof text !== "string" || !/^[A-Za-z0-9+/]*={0,2}$/.test(text)) throw new Error("base64");
      return new Uint8Array(Buffer.from(text, "base64"));
    };
    if (typeof value.status !== "number" || typeof value.proof !== "object" || value.proof === null) throw new Error("members");
    const proof = { ...value.proof, headers_before: pairs(value.proof.headers_before), headers_after: pairs(value.proof.headers_after) } as Proof;
    return new Response(value.status, pairs(value.headers), b64(value.body_b64), b64(value.raw_b64), proof);
  } catch (e) {
    throw new FetchError("bad_reply", `the control API's reply is not a fetch result (${(e as Error).message})`);
  }
}
