"""Secret values (credentials, control tokens) and the redaction of their text.

A `Secret` never shows its value when printed, formatted or logged; `reveal()` is the one way to
the text. Every secret value this process has seen (made into a `Secret`, or sent in a fetch's
`secret` list) is remembered, and `redact` replaces it in any text that leaves the library: log
lines, exception texts, error replies.
"""

from __future__ import annotations

import os
import threading

REDACTED = "[redacted]"
# Values shorter than this are not searched for: redacting "a" would garble every text.
_MIN_REDACTED_LEN = 4

_known_lock = threading.Lock()
_known: set[str] = set()


def remember(value: str) -> None:
    """Adds `value` to the texts that `redact` hides."""
    if len(value) >= _MIN_REDACTED_LEN:
        with _known_lock:
            _known.add(value)


def redact(text: str) -> str:
    """`text` with every known secret value replaced by "[redacted]" (longest first)."""
    with _known_lock:
        values = sorted(_known, key=len, reverse=True)
    for value in values:
        if value in text:
            text = text.replace(value, REDACTED)
    return text


def contains_secret(text: str) -> bool:
    with _known_lock:
        return any(value in text for value in _known)


class Secret:
    """A credential. Shows as "[secret]"; `"Bearer " + secret` is a Secret too."""

    __slots__ = ("_value",)

    def __init__(self, value: str):
        if not isinstance(value, str):
            raise TypeError("a Secret holds text")
        self._value = value
        remember(value)

    def reveal(self) -> str:
        return self._value

    def __add__(self, other: "Secret | str") -> "Secret":
        return Secret(self._value + (other.reveal() if isinstance(other, Secret) else other))

    def __radd__(self, other: str) -> "Secret":
        return Secret(other + self._value)

    def __repr__(self) -> str:
        return "Secret([secret])"

    def __str__(self) -> str:
        return "[secret]"

    def __format__(self, spec: str) -> str:
        return "[secret]"

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Secret) and other._value == self._value

    def __hash__(self) -> int:
        return hash(("qv_handler.Secret", self._value))

    def __reduce__(self):  # no pickling: a pickle would carry the value in the clear
        raise TypeError("a Secret cannot be pickled")

    @classmethod
    def from_env(cls, name: str, environ: "os._Environ[str] | dict[str, str] | None" = None) -> "Secret":
        """The value of the variable `name`, or the first line of the file named by `name`_FILE.

        Raises `ConfigError` (which names the variables, never a value) when neither is set, both
        are, the file cannot be read, or the value is empty.
        """
        env = os.environ if environ is None else environ
        direct, file_name = env.get(name), env.get(name + "_FILE")
        if direct is not None and file_name is not None:
            raise ConfigError(f"set {name} or {name}_FILE, not both")
        if file_name is not None:
            try:
                with open(file_name, encoding="utf-8") as f:
                    direct = f.readline().rstrip("\r\n")
            except OSError as e:
                raise ConfigError(f"cannot read {name}_FILE ({file_name}): {e.strerror}") from None
        if not direct:
            raise ConfigError(f"set {name} or {name}_FILE")
        return cls(direct)


class ConfigError(ValueError):
    """A setting that is missing or wrong; its text names settings, never secret values."""
