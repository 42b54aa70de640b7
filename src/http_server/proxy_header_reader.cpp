// The PROXY header read loop: asks the parser how many bytes it still needs and reads exactly
// that many, so no byte after the header is consumed.
#include "http_server/proxy_header_reader.hpp"

#include <array>
#include <variant>
#include <vector>

#include "http_server/proxy_header.hpp"
#include "util/net.hpp"

namespace qv::http {
namespace {

using Clock = std::chrono::steady_clock;

std::string read_failure_text(const ReadError& e, bool started) {
  switch (e.kind) {
    case ReadFailure::kTimeout:
      return "timed out waiting for the PROXY protocol header";
    case ReadFailure::kEof:
      return started ? "truncated PROXY protocol header"
                     : "closed before the PROXY protocol header";
    case ReadFailure::kError:
      break;
  }
  return "reading the PROXY protocol header: " + net::errno_text(e.err);
}

}  // namespace

std::expected<std::optional<net::SocketAddress>, std::string> read_proxy_header(
    ConnStream& stream, Clock::time_point deadline) {
  std::vector<std::uint8_t> got;
  got.reserve(kProxyV1MaxBytes);
  std::array<std::uint8_t, 512> chunk{};
  // Every round reads at least one byte and a header is at most 16 + 1024 bytes long, so the
  // loop ends by itself; the deadline ends a slow sender.
  for (;;) {
    auto parsed = parse_proxy_header(got);
    if (auto* header = std::get_if<ProxyHeader>(&parsed)) return header->client;
    if (auto* bad = std::get_if<ProxyInvalid>(&parsed)) return std::unexpected(bad->reason);
    std::size_t need = std::get<ProxyNeedMore>(parsed).at_least;
    while (need > 0) {
      if (!stream.has_buffered()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
          return std::unexpected(read_failure_text({ReadFailure::kTimeout}, true));
        stream.set_receive_timeout(left);
      }
      auto n = stream.read(std::span<std::uint8_t>(chunk.data(), std::min(need, chunk.size())));
      if (!n) return std::unexpected(read_failure_text(n.error(), !got.empty()));
      got.insert(got.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
      need -= *n;
      if (Clock::now() > deadline)
        return std::unexpected(read_failure_text({ReadFailure::kTimeout}, true));
    }
  }
}

}  // namespace qv::http
