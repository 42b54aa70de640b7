// Test support: the sidecar's servers in this process, wired the way the executable wires them:
// a control API, a scripted local handler (or a handler at any URL), one op whose host is
// dialled at a given address, and the Relay API server trusting one notary key.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "provider_core/server/relay_server.hpp"
#include "sidecar/control_api.hpp"
#include "sidecar/handler_client.hpp"
#include "sidecar/startup.hpp"
#include "support/fake_handler.hpp"
#include "support/http_call.hpp"
#include "support/waiting.hpp"

namespace qv::test {

// What the scripted handler does with one /handle call, given the session id in its body.
using HandlerScript =
    std::function<FakeReply(const std::string& session_id, const FakeRequest& request)>;

struct InProcessSidecarSettings {
  std::string account;
  std::string op;
  std::string host;  // the op's host
  std::string control_token;
  std::array<std::uint8_t, 32> notary_key{};  // the one trusted notary
  std::optional<std::string> dial_address;    // where the host is dialled; none: not in the map
  std::optional<std::string> handler_url;     // none: the scripted handler (with `handler_path`)
  std::string handler_path;
  std::chrono::milliseconds fetch_wait{};
  std::chrono::milliseconds result_wait{};
  std::optional<std::chrono::milliseconds> idle_limit;
  std::chrono::milliseconds connect_timeout{};
  std::chrono::milliseconds handler_timeout{};
  std::optional<std::uint64_t> max_sessions;
};

class InProcessSidecar {
 public:
  InProcessSidecar(HandlerScript script, InProcessSidecarSettings settings);
  ~InProcessSidecar();  // the relay first (sessions end), then the control API and the handler
  InProcessSidecar(const InProcessSidecar&) = delete;
  InProcessSidecar& operator=(const InProcessSidecar&) = delete;

  std::string public_url() const;  // "http://HOST:PORT"
  std::string control_url() const { return sidecar::control_url_for(control_api->local_address()); }
  core::SessionPtr session(const std::string& id) const;
  core::SessionTable& sessions() const { return relay->state()->sessions; }

  std::shared_ptr<sidecar::HandlerRegistry> registry;
  std::unique_ptr<sidecar::ControlApi> control_api;
  std::unique_ptr<FakeHandler> handler;
  std::unique_ptr<core::RelayServer> relay;
};

// The session id in a JSON body's "session_id" (empty when there is none).
std::string session_id_of(const std::string& body);

// The LocalFetchReq of the handler scripts: one public header before, one secret, one after.
std::string fetch_body(const std::string& session_id);

// A handler that calls fetch at once and answers /handle with {"json":{"fetch_status":N}}; the
// fetch reply is stored in `fetch_reply` when given.
HandlerScript fetch_then_answer(std::shared_ptr<Shared<HttpReply>> fetch_reply = nullptr);

}  // namespace qv::test
