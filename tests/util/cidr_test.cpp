// Address ranges: parsing, refusals, and membership including IPv4-mapped IPv6 peers.
#include <gtest/gtest.h>

#include "util/cidr.hpp"

namespace qv::net {
namespace {

// Checks address ranges with two tables: one pairs a range with an address and the expected
// membership, the other lists texts the parser has to refuse. Each row runs under a trace, so a
// failure names the input behind it.
TEST(Cidr, ParsesAndMatches) {
  struct {
    const char* range;
    const char* address;
    bool inside;
  } rows[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "::1", false},
      {"192.168.4.0/22", "192.168.7.255", true},
      {"192.168.4.0/22", "192.168.8.0", false},
      {"::1", "::1", true},
      {"::1", "127.0.0.1", false},
      {"fd00::/8", "fd12:3456::1", true},
      {"fd00::/8", "fe80::1", false},
      {"127.0.0.0/8", "::ffff:127.0.0.5", true},  // a dual-stack listener's IPv4 peer
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.range) + " " + row.address);
    auto range = Cidr::parse(row.range);
    ASSERT_TRUE(range) << range.error().message();
    auto address = SocketAddress::parse_ip(row.address, 1);
    ASSERT_TRUE(address);
    EXPECT_EQ(range->contains(*address), row.inside);
  }
  EXPECT_EQ(Cidr::parse("10.0.0.0/8")->to_string(), "10.0.0.0/8");
  // A bare address becomes a range of one and prints with its full prefix length.
  EXPECT_EQ(Cidr::parse("::1")->to_string(), "::1/128");
}

TEST(Cidr, RefusesBadRanges) {
  for (const char* text : {"", "localhost", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.1/8",
                           "10.0.0.0/8/8", "10.0.0.0/-1", "10.0.0.0/ 8", "1.2.3.4:80"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Cidr::parse(text));
  }
}

}  // namespace
}  // namespace qv::net
