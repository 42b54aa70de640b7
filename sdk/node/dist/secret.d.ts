export declare const REDACTED = "[redacted]";
/** Adds `value` to the texts that `redact` hides. */
export declare function remember(value: string): void;
/** `text` with every known secret value replaced by "[redacted]" (longest first). */
export declare function redact(text: string): string;
export declare function containsSecret(text: string): boolean;
/** A setting that is missing or wrong; its text names settings, never secret values. */
export declare class ConfigError extends Error {
    name: string;
}
declare const inspect: unique symbol;
/** A credential. Shows as "[secret]"; `reveal()` gives its text. */
export declare class Secret {
    #private;
    constructor(value: string);
    reveal(): string;
    /** A new Secret: `prefix` followed by this value (e.g. `key.withPrefix("Bearer ")`). */
    withPrefix(prefix: string): Secret;
    toJSON(): string;
    [Symbol.toPrimitive](): never;
    [inspect](): string;
    /**
     * The value of the environment variable `name`, or the first line of the file named by
     * `name`_FILE. Throws ConfigError (naming the variables, never a value) when neither is set,
     * both are, the file cannot be read, or the value is empty.
     */
    static fromEnv(name: string, env?: Record<string, string | undefined>): Secret;
}
export {};
