// The admission decision without sockets: live-session classification, the non-session quota,
// the per-IP quota (notary headers count until the signature is verified), the per-session bound
// of unverified requests, the in-flight limit, and counters returning to zero.
#include <gtest/gtest.h>

#include <thread>

#include "provider_core/admission/admission.hpp"
#include "provider_core/routes/provider_description.hpp"
#include "provider_core/routes/route_query.hpp"
#include "provider_core/routes/router.hpp"
#include "support/notary_signer.hpp"

namespace {

using namespace std::chrono_literals;
using qv::core::AdmissionGuard;
using qv::core::RelayServerSettings;
using qv::core::RelayServerState;
using qv::http::Header;

// Holds a server state with no listener, so admission can be called directly and its counters
// read. A granted request is an AdmissionGuard that gives its slots back when destroyed, which is
// why the tests collect guards in a vector: dropping one would free the slot and hide the limit
// being tested.
struct Fixture {
  qv::test::NotarySigner notary;
  std::shared_ptr<RelayServerState> state;

  // All three limits have the same type, so a swapped pair compiles silently. A per_ip of 0 turns
  // the per-address limit off.
  explicit Fixture(std::uint64_t max_sessions, std::uint64_t max_inflight, std::uint64_t per_ip) {
    RelayServerSettings s;
    s.account_id = "provider.near";
    s.op_names = {"x.post.api.v1"};
    s.max_sessions = max_sessions;
    s.max_inflight_requests = max_inflight;
    s.max_open_requests_per_ip = per_ip;
    // The notary's key is the only trusted one, so headers from notary_headers() name a key the
    // server knows.
    state = std::make_shared<RelayServerState>(
        std::move(s), qv::core::NotaryKeySet::make_static({notary.public_key()}, false),
        qv::core::RouteActions{});
  }

  // The default idle limit of 60 s keeps a session live for the length of a test; Classify passes
  // 1 ms to get an expired one.
  qv::core::SessionPtr add_session(std::chrono::milliseconds idle = 60s) {
    qv::core::SessionInit init;
    init.id = qv::core::new_session_id();
    init.idle_limit = idle;
    auto s = std::make_shared<qv::core::Session>(std::move(init));
    EXPECT_TRUE(state->sessions.insert(s));
    return s;
  }

  // An empty result is a refusal. The port is fixed, so only the ip argument tells clients apart.
  std::optional<AdmissionGuard> admit(std::string_view target, const std::vector<Header>& h = {},
                                      std::string_view ip = "10.0.0.1") {
    return qv::core::take_request_slots(*state, target, h,
                                        qv::net::SocketAddress::parse_ip(ip, 4000));
  }

