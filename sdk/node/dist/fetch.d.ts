import { Secret } from "./secret.js";
export declare const DEFAULT_FETCH_TIMEOUT_MS = 45000;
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
export declare class FetchError extends Error {
    name: string;
    readonly kind: string;
    readonly status: number | undefined;
    constructor(kind: string, message: string, status?: number);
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
export declare class Response {
    readonly status: number;
    readonly headers: Header[];
    readonly body: Uint8Array;
    readonly raw: Uint8Array;
    readonly proof: Proof;
    constructor(status: number, headers: Header[], body: Uint8Array, raw: Uint8Array, proof: Proof);
    /** The first header of that name (any case), or undefined. */
    header(name: string): string | undefined;
    text(): string;
    json<T = any>(): T;
}
/** POSTs the fetch to `controlUrl` (a configured, checked http:// URL); resolves to the verified response. */
export declare function fetchThrough(controlUrl: string, token: Secret, sessionId: string, req: FetchRequest, timeoutMs?: number): Promise<Response>;
