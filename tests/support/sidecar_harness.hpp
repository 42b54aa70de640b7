// Test support: the sidecar under test for the flow and fault tests. Its Relay API and control API
// run in-process (InProcessSidecar) with short timings, its local handler is a script or any URL
// (such as a separate process), the op's host is an upstream stand-in on loopback that the test
// chooses (FakeUpstream closes in order and counts connections; HostStub resets and notices the
// peer's close), and a notary with a fixed key drives the session steps with real protocol
// messages (open, tls, tag1, tag2, result, output, close) or hands a result straight to the
// waiting fetch.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "notary/notary_identity.hpp"
#include "notary/tag_sender.hpp"
#include "proto/fetch_record.hpp"
#include "provider_core/server/relay_server.hpp"
#include "support/fake_upstream.hpp"
#include "support/host_stub.hpp"
#include "support/http_call.hpp"
#include "support/in_process_sidecar.hpp"
#include "support/process_resources.hpp"
#include "support/waiting.hpp"

namespace qv::test {

using namespace std::chrono_literals;

inline constexpr const char* kAccount = "provider.near";
inline constexpr const char* kOp = "test.op";
inline constexpr const char* kHost = "upstream.example";
inline constexpr const char* kToken = "control-token-for-tests";

// The notary's seed (64 hex digits); its key is the one the sidecar trusts.
inline constexpr const char* kNotarySeed =
    "4242424242424242424242424242424242424242424242424242424242424242";

// How the sidecar under test is set up. Start from flow_defaults() or fault_defaults() and change
// what the test is about.
struct SidecarOptions {
  // Long enough for slow (sanitizer) builds; the tests of these waits shorten them.
  std::chrono::milliseconds fetch_wait = 10s;
  std::chrono::milliseconds result_wait = 15s;
  std::chrono::milliseconds connect_timeout{};
  std::chrono::milliseconds handler_timeout{};
  std::optional<std::chrono::milliseconds> idle_limit;  // none: the server's own default
  std::optional<std::uint64_t> max_sessions;            // none: the server's own default
  // Appended to the scripted handler's URL ("/": a configured URL that ends in a slash).
  std::string handler_path;
  // A handler outside this harness (e.g. another process); otherwise the script runs in-process.
  std::optional<std::string> handler_url;
  // Where the op's host is dialled instead of the upstream stand-in.
  std::optional<std::string> dial_address;
};

// The session flow's settings: a quick connect, a session limit of 8, no idle limit of its own.
inline SidecarOptions flow_defaults() {
  SidecarOptions o;
  o.connect_timeout = 1s;
  o.handler_timeout = 5s;
  o.max_sessions = 8;
  o.handler_path = "/";
  return o;
}

// The fault tests' settings: handler calls that outlast the shortened result waits, and the idle
// limit that the reaper applies.
inline SidecarOptions fault_defaults() {
  SidecarOptions o;
  o.connect_timeout = 2s;
  o.handler_timeout = 10s;
  o.idle_limit = 30s;
  return o;
}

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

// Everything but the upstream stand-in, which SidecarHarness<Upstream> adds in front of it.
class SidecarHarnessBase {
 public:
  SidecarHarnessBase(HandlerScript script, SidecarOptions options,
                     const std::string& upstream_address);

  std::string public_url() const { return servers.public_url(); }
  std::string control_url() const { return servers.control_url(); }

  // A POST to the public API, signed by the notary.
  HttpReply post_signed(const std::string& target, const std::string& body,
                        std::chrono::milliseconds timeout = 20s);
  HttpReply open(const std::string& task_id = "task-1", const std::string& params = "{}",
                 std::chrono::milliseconds timeout = 20s);
  // A session route: /v2/sessions/<id>/<route>[?query].
  HttpReply call(const std::string& id, const std::string& route, const std::string& body = "",
                 const std::string& query = "", std::chrono::milliseconds timeout = 40s);
  // A POST to the control API with the token (or another one, or none).
  HttpReply control(const std::string& target, const std::string& body,
                    std::optional<std::string> token = std::string(kToken),
                    const char* method = "POST");

  // tag1 with a fresh record B job; the sender is kept for tag2.
  HttpReply tag1(const Opened& session);
  HttpReply tag2(const Opened& session);
  // A result whose proof matches the session and whose box holds `response`.
  HttpReply result(const Opened& session, const std::string& task_id, const std::string& response);
  // Hands a verified result (or a rejection text) to the session's waiting fetch, the way the
  // result route does, without a proof.
  void hand_result(const core::SessionPtr& session, std::optional<std::string> rejection);

  core::SessionPtr session(const std::string& id) const { return servers.session(id); }
  core::SessionTable& sessions() const { return servers.sessions(); }

  SidecarOptions options;
  notary::NotaryIdentity notary;
  InProcessSidecar servers;

 private:
  std::unique_ptr<notary::TagSender> tag_sender_;
  std::string tag1_reply_;
};

// Holds the upstream stand-in so that it is built before the sidecar that dials it and ends after.
template <class Upstream>
struct UpstreamHolder {
  Upstream upstream;
};

// The sidecar under test with `Upstream` (FakeUpstream or HostStub) as the op's host.
template <class Upstream>
class SidecarHarness : public UpstreamHolder<Upstream>, public SidecarHarnessBase {
 public:
  SidecarHarness(HandlerScript script, SidecarOptions options)
      : SidecarHarnessBase(std::move(script), std::move(options), this->upstream.address()) {}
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
