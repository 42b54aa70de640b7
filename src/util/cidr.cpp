// Parsing, matching and display of address ranges.
#include "util/cidr.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace qv::net {
namespace {

// The address bytes and family of a socket address, IPv4-mapped IPv6 taken as IPv4.
struct RawIp {
  bool v6 = false;
  // An IPv4 address fills the first 4 bytes and the rest stay zero. Cidr::parse compares all 16
  // bytes, so leftovers there would count as host bits.
  std::array<std::uint8_t, 16> bytes{};
};

// The caller must pass an IPv4 or IPv6 address: anything that is not AF_INET is read as a
// sockaddr_in6.
RawIp raw_ip(const SocketAddress& a) {
  RawIp out;
  if (a.family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a.raw());
    std::memcpy(out.bytes.data(), &in->sin_addr, 4);
    return out;
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a.raw());
  std::memcpy(out.bytes.data(), &in6->sin6_addr, 16);
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(out.bytes.data(), kMapped, 12) == 0) {
    std::memmove(out.bytes.data(), out.bytes.data() + 12, 4);
    // Clears the 0xff marker bytes and the old copy of the address, which the move leaves behind.
    std::fill(out.bytes.begin() + 4, out.bytes.end(), 0);
    return out;
  }
  out.v6 = true;
  return out;
}

bool prefix_matches(const std::uint8_t* a, const std::uint8_t* b, unsigned prefix) {
  unsigned whole = prefix / 8, rest = prefix % 8;
  if (std::memcmp(a, b, whole) != 0) return false;
  // Returning here also keeps a full-length prefix from reading past the array: /128 gives whole =
  // 16.
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

Result<Cidr> Cidr::parse(std::string_view text) {
  auto bad = [&] {
    return fail(fmt::format("invalid address range {}, want ADDR or ADDR/PREFIX", text));
  };
  auto slash = text.find('/');
  // Without a slash the position is npos, and substr then yields the whole text.
  auto ip = SocketAddress::parse_ip(text.substr(0, slash));
  if (!ip) return bad();
  Cidr c;
  RawIp raw = raw_ip(*ip);
  c.v6_ = raw.v6;
  c.bytes_ = raw.bytes;
  // The limit follows the family after unmapping, so a prefix on an IPv4-mapped address counts
  // IPv4 bits and may not exceed 32.
  const unsigned max = c.v6_ ? 128 : 32;
  c.prefix_ = max;
  if (slash != std::string_view::npos) {
    auto digits = text.substr(slash + 1);
    // Three digits suffice for 128 and keep the sum at 999 or less, so it cannot overflow.
    if (digits.empty() || digits.size() > 3) return bad();
    unsigned v = 0;
    for (char ch : digits) {
      if (ch < '0' || ch > '9') return bad();
      v = v * 10 + static_cast<unsigned>(ch - '0');
    }
    if (v > max) return bad();
    c.prefix_ = v;
  }
  // Host bits set beyond the prefix are most likely a typo for another range.
  std::array<std::uint8_t, 16> masked{};
  for (unsigned bit = 0; bit < c.prefix_; ++bit)
    masked[bit / 8] |= static_cast<std::uint8_t>(c.bytes_[bit / 8] & (0x80 >> (bit % 8)));
  if (masked != c.bytes_)
    return fail(fmt::format("address range {} has host bits set beyond /{}", text, c.prefix_));
  return c;
}

bool Cidr::contains(const SocketAddress& address) const {
  if (address.family() != AF_INET && address.family() != AF_INET6) return false;
  RawIp raw = raw_ip(address);
  // Families never match each other, so ::/0 does not contain an IPv4 address, mapped or plain.
  if (raw.v6 != v6_) return false;
  return prefix_matches(raw.bytes.data(), bytes_.data(), prefix_);
}

std::string Cidr::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6_ ? AF_INET6 : AF_INET, bytes_.data(), text, sizeof text);
  return fmt::format("{}/{}", text, prefix_);
}

std::string join_cidrs(std::span<const Cidr> list) {
  std::string out;
  for (const auto& c : list) {
    if (!out.empty()) out += ", ";
    out += c.to_string();
  }
  return out;
}

}  // namespace qv::net
