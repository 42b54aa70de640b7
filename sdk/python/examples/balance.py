#!/usr/bin/env python3
# A local handler for a configured op, acme.balance.v1=HOST (qv-sidecar --op acme.balance.v1=HOST):
# the task names an account of 1 to 12 digits, and the notary must have asked for that account's
# balance. Anything else is refused: the error goes to the notary, its text to the sidecar's log.
import re

from qv_handler import Handler

h = Handler.from_env()
API_KEY = h.secret("QV_API_KEY")


@h.op("acme.balance.v1")
def balance(task, fetch):
    account = task.params.get("account") if isinstance(task.params, dict) else None
    if not isinstance(account, str) or not re.fullmatch(r"[0-9]{1,12}", account):
        raise ValueError("params.account must be a string of 1 to 12 digits")
    r = fetch(headers=[("Accept", "application/json"), ("Accept-Encoding", "gzip")],
              secret=[("Authorization", "Bearer " + API_KEY)])
    if r.proof.path != f"/v1/accounts/{account}/balance":
        raise ValueError(f"the notary asked for {r.proof.path}, not account {account}'s balance")
    if r.status != 200:
        return {"account": account, "status": r.status}
    return {"account": account, "status": 200, "balance": r.json()["balance"]}


h.serve()
