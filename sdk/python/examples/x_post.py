#!/usr/bin/env python3
# A local handler for the built-in op x.post.api.v1: fetches the post with the provider's API key
# (from QV_API_KEY, or the file named by QV_API_KEY_FILE) and states what the post shows.
from qv_handler import Handler

h = Handler.from_env()
API_KEY = h.secret("QV_API_KEY")


@h.op("x.post.api.v1")
def post(task, fetch):
    r = fetch(headers=[("Accept", "application/json"), ("Accept-Encoding", "gzip")],
              secret=[("Authorization", "Bearer " + API_KEY)])
    if r.status != 200:
        return {"status": r.status}
    data = r.json()["data"]
    return {"status": 200, "post_id": data["id"], "author_id": data["author_id"],
            "likes": data["public_metrics"]["like_count"], "body_sha256": r.proof.body_sha256}


h.serve()
