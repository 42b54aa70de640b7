// Secret values (credentials, control tokens) and the redaction of their text.
//
// A Secret never shows its value: it prints as "[secret]", and turning it into text by accident
// (`"Bearer " + key`, a template string) throws instead of sending the wrong value or leaking
// it. `reveal()` is the one way to the text; `withPrefix("Bearer ")` makes a new Secret. Every
// secret value this process has seen is remembered, and `redact` replaces it in any text that
// leaves the library: log lines, error texts, error replies.
import { readFileSync } from "node:fs";
export const REDACTED = "[redacted]";
// Values shorter than this are not searched for: redacting "a" would garble every text.
const MIN_REDACTED_LENGTH = 4;
const known = new Set();
/** Adds `value` to the texts that `redact` hides. */
export function remember(value) {
    if (value.length >= MIN_REDACTED_LENGTH)
        known.add(value);
}
/** `text` with every known secret value replaced by "[redacted]" (longest first). */
export function redact(text) {
    const values = [...known].sort((a, b) => b.length - a.length);
    for (const value of values)
        if (text.includes(value))
            text = text.split(value).join(REDACTED);
    return text;
}
export function containsSecret(text) {
    for (const value of known)
        if (text.includes(value))
            return true;
    return false;
}
/** A setting that is missing or wrong; its text names settings, never secret values. */
export class ConfigError extends Error {
    name = "ConfigError";
}
const inspect = Symbol.for("nodejs.util.inspect.custom");
/** A credential. Shows as "[secret]"; `reveal()` gives its text. */
export class Secret {
    #value;
    constructor(value) {
        if (typeof value !== "string")
            throw new TypeError("a Secret holds text");
        this.#value = value;
        remember(value);
    }
    reveal() {
        return this.#value;
    }
    /** A new Secret: `prefix` followed by this value (e.g. `key.withPrefix("Bearer ")`). */
    withPrefix(prefix) {
        return new Secret(prefix + this.#value);
    }
    toJSON() {
        return "[secret]";
    }
    [Symbol.toPrimitive]() {
        throw new TypeError("a Secret is not text: use withPrefix() or reveal()");
    }
    [inspect]() {
        return "Secret([secret])";
    }
    /**
     * The value of the environment variable `name`, or the first line of the file named by
     * `name`_FILE. Throws ConfigError (naming the variables, never a value) when neither is set,
     * both are, the file cannot be read, or the value is empty.
     */
    static fromEnv(name, env = process.env) {
        let value = env[name];
        const file = env[name + "_FILE"];
        if (value !== undefined && file !== undefined)
            throw new ConfigError(`set ${name} or ${name}_FILE, not both`);
        if (file !== undefined) {
            try {
                value = readFileSync(file, "utf8").split(/\r?\n/, 1)[0];
            }
            catch (e) {
                throw new ConfigError(`cannot read ${name}_FILE (${file}): ${e.code ?? "error"}`);
            }
        }
        if (!value)
            throw new ConfigError(`set ${name} or ${name}_FILE`);
        return new Secret(value);
    }
}
