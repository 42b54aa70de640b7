// Test harness for the session flow: a Relay API server and a control API in-process, a fake
// local handler whose behaviour each test scripts, a fake upstream TCP host on loopback, a
// signing test notary, and small HTTP client helpers.
#pragma once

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

#include "provider_core/ops/op_table.hpp"
#include "provider_core/server/relay_server.hpp"
#include "sidecar/control_api.hpp"
#include "sidecar/handler_client.hpp"
#include "support/fake_handler.hpp"
#include "support/notary_signer.hpp"

namespace qv::flowtest {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  long status = 0;  // 0: no reply (connection closed or failed)
  std::string body;
  Headers headers;
  std::string error;  // the client's text when status is 0
  std::optional<std::string> header(std::string_view name) const;
};

// A reply filled in by one thread (a handler script) and read by another (the test).
class SharedReply {
 public:
  void set(HttpReply reply);
  // A copy once set; status 0 if nothing came within the timeout.
  HttpReply wait(std::chrono::milliseconds timeout = 10s) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<HttpReply> value_;
};

// A blocking POST (or another method) with libcurl; replies of any status are returned.
HttpReply http_call(const std::string& url, const std::string& body, const Headers& headers,
                    std::chrono::milliseconds timeout = 10s, const char* method = "POST");

// A TCP host on 127.0.0.1 that accepts connections, records what it receives and sends what a
// test tells it to.
class FakeUpstream {
 public:
  FakeUpstream();
  ~FakeUpstream();
  std::string address() const;  // "127.0.0.1:PORT"
  bool wait_connected(std::chrono::milliseconds timeout = 3s);
  // Waits until at least n bytes were received; returns what was received.
  std::string wait_received(std::size_t n, std::chrono::milliseconds timeout = 3s);
  void send(std::string_view bytes);
  void close();  // orderly close of the accepted connection
  void reset();  // abortive close (RST)
  int connections() const { return connections_.load(); }

 private:
  void accept_loop();
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int conn_fd_ = -1;
  std::string received_;
  std::thread thread_;
};

// What the fake handler does with one /handle call: given the session id and the control
// URL/token, returns the reply to /handle.
using HandlerScript =
    std::function<test::FakeReply(const std::string& session_id, const test::FakeRequest& req)>;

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
  ~FlowHarness();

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
  // The body of a LocalFetchReq for a session with one public and one secret header.
  static std::string fetch_body(const std::string& session_id);

  core::SessionPtr session(const std::string& id) const;
  core::SessionTable& sessions() const { return relay->state()->sessions; }
  // Hands a verified result (or a rejection text) to the session's waiting fetch, the way the
  // result route does.
  void hand_result(const core::SessionPtr& session, std::optional<std::string> rejection);

  std::string control_url() const { return control_api->control_url(); }

  FlowOptions options;
  test::NotarySigner notary;
  FakeUpstream upstream;
  std::shared_ptr<sidecar::HandlerRegistry> registry;
  std::unique_ptr<sidecar::ControlApi> control_api;
  std::unique_ptr<test::FakeHandler> handler;
  std::unique_ptr<core::RelayServer> relay;
};

// Handler script helpers.
// Calls fetch at once and answers /handle with {"json": {"fetch_status": N}} where N is the
// fetch call's status; the fetch reply body is stored in *fetch_reply when given.
HandlerScript fetch_then_answer(std::shared_ptr<SharedReply> fetch_reply = nullptr);

}  // namespace qv::flowtest