  std::vector<Header> notary_headers() {
    auto h = notary.headers("/v2/sessions", "");
    return {h.begin(), h.end()};
  }
};

TEST(Classify, OnlyLowerCaseIdsOfLiveSessionsCount) {
  Fixture f(8, 64, 0);
  auto live = f.add_session();
  auto closed = f.add_session();
  // The session was inserted first and is then closed directly, so the test covers a closed
  // session as well as an unknown id.
  qv::core::close_session(*closed, "closed by notary");
  auto expired = f.add_session(1ms);
  std::this_thread::sleep_for(5ms);
  std::string upper = live->id;
  // toupper is undefined for negative values, hence the detour through unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // The id must fill its whole path segment: one extra "x" makes the target non-live, while a
  // query or further segments after the id change nothing.
  struct Case {
    std::string target;
    bool live;
  } cases[] = {
      {"/v2/sessions/" + live->id + "/tls", true},
      {"/v2/sessions/" + live->id + "/tls?wait_ms=10", true},
      {"/v2/sessions/" + live->id, true},
      {"/v2/sessions/" + live->id + "/anything/else", true},
      {"/v2/sessions/" + upper + "/tls", false},
      {"/v2/sessions/" + closed->id + "/tls", false},
      {"/v2/sessions/" + expired->id + "/tls", false},
      {"/v2/sessions/" + qv::core::new_session_id() + "/tls", false},
      {"/v2/sessions/" + live->id + "x/tls", false},
      {"/v2/sessions", false},
      {"/v2/session/" + live->id + "/tls", false},
      {"/.well-known/qv-provider.json", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qv::core::addresses_live_session(*f.state, c.target), c.live) << c.target;
  }
}

TEST(Admit, NonSessionQuotaLeavesRoomForLiveSessions) {
  // max_sessions 64, max_inflight 256: 192 non-session requests, then requests to live sessions
  // up to 256 in total.
  Fixture f(64, 256, 0);
  auto live = f.add_session();
  std::vector<AdmissionGuard> held;
  for (int i = 0; i < 192; ++i) {
    auto g = f.admit("/v2/sessions");
    ASSERT_TRUE(g) << i;
    held.push_back(std::move(*g));
  }
  EXPECT_FALSE(f.admit("/v2/sessions"));
  // An id that no session has counts as non-session, so inventing ids does not get round the full
  // quota.
  EXPECT_FALSE(f.admit("/v2/sessions/" + qv::core::new_session_id() + "/tls"));
  EXPECT_EQ(f.state->non_session.load(), 192u);

  // Sixteen live sessions, four unverified requests each (the per-session bound).
  std::vector<std::string> to_live = {"/v2/sessions/" + live->id + "/tls"};
  for (int i = 1; i < 16; ++i) to_live.push_back("/v2/sessions/" + f.add_session()->id + "/tls");
  // 64 requests over 16 targets puts exactly four on each session, which brings the total to 192 +
  // 64 = 256.
  for (int i = 0; i < 64; ++i) {
    auto g = f.admit(to_live[i % 16]);
    ASSERT_TRUE(g) << i;
    EXPECT_FALSE(g->non_session());
    held.push_back(std::move(*g));
  }
  // Both limits stand against this one: its session already holds four unverified requests and the
  // total is at 256. The count below stays at 256, so the refusal left nothing behind.
  EXPECT_FALSE(f.admit(to_live[0]));
  EXPECT_EQ(f.state->inflight.load(), 256u);

  held.clear();
  EXPECT_EQ(f.state->inflight.load(), 0u);
  EXPECT_EQ(f.state->non_session.load(), 0u);
}

TEST(Admit, NonSessionQuotaIsAtLeastOne) {
  // 64 sessions leave no room within 10 in-flight requests. The quota must then be 1, not 0, which
  // would refuse every non-session request, and not a wrapped unsigned difference.
  Fixture f(64, 10, 0);
  EXPECT_EQ(f.state->non_session_quota(), 1u);
  auto first = f.admit("/v2/sessions");
  ASSERT_TRUE(first);
  EXPECT_FALSE(f.admit("/v2/sessions"));
}

TEST(Admit, NotaryHeadersCountPerIpUntilTheSignatureIsVerified) {
  // Only the per-IP limit of 8 can be reached here; the in-flight limit of 256 is far away.
  Fixture f(8, 256, 8);
  std::vector<AdmissionGuard> held;
  for (int i = 0; i < 8; ++i) {
    auto g = f.admit("/v2/sessions", f.notary_headers());
    ASSERT_TRUE(g);
    EXPECT_EQ(g->per_ip(), "10.0.0.1");
    held.push_back(std::move(*g));
  }
  // Credible headers (trusted key, fresh timestamp) buy nothing before the signature is checked:
  // a forged signature would carry the same.
  EXPECT_FALSE(f.admit("/v2/sessions", f.notary_headers()));
  EXPECT_FALSE(f.admit("/v2/sessions"));
  EXPECT_EQ(f.state->non_session.load(), 8u);  // the refused ones gave their slots back
  // Another address is counted separately.
  auto other = f.admit("/v2/sessions", {}, "10.0.0.2");
  ASSERT_TRUE(other);
  // A verified request gives its per-IP slot back at once (its other slots it keeps while it
  // runs), and only once.
  auto verified = held[0].on_verified();
  verified();
  verified();
  EXPECT_EQ(f.state->per_ip.count("10.0.0.1"), 7u);
  // Eight held requests plus the one from the other address: verification returned the per-IP slot
  // but not the in-flight one.
  EXPECT_EQ(f.state->inflight.load(), 9u);
  auto next = f.admit("/v2/sessions", f.notary_headers());
  ASSERT_TRUE(next);
  // The freed slot admits exactly one more: the count went from 8 to 7 and back to 8. Had the
  // second verified() call counted too, this request would get in.
  EXPECT_FALSE(f.admit("/v2/sessions", f.notary_headers()));

  held.clear();
  next.reset();
  other.reset();
  // Counting entries checks that an address is removed once its count reaches zero, not kept as an
  // empty record. The guard verified earlier must not give back its per-IP slot a second time
  // here.
  EXPECT_EQ(f.state->per_ip.entries(), 0u);
  EXPECT_EQ(f.state->inflight.load(), 0u);
}

TEST(Admit, ALiveSessionHoldsFewUnverifiedRequests) {
  // The per-IP limit is off, so the refusal below comes from the per-session bound, whatever
  // address the request has.
  Fixture f(8, 256, 0);
  auto known = f.add_session();
  auto other = f.add_session();
  const std::string target = "/v2/sessions/" + known->id + "/result";
  std::vector<AdmissionGuard> held;
  // From four addresses, as a flood of one known id would come.
  for (std::uint64_t i = 0; i < qv::core::kMaxUnverifiedPerSession; ++i) {
    auto g = f.admit(target, {}, "10.0.1." + std::to_string(i));
    ASSERT_TRUE(g) << i;
    EXPECT_EQ(g->session(), known->id);
    held.push_back(std::move(*g));
  }
  // Nothing of the session waits for its body yet, so nothing can make way.
  EXPECT_FALSE(f.admit(target, {}, "10.0.1.9"));
  // Other sessions are not touched.
  auto elsewhere = f.admit("/v2/sessions/" + other->id + "/tls");
  ASSERT_TRUE(elsewhere);
  // A verified request no longer counts against its session.
  held[0].on_verified()();
  auto honest = f.admit(target, {}, "10.0.0.5");
  ASSERT_TRUE(honest);

  held.clear();
  honest.reset();
  elsewhere.reset();
  EXPECT_EQ(f.state->per_session.entries(), 0u);
}

TEST(Admit, PerIpOffWhenZero) {
  Fixture f(8, 256, 0);
  std::vector<AdmissionGuard> held;
  // All 100 come from one address. Zero means not counted at all, as the empty table below shows,
  // and not a limit of zero.
  for (int i = 0; i < 100; ++i) {
    auto g = f.admit("/v2/sessions");
    ASSERT_TRUE(g);
    held.push_back(std::move(*g));
  }
  EXPECT_EQ(f.state->per_ip.entries(), 0u);
}

TEST(Admit, InFlightRefusalGivesBackEveryOtherSlot) {
  // Four live-session requests fill the in-flight limit of 4 while the address is at 4 of 8 and
  // the non-session count is 0, so the fifth request is refused by the in-flight limit alone.
  Fixture f(2, 4, 8);
  auto live = f.add_session();
  std::vector<AdmissionGuard> held;
  for (int i = 0; i < 4; ++i) {
    auto g = f.admit("/v2/sessions/" + live->id + "/tls");
    ASSERT_TRUE(g);
    held.push_back(std::move(*g));
  }
  EXPECT_FALSE(f.admit("/v2/sessions"));
  EXPECT_EQ(f.state->non_session.load(), 0u);
  EXPECT_EQ(f.state->per_ip.count("10.0.0.1"), 4u);  // the held ones' (unverified) only
  EXPECT_EQ(f.state->inflight.load(), 4u);
}

TEST(Admit, CountersReturnToZeroAfterConcurrentBurst) {
  Fixture f(4, 40, 3);
  auto live = f.add_session();
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Eight threads share three addresses, so threads 0, 3 and 6 compete for the same per-IP
        // counter.
        const std::string ip = "10.0.0." + std::to_string(t % 3);
        auto target =
            (i % 3 == 0) ? "/v2/sessions/" + live->id + "/tls" : std::string("/v2/sessions");
        // The guard dies at the end of each round, so a thread holds at most one, and slots are
        // taken and given back constantly while other threads do the same.
        auto g = f.admit(target, {}, ip);
        if (g) {
          admitted.fetch_add(1);
          EXPECT_LE(f.state->inflight.load(), 40u);
          // 36 is the non-session quota: 40 in flight less 4 sessions.
          EXPECT_LE(f.state->non_session.load(), 36u);
          EXPECT_LE(f.state->per_ip.count(ip), 3u);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Without a single admission the zero checks below would pass while proving nothing.
  EXPECT_GT(admitted.load(), 0);
  EXPECT_EQ(f.state->inflight.load(), 0u);
  EXPECT_EQ(f.state->non_session.load(), 0u);
  EXPECT_EQ(f.state->per_ip.entries(), 0u);
  EXPECT_EQ(f.state->per_session.entries(), 0u);
}

TEST(WaitMs, QueryRules) {
  using std::chrono::milliseconds;
  // An absent parameter gives 5000 ms and larger values are capped at 30000. The first wait_ms
  // decides, so "wait_ms=0&wait_ms=x" gives 0 although the second is malformed. Values are not
  // percent-decoded. The largest 64-bit number still parses and is capped, while one more
  // overflows and is an error.
  struct Case {
    std::string query;
    std::optional<long> ms;  // none: 400 "bad wait_ms"
  } cases[] = {
      {"", 5000},
      {"x=1", 5000},
      {"wait_ms=250", 250},
      {"wait_ms=999999", 30000},
      {"&&wait_ms=+7", 7},
      {"a=b&wait_ms=0&wait_ms=x", 0},
      {"wait_msx=1", 5000},
      {"wait_ms", std::nullopt},
      {"wait_ms=", std::nullopt},
      {"wait_ms=-1", std::nullopt},
      {"wait_ms=1%30", std::nullopt},
      {"wait_ms=18446744073709551616", std::nullopt},
      {"wait_ms=18446744073709551615", 30000},
  };
  for (const auto& c : cases) {
    auto r = qv::core::wait_ms_param(c.query);
    if (c.ms) {
      ASSERT_TRUE(r) << c.query;
      EXPECT_EQ(*r, milliseconds(*c.ms)) << c.query;
    } else {
      ASSERT_FALSE(r) << c.query;
      EXPECT_EQ(r.error(), (qv::core::RouteFailure{400, "bad wait_ms"}));
    }
  }
  // The cut is at the first "?", so a later one belongs to the query.
  EXPECT_EQ(qv::core::query_of("/a?b=1?c"), "b=1?c");
  EXPECT_EQ(qv::core::query_of("/a"), "");
}

TEST(ProviderDescription, SortedOpsAndEscapedAccount) {
  // The names sort by unsigned byte value: "Z" (0x5A) before "x" (0x78), and 0xC3 last. Compared
  // as signed char, 0xC3 would come first. The quote in the account is escaped, while the UTF-8
  // bytes pass through unchanged.
  auto r = qv::core::provider_description(
      "pro\"vider.near", {"x.user.posts.api.v1", "x.post.api.v1", "Zeta", "\xC3\xA9t"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body,
            "{\"api\":\"qv-relay/2\",\"account_id\":\"pro\\\"vider.near\",\"ops\":[\"Zeta\","
            "\"x.post.api.v1\",\"x.user.posts.api.v1\",\"\xC3\xA9t\"]}");
}

TEST(Replies, JsonErrorAndOk) {
  auto e = qv::core::json_error(404, "say \"hi\"");
  EXPECT_EQ(e.status, 404);
  // The message is escaped on its way into the body, so quotes in an error text cannot break the
  // JSON.
  EXPECT_EQ(e.body, R"({"error":"say \"hi\""})");
  EXPECT_EQ(e.content_type, "application/json");
  EXPECT_FALSE(e.eof);
  EXPECT_EQ(qv::core::ok_reply().body, R"({"ok":true})");
}

}  // namespace
