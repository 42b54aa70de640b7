export { ConfigError, Secret } from "./secret.js";
export { FetchError, Response, type FetchRequest, type Header, type Proof, type SecretHeader } from "./fetch.js";
export { Handler, type Fetch, type HandlerOptions, type OpFunction, type Sidecar, type Task } from "./handler.js";
export declare const version = "0.1.0";
