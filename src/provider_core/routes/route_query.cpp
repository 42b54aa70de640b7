// The query string of a target and the wait_ms parameter of the long-polling routes.
#include "provider_core/routes/route_query.hpp"

#include <algorithm>

#include "provider_core/auth/auth.hpp"
#include "provider_core/routes/route_table.hpp"

namespace qv::core {

std::string_view query_of(std::string_view target) {
  return PublicTarget(target).query();
}

std::expected<std::chrono::milliseconds, RouteFailure> wait_ms_param(std::string_view query) {
  constexpr std::uint64_t kDefaultMs = 5000;
  constexpr std::uint64_t kMaxMs = 30000;
  // The first piece named wait_ms decides and later ones are never read:
  // "a=1&&wait_ms=40000&wait_ms=x" skips "a=1" and the empty piece, then gives 30000 ms.
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    // npos + 1 wraps to 0, so without this test the last piece would be taken again and the loop
    // might never end.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    if (name != "wait_ms") continue;
    auto ms = parse_u64_lenient(value);
    if (!ms) return route_failure(400, "bad wait_ms");
    // Capping while still unsigned keeps a huge value from overflowing the signed millisecond
    // count.
    return std::chrono::milliseconds(std::min(*ms, kMaxMs));
  }
  return std::chrono::milliseconds(kDefaultMs);
}

}  // namespace qv::core
