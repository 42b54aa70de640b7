// Test harness for the session flow.
#include "flow_harness.hpp"

#include "provider_core/result/verified_result.hpp"

namespace qv::test {

namespace {

// Sets up the in-process servers for a flow test and makes the calls of both sides: the notary's
// signed posts to the public API and the handler's posts with a token to the control API. open()
// and session_call() build a target and body and go through post_public(), while hand_result()
// skips HTTP and changes the session state under its mutex. For the dial address an explicit
// override wins over the fake upstream, and with neither there is no address.
std::optional<std::string> dial_address(const FlowOptions& options, const FakeUpstream& upstream) {
  if (options.dial_override) return options.dial_override;
  if (options.dial_upstream) return upstream.address();
  return std::nullopt;
}

}  // namespace

// The servers are built from options, notary and upstream, so those members must stay declared
// before servers. The parameter has another name because it is moved from; the initializer below
// reads the member.
FlowHarness::FlowHarness(HandlerScript script, FlowOptions opts)
    : options(std::move(opts)),
      servers(std::move(script), InProcessSidecarSettings{
                                     .account = kAccount,
                                     .op = kOp,
                                     .host = kHost,
                                     .control_token = kToken,
                                     .notary_key = notary.public_key(),
                                     .dial_address = dial_address(options, upstream),
                                     .handler_url = options.handler_url_override,
                                     .handler_path = "/",
                                     .fetch_wait = options.fetch_wait,
                                     .result_wait = options.result_wait,
                                     .idle_limit = std::nullopt,
                                     .connect_timeout = options.connect_timeout,
                                     .handler_timeout = options.handler_timeout,
                                     .max_sessions = options.max_sessions,
                                 }) {}

HttpReply FlowHarness::post_public(const std::string& target, const std::string& body,
                                   std::chrono::milliseconds timeout) {
  return signed_post(notary, servers.public_url(), target, body, timeout);
}

HttpReply FlowHarness::open(const std::string& task_id, const std::string& params) {
  // The arguments are inserted without escaping: params must itself be valid JSON, and task_id
  // must not contain quotes or backslashes.
  std::string body = R"({"task":{"task_id":")" + task_id + R"(","op":")" + kOp + R"(","params":)" +
                     params + R"(,"provider":")" + kAccount + R"("}})";
  return post_public("/v2/sessions", body, 15s);
}

HttpReply FlowHarness::session_call(const std::string& id, const std::string& route,
                                    const std::string& body, const std::string& query) {
  // With id "ab", route "tls" and query "wait_ms=0" this gives /v2/sessions/ab/tls?wait_ms=0; an
  // empty query adds no question mark.
  std::string target = "/v2/sessions/" + id + "/" + route + (query.empty() ? "" : "?" + query);
  return post_public(target, body, 40s);
}

HttpReply FlowHarness::control(const std::string& target, const std::string& body,
                               std::optional<std::string> token, const char* method) {
  Headers headers{{"Content-Type", "application/json"}};
  // No value leaves the header out altogether, which is a different case from sending a wrong
  // token.
  if (token) headers.emplace_back("X-QV-Control-Token", *token);
  return http_call(control_url() + target, body, headers, 40s, method);
}

void FlowHarness::hand_result(const core::SessionPtr& s, std::optional<std::string> rejection) {
  {
    // Fetch state and result change under one lock, so a waiter cannot see ResultDone without the
    // result.
    std::lock_guard lock(s->state.mu);
    s->state.data.fetch = core::FetchState::ResultDone;
    if (rejection) {
      s->state.data.result = std::unexpected(*rejection);
    } else {
      core::VerifiedResult result;
      result.status = 200;
      result.headers = {{"content-type", "text/plain"}};
      result.body = {'o', 'k'};
      result.raw = {'r', 'a', 'w'};
      result.proof.task_id = s->task.task_id;
      s->state.data.result = std::make_shared<const core::VerifiedResult>(std::move(result));
    }
  }
  // Notifying after the lock is released lets a woken thread take the mutex at once.
  s->state.cv.notify_all();
}

}  // namespace qv::test
