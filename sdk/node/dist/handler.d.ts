import { type FetchRequest, type Response } from "./fetch.js";
import { Secret } from "./secret.js";
/** One session's task, as the sidecar sends it to /handle. */
export interface Task {
    sessionId: string;
    taskId: string;
    op: string;
    params: unknown;
    provider: string;
}
/** One sidecar instance: its control API (its --control-listen) and its control token. */
export interface Sidecar {
    controlUrl: string;
    controlToken: Secret;
}
export type Fetch = (request: FetchRequest) => Promise<Response>;
export type OpFunction = (task: Task, fetch: Fetch) => unknown | Promise<unknown>;
export interface HandlerOptions {
    sidecars: Sidecar[];
    /** LOOPBACK-ADDRESS:PORT (port 0: any free port); default 127.0.0.1:9000. */
    listen?: string;
    /** Each socket wait, and the whole request; default 10000. */
    ioTimeoutMs?: number;
    /** Connections served at once (each open session holds one); default 64. */
    maxConnections?: number;
    /** The whole fetch call; default 45000. */
    fetchTimeoutMs?: number;
    /** Where log lines go (already redacted); default standard error. */
    log?: (line: string) => void;
}
/** A provider's local handler: register op functions with `op`, then `serve`. */
export declare class Handler {
    #private;
    readonly sidecars: readonly Sidecar[];
    readonly ioTimeoutMs: number;
    readonly maxConnections: number;
    readonly fetchTimeoutMs: number;
    constructor(options: HandlerOptions);
    /**
     * Settings from QV_HANDLER_LISTEN, QV_HANDLER_CONTROL_URL (comma-separated),
     * QV_HANDLER_CONTROL_TOKEN or QV_HANDLER_CONTROL_TOKEN_FILE (one token, or one per URL),
     * QV_HANDLER_IO_TIMEOUT_MS and QV_HANDLER_MAX_CONNECTIONS.
     */
    static fromEnv(env?: Record<string, string | undefined>): Handler;
    /** A credential from the environment variable `name` or the file named by `name`_FILE. */
    static secret(name: string, env?: Record<string, string | undefined>): Secret;
    /** `fn(task, fetch)` runs the op's sessions; what it returns (or resolves to) is the output. */
    op(name: string, fn: OpFunction): this;
    /** Binds the listener and serves; resolves to the bound address once listening. */
    serve(): Promise<{
        host: string;
        port: number;
    }>;
    /** Stops listening and closes every connection. */
    close(): Promise<void>;
}
