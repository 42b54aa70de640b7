// The bounded body reader of the public routes: refuses by declared length before reading,
// gives the read a deadline of 5 s plus 1 s per MiB, and reads at most limit + 1 bytes; and its
// form that may yield its non-session place while it waits.
#include "provider_core/auth/read_body.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace qv::core {

std::chrono::milliseconds body_read_grace(std::uint64_t expected_bytes) {
  // (n * 1000) / 2^20 without overflow for any 64-bit n.
  const std::uint64_t extra_ms =
      (expected_bytes >> 20) * 1000 + ((expected_bytes & 0xFFFFF) * 1000 >> 20);
  return std::chrono::milliseconds(5000 + extra_ms);
}

std::expected<std::string, RouteFailure> read_body(http::Request& request, std::uint64_t limit) {
  auto too_large = [&] {
    return std::unexpected(RouteFailure{413, fmt::format("body larger than {} bytes", limit)});
  };
  auto cannot_read = [](const http::IoError& e) {
    return std::unexpected(RouteFailure{400, fmt::format("cannot read body: {}", e.message)});
  };
  const auto declared = request.body_length();
  if (declared && *declared > limit) return too_large();
  // Most requests declare an empty body: nothing to read, no deadline reader to set up.
  if (declared && *declared == 0 && !request.continue_pending()) return std::string();

  request.set_body_deadline(std::chrono::steady_clock::now() +
                            body_read_grace(declared.value_or(limit)));
  if (request.continue_pending()) {
    if (auto sent = request.send_continue(); !sent) return cannot_read(sent.error());
  }

  // Grown as bytes arrive, never reserved from the declared length: a request that declares a
  // large body and sends little holds little memory.
  std::string body;
  std::array<std::uint8_t, 65536> chunk;  // not cleared: only bytes read into it are used
  const std::uint64_t cap = limit + 1;    // one byte past the limit proves the body too large
  while (body.size() < cap) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), cap - body.size()));
    auto n = request.read_body(std::span(chunk.data(), want));
    if (!n) return cannot_read(n.error());
    if (*n == 0) break;
    body.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
  if (body.size() > limit) return too_large();
  return body;
}

std::expected<std::string, RouteFailure> read_body_yielding(BodyWaits& waits,
                                                            std::string address_key,
                                                            http::Request& request,
                                                            std::uint64_t limit,
                                                            std::string session) {
  auto listing = waits.enter(std::move(address_key), request.body_interrupt(), std::move(session));
  auto body = read_body(request, limit);
  if (listing.leave()) {
    return std::unexpected(RouteFailure{503, std::string(kBodyWaitDisplaced)});
  }
  return body;
}

}  // namespace qv::core
