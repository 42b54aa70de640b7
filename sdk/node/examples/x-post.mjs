// A local handler for the built-in op x.post.api.v1: fetches the post with the provider's API key
// (from QV_API_KEY, or the file named by QV_API_KEY_FILE) and states what the post shows.
import { Handler } from "qv-handler";

const h = Handler.fromEnv();
const apiKey = Handler.secret("QV_API_KEY");

h.op("x.post.api.v1", async (task, fetch) => {
  const r = await fetch({
    headers: [["Accept", "application/json"], ["Accept-Encoding", "gzip"]],
    secret: [["Authorization", apiKey.withPrefix("Bearer ")]],
  });
  if (r.status !== 200) return { status: r.status };
  const { data } = r.json();
  return { status: 200, post_id: data.id, author_id: data.author_id,
           likes: data.public_metrics.like_count, body_sha256: r.proof.body_sha256 };
});

await h.serve();
