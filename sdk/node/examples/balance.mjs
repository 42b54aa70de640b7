// A local handler for a configured op, acme.balance.v1=HOST (qv-sidecar --op acme.balance.v1=HOST):
// the task names an account of 1 to 12 digits, and the notary must have asked for that account's
// balance. Anything else is refused: the error goes to the notary, its text to the sidecar's log.
import { Handler } from "qv-handler";

const h = Handler.fromEnv();
const apiKey = Handler.secret("QV_API_KEY");

h.op("acme.balance.v1", async (task, fetch) => {
  const account = /** @type {{account?: unknown}} */ (task.params ?? {}).account;
  if (typeof account !== "string" || !/^[0-9]{1,12}$/.test(account))
    throw new Error("params.account must be a string of 1 to 12 digits");
  const r = await fetch({
    headers: [["Accept", "application/json"], ["Accept-Encoding", "gzip"]],
    secret: [["Authorization", apiKey.withPrefix("Bearer ")]],
  });
  if (r.proof.path !== `/v1/accounts/${account}/balance`)
    throw new Error(`the notary asked for ${r.proof.path}, not account ${account}'s balance`);
  if (r.status !== 200) return { account, status: r.status };
  return { account, status: 200, balance: r.json().balance };
});

await h.serve();
