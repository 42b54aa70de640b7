// The sidecar of the fault tests: its Relay API and control API in-process with short timings,
// a local handler (in-process script, or any URL such as a separate process), an upstream host
// stub that can reset its connection, and a notary that drives every session step with real
// protocol messages (open, tls, tag1, tag2, result, output, close).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "notary/notary_identity.hpp"
#include "notary/tag_sender.hpp"
#include "proto/fetch_record.hpp"
#include "provider_core/server/relay_server.hpp"
#include "support/host_stub.hpp"
#include "support/http_call.hpp"
#include "support/in_process_sidecar.hpp"
#include "support/process_resources.hpp"
#include "support/waiting.hpp"

namespace qv::test {

using namespace std::chrono_literals;

// ---- the sidecar under test ----------------------------------------------------------------

struct FaultOptions {
  std::chrono::milliseconds fetch_wait = 10s;
  std::chrono::milliseconds result_wait = 15s;
  std::chrono::milliseconds idle_limit = 30s;
  std::chrono::milliseconds handler_timeout = 10s;
  // A handler outside this harness (e.g. another process); otherwise the script runs
  // in-process.
  std::optional<std::string> handler_url;
  // Where the op's host is dialled instead of the host stub.
  std::optional<std::string> dial_address;
  std::chrono::milliseconds connect_timeout = 2s;
};

inline constexpr const char* kAccount = "provider.near";
inline constexpr const char* kOp = "fault.op";
inline constexpr const char* kHost = "upstream.example";
inline constexpr const char* kToken = "control-token-for-fault-tests";

// The notary's seed (64 hex digits); its key is the one the sidecar trusts.
inline constexpr const char* kNotarySeed =
    "4242424242424242424242424242424242424242424242424242424242424242";

// What the notary learned from a successful open reply.
struct Opened {
  std::string id;
  std::string host;
  std::uint32_t secret_len = 0;
  std::string delivery_pubkey;
  proto::HeaderList headers_before;
  proto::HeaderList headers_after;
};
std::optional<Opened> read_open_reply(const std::string& body);

class SidecarUnderTest {
 public:
  explicit SidecarUnderTest(HandlerScript script, FaultOptions options = {});

  std::string public_url() const { return servers.public_url(); }
  std::string control_url() const { return servers.control_url(); }

  HttpReply post_signed(const std::string& target, const std::string& body,
                        std::chrono::milliseconds timeout = 20s);
  HttpReply open(const std::string& task_id, std::chrono::milliseconds timeout = 20s);
  HttpReply call(const std::string& id, const std::string& route, const std::string& body = "",
                 const std::string& query = "", std::chrono::milliseconds timeout = 20s);

  // tag1 with a fresh record B job; the sender is kept for tag2.
  HttpReply tag1(const Opened& session);
  HttpReply tag2(const Opened& session);
  // A result whose proof matches the session and whose box holds `response`.
  HttpReply result(const Opened& session, const std::string& task_id, const std::string& response);

  core::SessionPtr session(const std::string& id) const { return servers.session(id); }
  core::SessionTable& table() const { return servers.sessions(); }

  FaultOptions options;
  notary::NotaryIdentity notary;
  HostStub host;
  InProcessSidecar servers;

 private:
  std::unique_ptr<notary::TagSender> tag_sender_;
  std::string tag1_reply_;
};

// The close reason, outcome and secret state of a session, read under its state lock.
struct SessionView {
  std::optional<std::string> close_reason;
  core::HandlerOutcome::Kind outcome = core::HandlerOutcome::Kind::Running;
  std::string failure;
  std::optional<std::string> output_json;
  core::TagPhase tag = core::TagPhase::None;
  bool tag_data = false;
  bool secret_left = false;  // a fetch record still holds secret block bytes
  bool reader_eof = false;
  bool host_socket = false;
};
SessionView view(core::Session& session);

}  // namespace qv::test
