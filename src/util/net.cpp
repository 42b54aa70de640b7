// Socket address parsing and display.
#include "util/net.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>

namespace qv::net {

// Converts socket addresses between text, the system's sockaddr form and the keys used for
// per-address limits. The factories from_sockaddr(), parse_ip() and parse() fill a zeroed
// sockaddr_storage and set its family only for IPv4 or IPv6; the other methods branch on that
// family before they cast. Ports and addresses stay in network byte order inside the storage and
// are converted on access. A default-constructed address has neither family, so port() gives 0 and
// ip_string() gives an empty text.
std::optional<SocketAddress> SocketAddress::from_sockaddr(const sockaddr* sa, socklen_t len) {
  SocketAddress a;
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    std::memcpy(&a.storage_, sa, sizeof(sockaddr_in));
    return a;
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    std::memcpy(&a.storage_, sa, sizeof(sockaddr_in6));
    return a;
  }
  return std::nullopt;
}

std::optional<SocketAddress> SocketAddress::parse_ip(std::string_view text, std::uint16_t port) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  SocketAddress a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage_);
  if (inet_pton(AF_INET, s.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return a;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage_);
  if (inet_pton(AF_INET6, s.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    return a;
  }
  return std::nullopt;
}

// For "[::1]:80" the bracket closes at index 4, so the host is "::1" and the port text starts at
// index 6.
Result<SocketAddress> SocketAddress::parse(std::string_view text) {
  auto bad = [] { return fail("invalid socket address syntax"); };
  std::string_view host, port_text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return bad();
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    if (host.find(':') == std::string_view::npos) return bad();
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad();
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
    // An unbracketed IPv6 address is ambiguous: "::1:80" would split into "::1" and "80", so it is
    // refused.
    if (host.find(':') != std::string_view::npos) return bad();
  }
  // Five digits reach 99999 at most, so the sum below cannot overflow before the range check.
  // Leading zeros pass: "00080" is port 80.
  if (port_text.empty() || port_text.size() > 5) return bad();
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return bad();
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return bad();
  // IPv4 must be dotted-quad exactly (inet_pton accepts only that form).
  auto a = parse_ip(host, static_cast<std::uint16_t>(port));
  if (!a) return bad();
  bool bracketed = !text.empty() && text.front() == '[';
  if (a->is_v6() != bracketed) return bad();
  return *a;
}

std::uint16_t SocketAddress::port() const {
  if (storage_.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  if (storage_.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  return 0;
}

// Does nothing on an address without a family.
void SocketAddress::set_port(std::uint16_t port) {
  if (storage_.ss_family == AF_INET)
    reinterpret_cast<sockaddr_in*>(&storage_)->sin_port = htons(port);
  if (storage_.ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(&storage_)->sin6_port = htons(port);
}

bool SocketAddress::is_loopback() const {
  if (storage_.ss_family == AF_INET) {
    auto addr = ntohl(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr.s_addr);
    return (addr >> 24) == 127;
  }
  if (storage_.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a6);
  }
  return false;
}

// The length that goes with raw(); anything but IPv6 gets the IPv4 size.
socklen_t SocketAddress::raw_len() const {
  return storage_.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

std::string SocketAddress::ip_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (storage_.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, buf, sizeof buf);
  } else if (storage_.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, buf,
              sizeof buf);
  }
  return buf;
}

std::string SocketAddress::network_key(unsigned ipv6_prefix_len) const {
  if (storage_.ss_family != AF_INET6 || ipv6_prefix_len >= 128) return ip_string();
  in6_addr network = reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr;
  // Mapped addresses share their first 96 bits, so a /64 key would put every IPv4 client under one
  // limit.
  if (IN6_IS_ADDR_V4MAPPED(&network)) return ip_string();
  // A length of 0 is treated as 1.
  const unsigned bits = ipv6_prefix_len == 0 ? 1 : ipv6_prefix_len;
  for (unsigned i = 0; i < 16; ++i) {
    // How many leading bits of byte i survive; the comparison keeps the unsigned subtraction from
    // wrapping. For /60, byte 7 keeps 4 bits (mask 0xf0) and bytes 8 to 15 keep none.
    const unsigned kept = bits > 8 * i ? bits - 8 * i : 0;
    if (kept < 8) network.s6_addr[i] &= static_cast<std::uint8_t>(0xff00u >> kept);
  }
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &network, buf, sizeof buf);
  return fmt::format("{}/{}", buf, bits);
}

std::string SocketAddress::to_string() const {
  if (storage_.ss_family == AF_INET6) return fmt::format("[{}]:{}", ip_string(), port());
  return fmt::format("{}:{}", ip_string(), port());
}

std::string errno_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

}  // namespace qv::net
