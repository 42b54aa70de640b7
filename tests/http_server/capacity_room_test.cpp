// The total connection cap with the per-address rule on: a newcomer from an address holding
// fewer unauthenticated connections makes room by evicting the busiest address's oldest
// unauthenticated one; authenticated connections and the newcomer's own address never yield.
// When every address holds as little as the newcomer's, the oldest unauthenticated connection
// past the grace period yields instead.
#include <gtest/gtest.h>

#include <vector>

#include "support/log_capture.hpp"
#include "support/waiting.hpp"
#include "test_server.hpp"
#include "util/log.hpp"

namespace qv::test {
namespace {

using namespace qv::http;

constexpr std::string_view kMadeRoom =
    "too many open connections (4), closing the busiest address's oldest unauthenticated one";
constexpr std::string_view kFull = "too many open connections (4), closing a new one";

// The cases about the busiest-address rule spare every connection from the oldest-first rule
// (a grace period no test reaches), so that only the busiest-address rule can make room.
HttpServerConfig capped_config() {
  auto config = test_config();
  config.max_connections = 4;
  config.max_connections_per_ip = 4;
  config.room_grace = std::chrono::hours(1);
  return config;
}

TEST(CapacityRoom, NewcomerEvictsTheBusiestAddressesOldestUnauthenticatedConnection) {
  LogCapture capture;
  TestServer server(capped_config(), auth_handler);

  auto a1 = server.client_from("127.0.0.2");
  ASSERT_TRUE(get_ok(a1, "/auth"));  // authenticated: never yields
  auto a2 = server.client_from("127.0.0.2");
  auto a3 = server.client_from("127.0.0.2");
  auto b1 = server.client_from("127.0.0.3");
  ASSERT_TRUE(server.wait_open(4));

  // 127.0.0.2 holds two unauthenticated connections, 127.0.0.3 one, the newcomer's address
  // none: 127.0.0.2's oldest unauthenticated connection (a2, not a1) makes room.
  auto c1 = server.client_from("127.0.0.4");
  EXPECT_TRUE(a2.closed_within(2s)) << "the busiest address's oldest unauthenticated one";
  EXPECT_TRUE(get_ok(c1)) << "the newcomer is kept";
  for (auto* c : {&a1, &a3, &b1}) EXPECT_TRUE(get_ok(*c));
  EXPECT_NE(capture.text().find(kMadeRoom), std::string::npos);

  // Now every address holds one unauthenticated connection: nobody holds two more than a
  // newcomer, so the new one is closed as before and the others stay.
  ASSERT_TRUE(server.wait_open(4));
  auto d1 = server.client_from("127.0.0.5");
  std::string seen;
  EXPECT_TRUE(d1.closed_within(2s, &seen));
  EXPECT_EQ(seen, "");
  EXPECT_NE(capture.text().find(kFull), std::string::npos);
  for (auto* c : {&a1, &a3, &b1, &c1}) EXPECT_TRUE(get_ok(*c));
}

TEST(CapacityRoom, AuthenticatedConnectionsNeverMakeRoom) {
  TestServer server(capped_config(), auth_handler);
  std::vector<RawConnection> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(server.client_from("127.0.0.2"));
    ASSERT_TRUE(get_ok(held.back(), "/auth")) << i;
  }
  ASSERT_TRUE(server.wait_open(4));
  auto newcomer = server.client_from("127.0.0.3");
  EXPECT_TRUE(newcomer.closed_within(2s));
  for (auto& c : held) EXPECT_TRUE(get_ok(c));
}

TEST(CapacityRoom, FloodFromManyAddressesLeavesRoomForAnotherAddress) {
  // Four addresses open idle connections in turn, twice as many as the cap holds; a client from
  // yet another address is still let in, and the server never holds more than twice its cap
  // while evicted workers wind down.
  auto config = capped_config();
  config.max_connections = 8;
  TestServer server(config, auth_handler);
  std::vector<RawConnection> flood;
  for (int i = 0; i < 16; ++i) {
    flood.push_back(server.client_from("127.0.0." + std::to_string(2 + i % 4)));
    ASSERT_LE(server.server().open_connections(), 16u) << "after connection " << i;
  }
  ASSERT_TRUE(server.wait_open(8));
  auto honest = server.client_from("127.0.0.100");
  EXPECT_TRUE(get_ok(honest));
  EXPECT_TRUE(get_ok(honest, "/auth"));
}

TEST(CapacityRoom, OneConnectionFromEachOfMoreAddressesThanTheCapLeavesRoom) {
  // No address ever holds two more than another: only the oldest-first rule can make room. With
  // no grace period every unauthenticated connection is past it.
  auto config = capped_config();
  config.room_grace = std::chrono::milliseconds(0);
  LogCapture capture;
  TestServer server(config, auth_handler);
  auto proven = server.client_from("127.0.0.2");
  ASSERT_TRUE(get_ok(proven, "/auth"));

  // Twelve addresses, one idle connection each, three times what the cap holds.
  std::vector<RawConnection> flood;
  for (int i = 0; i < 12; ++i) {
    flood.push_back(server.client_from("127.0.1." + std::to_string(1 + i)));
    ASSERT_LE(server.server().open_connections(), 8u) << "after connection " << i;
  }
  // Every newcomer took the place of the oldest unproven one: the first flood connections are
  // closed, the proven one never.
  EXPECT_TRUE(flood[0].closed_within(2s));
  EXPECT_TRUE(get_ok(proven)) << "an authenticated connection is never closed";

  // No room is made while the cap's worth of evicted connections are still winding down (the
  // bound on what a reconnecting flood may hold), so newcomers in the flood's last moments may
  // be refused. The newcomer below comes once the flood has settled: the server has taken every
  // flood connection (nine of the twelve closed, evicted or refused, three kept) and every
  // evicted one has wound down (only the cap's four are open).
  std::string settled;
  EXPECT_TRUE(wait_until([&] {
    int closed = 0;  // each look polls for 1 ms at most
    for (auto& c : flood) closed += c.closed_within(2ms) ? 1 : 0;
    const auto open = server.server().open_connections();
    settled =
        std::to_string(closed) + " flood connections closed, " + std::to_string(open) + " open";
    return closed == 9 && open == 4;
  })) << settled;

  auto newcomer = server.client_from("127.0.2.1");
  EXPECT_TRUE(get_ok(newcomer)) << "a newcomer gets in";
  EXPECT_TRUE(get_ok(newcomer, "/auth"));
  EXPECT_TRUE(get_ok(proven));
  EXPECT_NE(capture.text().find("too many open connections (4), closing the oldest "
                                "unauthenticated one"),
            std::string::npos);
}

TEST(CapacityRoom, TheOldestFirstRuleSparesConnectionsWithinTheGracePeriod) {
  // The same flood inside the grace period: nothing yields and newcomers are refused, as before.
  TestServer server(capped_config(), auth_handler);
  std::vector<RawConnection> held;
  for (int i = 0; i < 4; ++i)
    held.push_back(server.client_from("127.0.1." + std::to_string(1 + i)));
  ASSERT_TRUE(server.wait_open(4));
  auto newcomer = server.client_from("127.0.2.1");
  EXPECT_TRUE(newcomer.closed_within(2s));
  for (auto& c : held) EXPECT_TRUE(get_ok(c));
}

}  // namespace
}  // namespace qv::test
