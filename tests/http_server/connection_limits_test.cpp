// Connection caps: the total cap, the per-address rule that evicts only unauthenticated
// connections, the address's share that counts authenticated ones too, and the lapse of the
// authenticated mark.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "support/log_capture.hpp"
#include "support/waiting.hpp"
#include "test_server.hpp"
#include "util/log.hpp"

namespace qv::test {
namespace {

using namespace qv::http;

constexpr std::string_view kEvictWarning =
    "too many unauthenticated connections from one address, closing the oldest";

// Keeps every "/hold" request unanswered until released, so that the worker of its connection
// stays busy waiting for the reply; answers every other request 200.
class HeldRequests {
 public:
  Handler handler() {
    return [this](Request r) {
      if (r.target() != "/hold") {
        (void)r.respond(text_reply(200, "ok"));
        return;
      }
      std::lock_guard lock(mutex_);
      held_.push_back(std::move(r));
      arrived_.notify_all();
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  bool wait_count(std::size_t n, std::chrono::milliseconds wait = 5s) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, wait, [&] { return held_.size() >= n; });
  }
  // Released without a reply: their connections are shut down.
  void release() {
    std::vector<Request> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(held_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Request> held_;
};

TEST(ConnectionLimits, PerAddressRuleEvictsTheOldestUnauthenticatedConnection) {
  LogCapture capture;
  auto config = test_config();
  config.max_connections_per_ip = 2;
  TestServer server(config, auth_handler);

  auto c1 = server.client();
  auto c2 = server.client();
  ASSERT_TRUE(server.wait_open(2));
  auto c3 = server.client();
  EXPECT_TRUE(c1.closed_within(1s)) << "the oldest unauthenticated connection is evicted";
  EXPECT_TRUE(get_ok(c3)) << "the new connection is kept";
  EXPECT_TRUE(get_ok(c2));
  EXPECT_NE(capture.text().find(kEvictWarning), std::string::npos);
}

TEST(ConnectionLimits, AuthenticatedConnectionsAreNeitherCountedNorEvicted) {
  auto config = test_config();
  config.max_connections_per_ip = 2;
  TestServer server(config, auth_handler);

  auto c1 = server.client();
  ASSERT_TRUE(get_ok(c1, "/auth"));
  auto c2 = server.client();
  auto c3 = server.client();  // c1 does not count: two unauthenticated, nobody evicted
  ASSERT_TRUE(server.wait_open(3));
  EXPECT_FALSE(c2.closed_within(100ms));
  auto c4 = server.client();  // the oldest unauthenticated one is c2, not c1
  EXPECT_TRUE(c2.closed_within(1s));
  EXPECT_TRUE(get_ok(c1));
  EXPECT_TRUE(get_ok(c3, "/auth"));
  EXPECT_TRUE(get_ok(c4, "/auth"));

  // Three authenticated connections, none counted: two more are kept.
  auto c5 = server.client();
  auto c6 = server.client();
  ASSERT_TRUE(server.wait_open(5));
  EXPECT_TRUE(get_ok(c5));
  EXPECT_TRUE(get_ok(c6));
  for (auto* c : {&c1, &c3, &c4}) EXPECT_TRUE(get_ok(*c));
}

// Authenticated connections are never evicted, but they count toward their address's share of
// the total cap (max(per-address limit, max_connections / 4)): once an address's share is all
// authenticated, it gets no more, and the rest of the server stays open to other addresses.
TEST(ConnectionLimits, AuthenticatedConnectionsStayWithinTheirAddressShare) {
  LogCapture capture;
  auto config = test_config();
  config.max_connections = 16;
  config.max_connections_per_ip = 2;  // share: 16 / 4 = 4
  TestServer server(config, auth_handler);

  std::vector<RawConnection> proven;
  for (int i = 0; i < 4; ++i) {
    proven.push_back(server.client_from("127.0.0.2"));
    ASSERT_TRUE(get_ok(proven.back(), "/auth")) << i;
  }
  auto fifth = server.client_from("127.0.0.2");
  EXPECT_TRUE(fifth.closed_by_peer()) << "the address holds its share already";
  EXPECT_NE(capture.text().find("too many open connections from one address, closing a new one"),
            std::string::npos);
  for (auto& c : proven) EXPECT_TRUE(get_ok(c)) << "an authenticated connection is never closed";

  std::vector<RawConnection> others;
  for (int i = 0; i < 8; ++i) {
    others.push_back(server.client_from("127.0.0." + std::to_string(3 + i % 4)));
    EXPECT_TRUE(get_ok(others.back(), "/auth")) << i;
  }
}

// The authenticated mark lapses once no accepted request has run on the connection for the
// lapse: the connection counts as unauthenticated again and is the first to be evicted.
TEST(ConnectionLimits, TheAuthenticatedMarkLapsesWhenNoAcceptedRequestRuns) {
  auto config = test_config();
  config.max_connections_per_ip = 2;
  config.authenticated_lapse = 200ms;
  TestServer server(config, auth_handler);

  auto c1 = server.client();
  ASSERT_TRUE(get_ok(c1, "/auth"));
  const auto proven_at = std::chrono::steady_clock::now();
  auto c2 = server.client();
  ASSERT_TRUE(get_ok(c2));  // unsigned requests keep it busy but do not renew the mark
  ASSERT_TRUE(get_ok(c1));
  auto c3 = server.client();  // c1 still counts as authenticated: nobody evicted
  ASSERT_TRUE(server.wait_open(3));
  EXPECT_TRUE(get_ok(c1));
  ASSERT_TRUE(wait_until(
      [&] { return std::chrono::steady_clock::now() > proven_at + 2 * config.authenticated_lapse; },
      2s));
  // Three unauthenticated now, and a newcomer: the two oldest, c1 and c2, make way.
  auto c4 = server.client();
  EXPECT_TRUE(c1.closed_within(1s)) << "the lapsed mark no longer protects c1";
  EXPECT_TRUE(c2.closed_within(1s));
  EXPECT_TRUE(get_ok(c3));
  EXPECT_TRUE(get_ok(c4));
}

TEST(ConnectionLimits, EvictedConnectionsHoldTheirAddressPlacesUntilTheirWorkersEnd) {
  LogCapture capture;
  auto config = test_config();
  config.max_connections = 6;
  config.max_connections_per_ip = 2;
  HeldRequests held;  // outlives the server: its requests refer to the server's connections
  TestServer server(config, held.handler());

  // One address reconnects again and again, each time with a request that stays unanswered, so
  // an evicted connection's worker goes on waiting for its reply. The address keeps its two
  // live places plus at most two evicted ones winding down, and cannot fill the total cap to
  // lock other addresses out.
  std::vector<RawConnection> flood;
  for (std::size_t i = 0; i < 10; ++i) {
    auto before = held.count();
    flood.push_back(server.client_from("127.0.0.2"));
    (void)flood.back().send(get_request("/hold"));  // fails when already refused
    // Settled: the request arrived, or the server closed the connection.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (held.count() == before && !flood.back().closed_within(10ms))
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "connection " << i << " unsettled";
    ASSERT_LE(server.server().open_connections(), 4u) << "after connection " << i;
  }
  EXPECT_EQ(held.count(), 4u);  // two evicted but still held, two live
  EXPECT_NE(capture.text().find("too many open connections from one address, closing a new one"),
            std::string::npos);

  auto other = server.client_from("127.0.0.1");
  EXPECT_TRUE(get_ok(other)) << "another address is still served";

  // Once the held requests are dealt with, the evicted workers end and give the places back.
  held.release();
  ASSERT_TRUE(server.wait_open(1));  // only the other address's connection is left
  auto again = server.client_from("127.0.0.2");
  EXPECT_TRUE(get_ok(again));
}

TEST(ConnectionLimits, ReconnectLoopKeepsEveryNewConnection) {
  auto config = test_config();
  config.max_connections = 6;
  config.max_connections_per_ip = 2;
  TestServer server(config);

  // Idle connections from one address, one after the other: each new one evicts the oldest and
  // is kept, and the evicted one's worker ends at once and gives its place back.
  std::vector<RawConnection> flood;
  for (std::size_t i = 0; i < 30; ++i) {
    flood.push_back(server.client_from("127.0.0.2"));
    // Accepted: the oldest was evicted (from the third on). Then its worker ends.
    if (i >= 2) {
      ASSERT_TRUE(flood[i - 2].closed_within(2s)) << "connection " << i - 2;
    }
    ASSERT_TRUE(server.wait_open(std::min<std::uint64_t>(i + 1, 2))) << "connection " << i;
  }
  EXPECT_TRUE(get_ok(flood[28]));
  EXPECT_TRUE(get_ok(flood[29]));
  auto other = server.client_from("127.0.0.1");
  EXPECT_TRUE(get_ok(other));
}

TEST(ConnectionLimits, RuleOffAcceptsAnyNumberPerAddress) {
  auto config = test_config();
  config.max_connections_per_ip = 0;
  TestServer server(config);
  std::vector<RawConnection> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(server.client());
  ASSERT_TRUE(server.wait_open(8));
  for (auto& c : clients) EXPECT_TRUE(get_ok(c));
}

TEST(ConnectionLimits, TotalCapClosesTheNewConnection) {
  LogCapture capture;
  auto config = test_config();
  config.max_connections = 2;
  config.max_connections_per_ip = 5;
  TestServer server(config);
  auto c1 = server.client();
  auto c2 = server.client();
  ASSERT_TRUE(server.wait_open(2));
  auto c3 = server.client();
  std::string seen;
  EXPECT_TRUE(c3.closed_within(1s, &seen));
  EXPECT_EQ(seen, "");
  EXPECT_TRUE(get_ok(c1));
  EXPECT_TRUE(get_ok(c2));
  EXPECT_NE(capture.text().find("too many open connections (2), closing a new one"),
            std::string::npos);
  EXPECT_EQ(capture.text().find(kEvictWarning), std::string::npos);

  // A closed connection frees its place.
  c1.close();
  ASSERT_TRUE(server.wait_open(1));
  c1 = server.client();
  ASSERT_TRUE(server.wait_open(2));
  EXPECT_TRUE(get_ok(c1));
}

}  // namespace
}  // namespace qv::test
