// Address ranges written as "ADDR" or "ADDR/PREFIX" (IPv4 or IPv6), and the test whether a
// socket address lies in one. An IPv4-mapped IPv6 address (::ffff:a.b.c.d) counts as its IPv4
// address, so a dual-stack listener matches IPv4 ranges.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/net.hpp"

namespace qv::net {

class Cidr {
 public:
  // "127.0.0.1", "10.0.0.0/8", "::1", "fd00::/8". The prefix is decimal, at most 32 (IPv4) or
  // 128 (IPv6); host bits beyond the prefix must be zero.
  static Result<Cidr> parse(std::string_view text);
  bool contains(const SocketAddress& address) const;
  // "10.0.0.0/8", "::1/128".
  std::string to_string() const;
  bool operator==(const Cidr&) const = default;

 private:
  bool v6_ = false;
  std::array<std::uint8_t, 16> bytes_{};  // first 4 used for IPv4
  unsigned prefix_ = 0;
};

// "a, b, c" of a list of ranges (for log lines).
std::string join_cidrs(std::span<const Cidr> list);

}  // namespace qv::net
