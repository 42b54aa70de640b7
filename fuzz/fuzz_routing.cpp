// Classification and admission of public requests, and the wait_ms query parameter. The input
// is a request target, then header lines ("name\x1fvalue" separated by '\x1e'). One live session
// with a fixed id is in the table. Admission must hand every slot back when its guard goes.
#include "fuzz_support.hpp"
#include "provider_core/admission/admission.hpp"
#include "provider_core/auth/auth.hpp"
#include "provider_core/routes/route_query.hpp"
#include "provider_core/routes/router.hpp"
#include "util/bytes.hpp"

namespace {

using namespace qv::core;

constexpr std::string_view kLiveId = "0123456789abcdef0123456789abcdef";

// A valid Ed25519 point (the base point), trusted as a static key.
std::array<std::uint8_t, 32> trusted_key() {
  auto bytes = qv::hex_decode("5866666666666666666666666666666666666666666666666666666666666666");
  std::array<std::uint8_t, 32> key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

RelayServerState& state() {
  static auto s = [] {
    RelayServerSettings settings;
    settings.account_id = "provider.near";
    settings.op_names = {"x.post.api.v1"};
    settings.max_sessions = 2;
    settings.max_inflight_requests = 4;
    settings.max_open_requests_per_ip = 1;
    auto st = std::make_shared<RelayServerState>(
        std::move(settings), NotaryKeySet::make_static({trusted_key()}, false), RouteActions{});
    SessionInit init;
    init.id = std::string(kLiveId);
    init.idle_limit = std::chrono::hours(24 * 365);
    if (!st->sessions.insert(std::make_shared<Session>(std::move(init)))) std::abort();
    return st;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qv::fuzz::silence_logs();
  state();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::fuzz::InputSplitter in(qv::fuzz::as_text(data, size));
  const auto target = in.until('\n');
  std::vector<qv::http::Header> headers;
  for (auto& [name, value] : qv::fuzz::header_list_from(in.rest()))
    headers.emplace_back(std::move(name), std::move(value));

  auto query = query_of(target);
  QV_FUZZ_CHECK(query.size() <= target.size());
  if (auto wait = wait_ms_param(query)) {
    QV_FUZZ_CHECK(wait->count() >= 0 && wait->count() <= 30'000);
  } else {
    QV_FUZZ_CHECK(wait.error().status == 400);
  }

  auto& st = state();
  const bool live = addresses_live_session(st, target);
  if (live) {
    const std::string prefix = "/v2/sessions/" + std::string(kLiveId);
    QV_FUZZ_CHECK(target.starts_with(prefix));
    QV_FUZZ_CHECK(target.size() == prefix.size() || target[prefix.size()] == '/' ||
                  target[prefix.size()] == '?');
  }
  (void)auth_precheck(headers, *st.keys);
  {
    auto guard =
        take_request_slots(st, target, headers, qv::net::SocketAddress::parse_ip("10.0.0.1", 4000));
    if (guard) {
      QV_FUZZ_CHECK(st.inflight.load() == 1);
      QV_FUZZ_CHECK(guard->non_session() != live);
    }
  }
  QV_FUZZ_CHECK(st.inflight.load() == 0 && st.non_session.load() == 0);
  QV_FUZZ_CHECK(st.per_ip.entries() == 0);
  return 0;
}
