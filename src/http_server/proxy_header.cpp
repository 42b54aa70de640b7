// PROXY protocol v1 and v2 header parsing: signatures checked as soon as their bytes arrive, so
// a connection that sends anything else is refused on its first byte.
#include "http_server/proxy_header.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <vector>

namespace qv::http {
namespace {

// Turns the bytes received so far into one of three answers: a complete header with its length, a
// count of bytes still needed, or a refusal with a reason. parse_proxy_header picks the text or
// the binary parser from the first byte, and the chosen parser checks its whole prefix over
// whatever has arrived. Nothing is kept between calls, so the caller passes the buffer from its
// start each time, grown by the bytes asked for. Only the source address is returned; the v1
// destination is validated and then dropped.
constexpr std::array<std::uint8_t, 12> kV2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                       0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::string_view kV1Prefix = "PROXY ";

ProxyInvalid invalid(std::string reason) {
  return ProxyInvalid{std::move(reason)};
}

// True when the first min(|have|, |want|) bytes agree.
bool prefix_agrees(std::span<const std::uint8_t> have, std::span<const std::uint8_t> want) {
  // With three bytes received only those three are compared, so a short buffer can agree without
  // being complete, and an empty one agrees with anything.
  std::size_t n = std::min(have.size(), want.size());
  return std::equal(have.begin(), have.begin() + static_cast<std::ptrdiff_t>(n), want.begin());
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A port of the v1 line: decimal, 0 to 65535, no sign, no leading zero.
std::optional<std::uint16_t> v1_port(std::string_view text) {
  // The five-digit limit also keeps v at 99999 or less, so the sum below cannot overflow. 65536
  // passes here and falls to the range check, while 080 stops here.
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text.front() == '0'))
    return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    auto space = line.find(' ');
    fields.push_back(line.substr(0, space));
    // A seventh field is enough for the caller to see that there are too many, so the rest is not
    // split. Two spaces in a row give an empty field, which counts.
    if (space == std::string_view::npos || fields.size() > 6) break;
    line.remove_prefix(space + 1);
  }
  return fields;
}

ProxyParse parse_v1(std::span<const std::uint8_t> bytes) {
  if (!prefix_agrees(bytes, as_bytes(kV1Prefix))) return invalid("no PROXY protocol header");
  std::size_t limit = std::min(bytes.size(), kProxyV1MaxBytes);
  const auto* begin = bytes.data();
  // The search stays within the first 107 bytes, so a line feed at index 106 is the last one
  // accepted.
  const auto* lf = std::find(begin, begin + limit, std::uint8_t{'\n'});
  if (lf == begin + limit) {
    if (bytes.size() >= kProxyV1MaxBytes) return invalid("PROXY v1 header longer than 107 bytes");
    // The line's length is unknown until its line feed arrives, so asking for more than one byte
    // could take data that follows the header.
    return ProxyNeedMore{1};
  }
  std::size_t length = static_cast<std::size_t>(lf - begin) + 1;
  if (length < 2 || begin[length - 2] != '\r') return invalid("PROXY v1 line not ended by CR LF");
  std::string_view line(reinterpret_cast<const char*>(begin), length - 2);
  for (char c : line)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
      return invalid("PROXY v1 line holds a control or non-ASCII byte");

  auto fields = split_spaces(line);
  // "PROXY UNKNOWN" may carry anything after it; the receiver ignores it.
  if (fields.size() >= 2 && fields[1] == "UNKNOWN") return ProxyHeader{std::nullopt, length, 1};
  if (fields.size() != 6) return invalid("PROXY v1 line does not have 6 fields");
  int family = 0;
  if (fields[1] == "TCP4")
    family = AF_INET;
  else if (fields[1] == "TCP6")
    family = AF_INET6;
  else
    return invalid("PROXY v1 protocol is not TCP4, TCP6 or UNKNOWN");
  auto source_port = v1_port(fields[4]);
  auto dest_port = v1_port(fields[5]);
  if (!source_port || !dest_port) return invalid("PROXY v1 port is not a number up to 65535");
  auto source = net::SocketAddress::parse_ip(fields[2], *source_port);
  auto dest = net::SocketAddress::parse_ip(fields[3], *dest_port);
  // Both ends must have the family the line declared, so TCP4 with one IPv6 address is refused.
  if (!source || !dest || source->family() != family || dest->family() != family)
    return invalid("PROXY v1 address does not match its protocol");
  return ProxyHeader{*source, length, 1};
}

