// The sidecar's servers started in-process for tests.
#include "support/in_process_sidecar.hpp"

#include <simdjson.h>

#include "provider_core/ops/op_table.hpp"
#include "provider_core/routes/route_wiring.hpp"

namespace qv::test {

using namespace std::chrono_literals;

// Starts the sidecar's servers inside the test process and offers a ready-made handler script. The
// constructor works in dependency order: the control API is bound first because the handler client
// needs its URL, then come the handler, the client, the op table and the relay server. The control
// API and the client share one registry. The ready-made script posts a fetch to the control URL
// found in the handler request's headers and reports the resulting status.
std::string session_id_of(const std::string& body) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  std::string_view id;
  if (parser.parse(body).get(root) != simdjson::SUCCESS) return {};
  if (root["session_id"].get_string().get(id) != simdjson::SUCCESS) return {};
  // The view points into the parser's memory, so the id is copied before the parser is destroyed.
  return std::string(id);
}

InProcessSidecar::InProcessSidecar(HandlerScript script, InProcessSidecarSettings s) {
  registry = std::make_shared<sidecar::HandlerRegistry>();
  sidecar::ControlApiSettings control_settings;
  control_settings.listen = *net::SocketAddress::parse("127.0.0.1:0");
  control_settings.token = s.control_token;
  control_settings.request_read_deadline = 2s;
  control_settings.socket_timeout = 5s;
  control_api = std::move(*sidecar::ControlApi::bind(std::move(control_settings), registry));

  // With an outside handler URL no fake handler is started and the script is not used.
  if (!s.handler_url) {
    handler = std::make_unique<FakeHandler>([script = std::move(script)](const FakeRequest& req) {
      return script(session_id_of(req.body), req);
    });
  }
  sidecar::HandlerClientSettings client_settings;
  // The argument of value_or is evaluated even when a URL is given, and handler is null then,
  // hence the check.
  client_settings.handler_url =
      s.handler_url.value_or(handler ? handler->url() + s.handler_path : "");
  client_settings.control_url = control_url();
  client_settings.control_token = s.control_token;
  client_settings.timeout = s.handler_timeout;
  auto client = std::make_shared<sidecar::HandlerClient>(client_settings, registry);

  auto ops = std::make_shared<core::OpTable>();
  (void)ops->add({s.op, s.host, client});

  core::RelayServerSettings settings;
  settings.account_id = s.account;
  settings.op_names = {s.op};
  settings.http.listen = {*net::SocketAddress::parse("127.0.0.1:0")};
  settings.fetch_wait = s.fetch_wait;
  settings.result_wait = s.result_wait;
  if (s.idle_limit) settings.session_idle_limit = *s.idle_limit;
  settings.connect_timeout = s.connect_timeout;
  if (s.max_sessions) settings.max_sessions = *s.max_sessions;
  settings.http.socket_timeout = 5s;
  core::DialMap dial;
  if (s.dial_address) dial.emplace(s.host, *s.dial_address);
  settings.dial = std::make_shared<const core::DialMap>(std::move(dial));
  relay = std::move(*core::RelayServer::start(
      std::move(settings), core::NotaryKeySet::make_static({s.notary_key}, false),
      core::make_route_actions(ops)));
  (void)control_api->start();
}

InProcessSidecar::~InProcessSidecar() {
  // Member order alone would destroy the handler before the control API; these resets swap those
  // two.
  relay.reset();
  control_api.reset();
  handler.reset();
}

std::string InProcessSidecar::public_url() const {
  return "http://" + relay->local_address().to_string();
}

core::SessionPtr InProcessSidecar::session(const std::string& id) const {
  return relay->state()->sessions.lookup(id);
}

// The id is inserted without escaping, so it must not contain quotes or backslashes.
std::string fetch_body(const std::string& session_id) {
  return R"({"session_id":")" + session_id +
         R"(","headers_before":[["Accept","application/json"]],"secret":[["Authorization","Bearer s3cr3t"]],"headers_after":[["X-After","1"]]})";
}

HandlerScript fetch_then_answer(std::shared_ptr<Shared<HttpReply>> fetch_reply) {
  return [fetch_reply](const std::string& id, const FakeRequest& req) {
    Headers headers{{"Content-Type", "application/json"},
                    {"X-QV-Control-Token", req.header("X-QV-Control-Token").value_or("")}};
    // Blocks the handler's thread until the fetch ends or 40 seconds pass.
    HttpReply got = http_call(req.header("X-QV-Control-URL").value_or("") + "/local/fetch",
                              fetch_body(id), headers, 40s);
    if (fetch_reply) fetch_reply->set(got);
    FakeReply reply;
    // A call that got no reply has status 0 and gives {"json":{"fetch_status":0}}.
    reply.body = R"({"json":{"fetch_status":)" + std::to_string(got.status) + "}}";
    return reply;
  };
}

}  // namespace qv::test
