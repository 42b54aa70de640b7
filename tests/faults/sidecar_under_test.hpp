// Harness for the fault tests: the sidecar's Relay API and control API in-process with short
// timings, a local handler (in-process script, or any URL such as a separate process), an
// upstream host stub that can reset its connection, a notary that drives every session step
// with real protocol messages (open, tls, tag1, tag2, result, output, close), and the
// process's thread and descriptor counts to compare against a baseline.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "notary/notary_identity.hpp"
#include "notary/tag_sender.hpp"
#include "proto/fetch_record.hpp"
#include "provider_core/server/relay_server.hpp"
#include "sidecar/control_api.hpp"
#include "sidecar/handler_client.hpp"
#include "support/fake_handler.hpp"

namespace qv::faults {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// ---- process resources -------------------------------------------------------------------

struct Resources {
  std::size_t threads = 0;
  int fds = 0;
};
Resources current_resources();
// Thread names (comm) of this process, or of another one.
std::vector<std::string> thread_names(const std::string& pid = "self");
// Waits until threads and descriptors are back to `base` (or below).
::testing::AssertionResult settles_to(const Resources& base,
                                      std::chrono::milliseconds timeout = 10s);

// Sanitizer builds run several times slower: deadlines that the tests must beat are stretched.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr int kTimingScale = 3;
#else
inline constexpr int kTimingScale = 1;
#endif

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// ---- HTTP client ---------------------------------------------------------------------------

struct HttpReply {
  long status = 0;  // 0: no reply
  std::string body;
  Headers headers;
  std::string error;
  std::optional<std::string> header(std::string_view name) const;
};

HttpReply http_call(const std::string& url, const std::string& body, const Headers& headers,
                    std::chrono::milliseconds timeout = 15s);
// A POST signed by the notary `id` to a public API at `base_url` ("http://HOST:PORT").
HttpReply signed_post(const notary::NotaryIdentity& id, const std::string& base_url,
                      const std::string& target, const std::string& body,
                      std::chrono::milliseconds timeout = 20s);

// A value set by one thread and awaited by another.
template <class T>
class Shared {
 public:
  void set(T value) {
    {
      std::lock_guard lock(mu_);
      value_ = std::move(value);
    }
    cv_.notify_all();
  }
  std::optional<T> wait(std::chrono::milliseconds timeout = 15s) const {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return value_.has_value(); });
    return value_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<T> value_;
};

// ---- upstream host stub --------------------------------------------------------------------

// A TCP host on 127.0.0.1 serving one connection at a time: records what arrives, sends what
// the test says, and ends the connection with a reset (SO_LINGER 0, then close) on request.
class HostStub {
 public:
  HostStub();
  ~HostStub();
  HostStub(const HostStub&) = delete;
  HostStub& operator=(const HostStub&) = delete;

  std::string address() const;
  bool wait_connected(std::chrono::milliseconds timeout = 5s);
  std::string wait_received(std::size_t n, std::chrono::milliseconds timeout = 5s);
  void send(std::string_view bytes);
  // Abortive close: the peer sees ECONNRESET. Returns once the socket is closed.
  void reset();
  // True once the sidecar has ended the connection from its side.
  bool wait_peer_closed(std::chrono::milliseconds timeout = 5s);

 private:
  void run();
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> reset_requested_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int conn_fd_ = -1;
  bool peer_closed_ = false;
  bool was_reset_ = false;
  std::string received_;
  std::thread thread_;
};

// ---- the sidecar under test ----------------------------------------------------------------

using HandlerScript =
    std::function<test::FakeReply(const std::string& session_id, const test::FakeRequest& request)>;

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
  ~SidecarUnderTest();  // shuts the relay down, then the control API and the handler

  std::string public_url() const;
  std::string control_url() const { return control_api->control_url(); }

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

  core::SessionPtr session(const std::string& id) const;
  core::SessionTable& table() const { return relay->state()->sessions; }

  FaultOptions options;
  notary::NotaryIdentity notary;
  HostStub host;
  std::shared_ptr<sidecar::HandlerRegistry> registry;
  std::unique_ptr<sidecar::ControlApi> control_api;
  std::unique_ptr<test::FakeHandler> handler;
  std::unique_ptr<core::RelayServer> relay;

 private:
  std::unique_ptr<notary::TagSender> tag_sender_;
  std::string tag1_reply_;
};

// The LocalFetchReq of the handler scripts: one public header before, one secret, one after.
std::string fetch_body(const std::string& session_id);

// A handler that calls fetch at once and answers /handle with {"json":{"fetch_status":N}}; the
// fetch reply is stored in `fetch_reply`.
HandlerScript fetch_then_answer(std::shared_ptr<Shared<HttpReply>> fetch_reply);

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

}  // namespace qv::faults