// ip must point at 4 readable bytes for AF_INET or 16 otherwise, and port at 2; parse_v2 checks
// the block size before it calls.
net::SocketAddress v2_address(int family, const std::uint8_t* ip, const std::uint8_t* port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    std::memcpy(&in->sin_addr, ip, 4);
    std::memcpy(&in->sin_port, port, 2);  // both in network order
    len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    std::memcpy(&in6->sin6_addr, ip, 16);
    std::memcpy(&in6->sin6_port, port, 2);
    len = sizeof(sockaddr_in6);
  }
  return *net::SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
}

ProxyParse parse_v2(std::span<const std::uint8_t> bytes) {
  if (!prefix_agrees(bytes, kV2Signature)) return invalid("no PROXY protocol header");
  // After 10 agreeing bytes this asks for 6 more, which completes the fixed part and makes the
  // reads of bytes 12 to 15 valid.
  if (bytes.size() < kProxyV2FixedBytes) return ProxyNeedMore{kProxyV2FixedBytes - bytes.size()};
  const std::uint8_t version_command = bytes[12];
  const std::uint8_t family_transport = bytes[13];
  // The length is big-endian: 0x01 and 0x02 give 258.
  const std::size_t tail = (std::size_t{bytes[14]} << 8) | bytes[15];
  if ((version_command >> 4) != 2) return invalid("PROXY v2 header of another version");
  const int command = version_command & 0x0f;
  if (command > 1) return invalid("PROXY v2 command is neither LOCAL nor PROXY");
  const int family = family_transport >> 4, transport = family_transport & 0x0f;
  if (family > 3 || transport > 2) return invalid("PROXY v2 unknown address family or transport");
  // The length is judged before any of the tail is awaited, so an oversized header is refused
  // after its first 16 bytes.
  if (tail > kProxyV2MaxTailBytes)
    return invalid(fmt::format("PROXY v2 header too long ({} address and TLV bytes)", tail));
  const std::size_t length = kProxyV2FixedBytes + tail;
  if (bytes.size() < length) return ProxyNeedMore{length - bytes.size()};

  // LOCAL: the proxy speaks for itself (its health checks); the address block is ignored.
  if (command == 0) return ProxyHeader{std::nullopt, length, 2};
  if (transport == 2) return invalid("PROXY v2 header for a datagram connection");
  const std::uint8_t* block = bytes.data() + kProxyV2FixedBytes;
  switch (family) {
    case 1:  // AF_INET: source, destination, source port, destination port
      // Two 4-byte addresses and two 2-byte ports make 12, with the source port at offset 8.
      // Anything beyond them is counted in length but not read.
      if (tail < 12) return invalid("PROXY v2 IPv4 address block too short");
      return ProxyHeader{v2_address(AF_INET, block, block + 8), length, 2};
    case 2:  // AF_INET6
      // Here 16 + 16 + 2 + 2 = 36, and the source port follows both addresses at offset 32.
      if (tail < 36) return invalid("PROXY v2 IPv6 address block too short");
      return ProxyHeader{v2_address(AF_INET6, block, block + 32), length, 2};
    default:  // unspecified or a local socket: no client address to take
      return ProxyHeader{std::nullopt, length, 2};
  }
}

}  // namespace

ProxyParse parse_proxy_header(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return ProxyNeedMore{1};
  if (bytes[0] == kV2Signature[0]) return parse_v2(bytes);
  if (bytes[0] == static_cast<std::uint8_t>(kV1Prefix[0])) return parse_v1(bytes);
  return invalid("no PROXY protocol header");
}

}  // namespace qv::http
