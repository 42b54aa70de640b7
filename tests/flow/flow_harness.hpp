// Test harness for the session flow: a Relay API server and a control API in-process, a fake
// local handler whose behaviour each test scripts, a fake upstream TCP host on loopback and a
// signing test notary.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "provider_core/server/relay_server.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_call.hpp"
#include "support/in_process_sidecar.hpp"
#include "support/notary_signer.hpp"
#include "support/waiting.hpp"

namespace qv::test {

using namespace std::chrono_literals;

struct FlowOptions {
  // Long enough for slow (sanitizer) builds; the tests of these waits shorten them.
  std::chrono::milliseconds fetch_wait = 10s;
  std::chrono::milliseconds result_wait = 15s;
  std::chrono::milliseconds connect_timeout = 1s;
  std::chrono::milliseconds handler_timeout = 5s;
  std::uint64_t max_sessions = 8;
  bool dial_upstream = true;  // dial map entry for the op's host -> FakeUpstream
  std::optional<std::string> dial_override;
  std::optional<std::string> handler_url_override;
};

inline constexpr const char* kAccount = "provider.near";
inline constexpr const char* kOp = "test.op";
inline constexpr const char* kHost = "upstream.example";
inline constexpr const char* kToken = "control-token-for-tests";

class FlowHarness {
 public:
  explicit FlowHarness(HandlerScript script, FlowOptions options = {});

  // Signed POST to the public API.
  HttpReply post_public(const std::string& target, const std::string& body,
                        std::chrono::milliseconds timeout = 10s);
  HttpReply open(const std::string& task_id = "task-1", const std::string& params = "{}");
  HttpReply session_call(const std::string& id, const std::string& route,
                         const std::string& body = "", const std::string& query = "");
  // POST to the control API with the token (or another one).
  HttpReply control(const std::string& target, const std::string& body,
                    std::optional<std::string> token = std::string(kToken),
                    const char* method = "POST");
  core::SessionPtr session(const std::string& id) const { return servers.session(id); }
  core::SessionTable& sessions() const { return servers.sessions(); }
  // Hands a verified result (or a rejection text) to the session's waiting fetch, the way the
  // result route does.
  void hand_result(const core::SessionPtr& session, std::optional<std::string> rejection);

  std::string control_url() const { return servers.control_url(); }

  FlowOptions options;
  NotarySigner notary;
  FakeUpstream upstream;
  InProcessSidecar servers;
};

}  // namespace qv::test
