// The total cap behind the PROXY protocol, where the connection step decides in two parts: at
// accept (the cap alone without the per-address rule, with it at most twice the cap while the
// clients are not known yet) and once the header names the client (the room rule, this
// connection already counted: the server is full when the others fill the cap).
#include <gtest/gtest.h>

#include <vector>

#include "support/log_capture.hpp"
#include "test_server.hpp"
#include "util/cidr.hpp"

namespace qv::test {
namespace {

using namespace qv::http;

constexpr std::string_view kProxiedFull = "too many open connections (2), closing a new one";

// A cap of 2 behind a proxy at 127.0.0.1; any unauthenticated connection older than a newcomer
// may yield at a full server.
HttpServerConfig proxied_capped_config(std::uint64_t per_ip,
                                       metrics::ConnectionCounters& counters) {
  auto config = test_config();
  config.proxy_protocol = true;
  config.trusted_proxies.push_back(*net::Cidr::parse("127.0.0.1"));
  config.max_connections = 2;
  config.max_connections_per_ip = per_ip;
  config.room_grace = std::chrono::milliseconds(0);
  config.request_read_deadline = 10s;
  config.counters = &counters;
  return config;
}

// Sends the header naming client 192.0.2.{octet}, then a request; true when it is answered 200.
bool served_as_client(RawConnection& c, int octet) {
  return c.send("PROXY TCP4 192.0.2." + std::to_string(octet) + " 198.51.100.1 1000 443\r\n") &&
         get_ok(c);
}

TEST(ProxiedCap, FullOnlyWhenTheOtherConnectionsFillTheCap) {
  metrics::ConnectionCounters counters;
  TestServer server(proxied_capped_config(2, counters));
  auto a = server.client();
  ASSERT_TRUE(served_as_client(a, 1));
  // The second connection makes two with itself: the cap is reached, not passed; none yields.
  auto b = server.client();
  ASSERT_TRUE(served_as_client(b, 2));
  EXPECT_TRUE(get_ok(a));
  EXPECT_EQ(counters.evicted.value(), 0u);
  // The third finds the cap filled by the others: the oldest unauthenticated one yields.
  auto c = server.client();
  ASSERT_TRUE(served_as_client(c, 3));
  EXPECT_TRUE(a.closed_within(2s));
  EXPECT_TRUE(get_ok(b));
  EXPECT_EQ(counters.evicted.value(), 1u);
  EXPECT_EQ(counters.refused_at_cap.value(), 0u);
}

TEST(ProxiedCap, AtAcceptTheCapWithoutTheAddressRuleElseTwiceTheCap) {
  const struct {
    const char* name;
    std::uint64_t per_ip;
    std::uint64_t kept;  // connections taken before their headers came
  } rows[] = {
      {"without the per-address rule", 0, 2},
      {"with the per-address rule", 2, 4},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture capture;
    metrics::ConnectionCounters counters;
    TestServer server(proxied_capped_config(row.per_ip, counters));
    std::vector<RawConnection> waiting;
    for (std::uint64_t i = 0; i < row.kept; ++i) waiting.push_back(server.client());
    ASSERT_TRUE(server.wait_open(row.kept, 5s));
    auto refused = server.client();
    std::string seen;
    EXPECT_TRUE(refused.closed_within(3s, &seen));
    EXPECT_EQ(seen, "");
    EXPECT_EQ(counters.refused_at_cap.value(), 1u);
    EXPECT_TRUE(capture.has(kProxiedFull));
    EXPECT_TRUE(server.wait_open(row.kept, 5s)) << "the waiting ones are still held";
  }
}

}  // namespace
}  // namespace qv::test
