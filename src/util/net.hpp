// Socket addresses: parsing "1.2.3.4:80" / "[::1]:80", display, loopback test, and an owned fd.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace qv::net {

class SocketAddress {
 public:
  SocketAddress() = default;
  static std::optional<SocketAddress> from_sockaddr(const sockaddr* sa, socklen_t len);
  // A dotted IPv4 address, or an IPv6 address in brackets, then ':' and a port. The error
  // message is "invalid socket address syntax".
  static Result<SocketAddress> parse(std::string_view text);
  // A bare IP address text (no port).
  static std::optional<SocketAddress> parse_ip(std::string_view text, std::uint16_t port = 0);

  bool is_v6() const { return storage_.ss_family == AF_INET6; }
  std::uint16_t port() const;
  void set_port(std::uint16_t port);
  // IPv4: first octet 127. IPv6: exactly ::1 (an IPv4-mapped form is not loopback).
  bool is_loopback() const;
  // "1.2.3.4:80" or "[::1]:80".
  std::string to_string() const;
  // "1.2.3.4" or "::1": the IP alone, used as a per-address key.
  std::string ip_string() const;
  // The key per-address limits count this client under: the IP alone for IPv4 (an IPv4-mapped
  // IPv6 address included), and for IPv6 its network of `ipv6_prefix_len` bits (1 to 128) as
  // "2001:db8:1:2::/64", because one host commonly holds a whole /64. 128 gives the IP alone.
  std::string network_key(unsigned ipv6_prefix_len) const;

  const sockaddr* raw() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t raw_len() const;
  int family() const { return storage_.ss_family; }

  bool operator==(const SocketAddress& o) const { return to_string() == o.to_string(); }

 private:
  sockaddr_storage storage_{};
};

// Owns one file descriptor; closes it on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The system error text for errno (strerror with the code), e.g.
// "Address already in use (os error 98)".
std::string errno_text(int err);

}  // namespace qv::net
