// The PROXY protocol header a TCP proxy puts in front of a connection's first bytes, version 1
// (one text line) and version 2 (binary), parsed from the bytes received so far. Pure: no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "util/net.hpp"

namespace qv::http {

// Version 1: the whole line, "PROXY ... \r\n", is at most 107 bytes.
inline constexpr std::size_t kProxyV1MaxBytes = 107;
// Version 2: the fixed part (signature, command, family, length).
inline constexpr std::size_t kProxyV2FixedBytes = 16;
// Version 2: the address block and TLVs we take after the fixed part. The protocol allows up to
// 65535; a proxy sends 12 or 36 address bytes and a few short TLVs, so more is refused.
inline constexpr std::size_t kProxyV2MaxTailBytes = 1024;

// A complete header.
struct ProxyHeader {
  // The client's address and port; absent when the header names no client (a v2 LOCAL command,
  // v1 UNKNOWN, or an unspecified or local-socket family): the connection is the proxy's own.
  std::optional<net::SocketAddress> client;
  std::size_t length = 0;  // bytes of the header; the connection's data starts after them
  int version = 0;         // 1 or 2
};

// The bytes so far are the start of a valid header; at least this many more are needed.
struct ProxyNeedMore {
  std::size_t at_least = 1;
};

// Not a valid header (or not one we take); `reason` is for the debug log.
struct ProxyInvalid {
  std::string reason;
};

using ProxyParse = std::variant<ProxyHeader, ProxyNeedMore, ProxyInvalid>;

// Parses the header at the start of `bytes`. Bytes after the header are not looked at.
ProxyParse parse_proxy_header(std::span<const std::uint8_t> bytes);

}  // namespace qv::http
