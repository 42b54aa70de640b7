// The total connection cap with the per-address rule on: a newcomer from an address holding
// fewer unauthenticated connections makes room by evicting the busiest address's oldest
// unauthenticated one; authenticated connections and the newcomer's own address never yield.
#include <gtest/gtest.h>

#include <vector>

#include "support/log_capture.hpp"
#include "test_server.hpp"
#include "util/log.hpp"

namespace qv::test {
namespace {

using namespace qv::http;

constexpr std::string_view kMadeRoom =
    "too many open connections (4), closing the busiest address's oldest unauthenticated one";
constexpr std::string_view kFull = "too many open connections (4), closing a new one";

HttpServerConfig capped_config() {
  auto config = test_config();
  config.max_connections = 4;
  config.max_connections_per_ip = 4;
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

}  // namespace
}  // namespace qv::test
