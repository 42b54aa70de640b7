// A thread of the server that runs out of memory (an armed allocation fault) logs once, gives
// back what it held, and leaves the rest of the process serving: the control API's request
// thread, the HTTP layer's connection workers, the key poller and a session's upstream reader.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "alloc_fault.hpp"
#include "provider_core/keys/key_poller.hpp"
#include "provider_core/relay/host_relay.hpp"
#include "sidecar/control_api.hpp"
#include "support/fake_http_server.hpp"
#include "support/raw_connection.hpp"
#include "support/waiting.hpp"
#include "util/log.hpp"

namespace {

using namespace std::chrono_literals;
using qv::test::round_trip_to_close;
using qv::test::wait_until;

constexpr const char* kToken = "control-token-for-alloc-fault-tests";

std::string control_request(const std::string& body, const std::string& extra_headers = "") {
  return "POST /local/fetch HTTP/1.1\r\nHost: c\r\nConnection: close\r\nContent-Type: "
         "application/json\r\nX-QV-Control-Token: " +
         std::string(kToken) + "\r\n" + extra_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kUnknownSession = R"({"session_id":"00000000000000000000000000000000"})";

class ControlApiFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::sidecar::ControlApiSettings cs;
    cs.listen = *qv::net::SocketAddress::parse("127.0.0.1:0");
    cs.token = kToken;
    auto api = qv::sidecar::ControlApi::bind(std::move(cs), registry_);
    ASSERT_TRUE(api);
    api_ = std::move(*api);
    ASSERT_TRUE(api_->start());
    address_ = api_->local_address();
  }
  void TearDown() override { qv::test::disarm_allocation_fault(); }

  // The control API still answers a plain request: 404 for a session it does not know.
  void expect_still_serving() {
    auto reply = round_trip_to_close(address_, control_request(kUnknownSession));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rfind("HTTP/1.1 404 ", 0), 0u) << *reply;
    EXPECT_TRUE(wait_until([&] { return api_->in_flight() == 0; }));
  }

  std::shared_ptr<qv::sidecar::HandlerRegistry> registry_ =
      std::make_shared<qv::sidecar::HandlerRegistry>();
  std::unique_ptr<qv::sidecar::ControlApi> api_;
  qv::net::SocketAddress address_;
};

TEST_F(ControlApiFaults, ARequestThreadOutOfMemoryAnswers500AndTheApiGoesOn) {
  qv::log::start_capture();
  // A large body: reading it into memory takes the fault.
  const std::string body = R"({"session_id":"x","pad":")" + std::string(200'000, 'p') + "\"}";
  qv::test::arm_allocation_fault("qv-control-req", 100'000);
  auto reply = round_trip_to_close(address_, control_request(body));
  ASSERT_TRUE(qv::test::allocation_fault_fired());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->rfind("HTTP/1.1 500 ", 0), 0u) << *reply;
  EXPECT_NE(reply->find(R"({"error":"internal error","kind":"internal"})"), std::string::npos)
      << *reply;
  expect_still_serving();
  const std::string log = qv::log::captured();
  qv::log::stop_capture();
  EXPECT_NE(log.find("control request failed: std::bad_alloc"), std::string::npos) << log;
}

TEST_F(ControlApiFaults, AConnectionWorkerOutOfMemoryEndsOneConnectionOnly) {
  qv::log::start_capture();
  // A long header: building its text on the connection's worker takes the fault.
  qv::test::arm_allocation_fault("qv-http-worker", 3000);
  auto reply = round_trip_to_close(
      address_, control_request(kUnknownSession, "X-Pad: " + std::string(6000, 'p') + "\r\n"));
  ASSERT_TRUE(qv::test::allocation_fault_fired());
  ASSERT_TRUE(reply);  // closed without a reply
  EXPECT_EQ(reply->find("HTTP/1.1 200"), std::string::npos) << *reply;
  expect_still_serving();
  const std::string log = qv::log::captured();
  qv::log::stop_capture();
  EXPECT_NE(log.find("connection worker failed: std::bad_alloc"), std::string::npos) << log;
}

TEST(KeyPollerFault, APollOutOfMemoryIsLoggedAndPollingGoesOn) {
  qv::test::FakeHttpServer rpc;
  ASSERT_TRUE(rpc.ok());
  rpc.set_default_reply({500, "down"});
  qv::log::start_capture();
  auto keys = std::make_shared<qv::core::NotaryKeySet>(false);
  qv::core::KeyPollerConfig config;
  config.urls = {rpc.url("/")};
  // A long contract name: the poll's first step copies it, and that copy takes the fault.
  config.contract = std::string(150, 'c') + ".near";
  config.poll_interval = 20ms;
  config.unloaded_retry = 20ms;
  config.stop_check = 5ms;
  config.rpc.timeout = 2s;
  qv::test::arm_allocation_fault("qv-key-poller", 150);
  auto poller = qv::core::start_key_poller(config, keys);
  ASSERT_TRUE(poller->has_thread());
  ASSERT_TRUE(wait_until([] { return qv::test::allocation_fault_fired(); }));
  const auto seen = rpc.request_count();
  EXPECT_TRUE(wait_until([&] { return rpc.request_count() >= seen + 2; }))
      << "the poller stopped polling";
  poller->stop();
  const std::string log = qv::log::captured();
  qv::log::stop_capture();
  EXPECT_NE(log.find("get_notary_keys poll failed (keeping previous keys): std::bad_alloc"),
            std::string::npos)
      << log;
  qv::test::disarm_allocation_fault();
}

TEST(UpstreamReaderFault, AReaderOutOfMemoryEndsTheStreamForItsWaiters) {
  qv::core::SessionInit init;
  init.id = qv::core::new_session_id();
  init.host = "example.test";
  auto session = std::make_shared<qv::core::Session>(std::move(init));
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  qv::net::Fd peer(fds[1]);
  qv::log::start_capture();
  // The reader's receive buffer is its first large allocation.
  qv::test::arm_allocation_fault("qv-rx-", qv::core::kReaderChunk);
  ASSERT_TRUE(qv::core::start_reader(session, qv::net::Fd(fds[0])));
  ASSERT_TRUE(wait_until([] { return qv::test::allocation_fault_fired(); }));
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard lock(session->reader.mu);
    return session->reader.eof;
  })) << "a waiter for the host's bytes would wait for ever";
  // The reader let go of its socket and of the session.
  char c;
  EXPECT_TRUE(wait_until([&] { return ::recv(peer.get(), &c, 1, MSG_DONTWAIT) == 0; }));
  EXPECT_TRUE(wait_until([&] { return session.use_count() == 1; }));
  const std::string log = qv::log::captured();
  qv::log::stop_capture();
  EXPECT_NE(log.find("upstream reader failed: std::bad_alloc"), std::string::npos) << log;
}

}  // namespace
