"""qv_handler: a provider's local handler for qv-sidecar, in a few lines.

    from qv_handler import Handler
    h = Handler.from_env()
    API_KEY = h.secret("QV_API_KEY")

    @h.op("x.post.api.v1")
    def post(task, fetch):
        r = fetch(headers=[("Accept", "application/json")], secret=[("X-Api-Key", API_KEY)])
        return {"status": r.status}

    h.serve()

The library owns the protocol and its safety rules (configured control URLs and tokens, bounded
waits and connections, no proxy, no redirect, secrets only in the secret list and never in a log
line, exception text or error reply); the provider writes the decision and the output.
"""

from ._fetch import FetchError, Proof, Response
from ._handler import Handler, Sidecar, Task
from ._secret import ConfigError, Secret

__version__ = "0.1.0"

__all__ = ["ConfigError", "FetchError", "Handler", "Proof", "Response", "Secret", "Sidecar", "Task",
           "__version__"]
