// qv-handler: a provider's local handler for qv-sidecar, in a few lines.
//
// The library owns the protocol and its safety rules (configured control URLs and tokens,
// bounded waits and connections, no proxy, no redirect, secrets only in the secret list and
// never in a log line, error text or error reply); the provider writes the decision and the
// output.
export { ConfigError, Secret } from "./secret.js";
export { FetchError, Response } from "./fetch.js";
export { Handler } from "./handler.js";
export const version = "0.1.0";
