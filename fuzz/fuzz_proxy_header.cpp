// The PROXY protocol header parser on arbitrary bytes: a complete header never claims more bytes
// than it was given, names only an IPv4 or IPv6 client, and every shorter prefix of it asks for
// more; a request for more bytes stays within the largest header.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "http_server/proxy_header.hpp"

using namespace qv::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  auto parsed = parse_proxy_header(bytes);
  if (auto* h = std::get_if<ProxyHeader>(&parsed)) {
    if (h->length == 0 || h->length > size) std::abort();
    if (h->client && h->client->family() != AF_INET && h->client->family() != AF_INET6)
      std::abort();
    // The header alone parses the same, and its last byte is needed.
    auto alone = parse_proxy_header(bytes.first(h->length));
    auto* again = std::get_if<ProxyHeader>(&alone);
    if (!again || again->length != h->length || again->client != h->client) std::abort();
    if (!std::holds_alternative<ProxyNeedMore>(parse_proxy_header(bytes.first(h->length - 1))))
      std::abort();
  } else if (auto* more = std::get_if<ProxyNeedMore>(&parsed)) {
    if (more->at_least == 0 || size + more->at_least > kProxyV2FixedBytes + kProxyV2MaxTailBytes)
      std::abort();
  }
  return 0;
}
