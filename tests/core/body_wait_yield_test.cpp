// Slow bodies under credible notary headers at a full non-session quota: the busiest address's
// oldest request still waiting for its body gives way to a newcomer from an address holding
// fewer (answered 503, its connection closed); verified requests and the busiest address's own
// newcomers never take a place this way. When no address holds more than the newcomer's, the
// oldest waiting request gives way, at the in-flight limit as well.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "core/error_body.hpp"
#include "core/loopback_settings.hpp"
#include "core/route_gate.hpp"
#include "provider_core/auth/read_body.hpp"
#include "provider_core/routes/provider_description.hpp"
#include "provider_core/server/relay_server.hpp"
#include "support/notary_signer.hpp"
#include "support/raw_connection.hpp"

namespace {

using namespace std::chrono_literals;
using qv::test::build_request;
using qv::test::error_body;
using qv::test::RawConnection;

constexpr std::string_view kDisplaced = "server busy: a newer request took this one's place";
constexpr std::string_view kInFlight = "server busy: too many requests in flight";

class BodyWaitYieldTest : public ::testing::Test {
 protected:
  qv::test::NotarySigner notary;
  // Holds every open in its action until opened, so that verified requests keep their slots.
  std::shared_ptr<qv::test::RouteGate> gate = std::make_shared<qv::test::RouteGate>();
  std::unique_ptr<qv::core::RelayServer> server;
  qv::net::SocketAddress address;
  int body_counter = 0;

  // Changes the settings before the server starts.
  virtual void adjust(qv::core::RelayServerSettings&) {}

  // Quota: 6 in flight - 2 sessions = 4 non-session slots.
  void SetUp() override {
    auto s = qv::test::loopback_settings();
    s.max_sessions = 2;
    s.max_inflight_requests = 6;
    s.max_open_requests_per_ip = 8;
    // These cases are about the busiest-address rule: a grace period no case reaches keeps the
    // oldest-first rule out of them.
    s.body_wait_grace = std::chrono::hours(1);
    adjust(s);
    qv::core::RouteActions actions;
    actions.open_session = [g = gate](qv::core::RelayServerState&, qv::http::Request&,
                                      const std::string& body) {
      g->pass();
      return qv::core::RouteResult(
          qv::core::json_reply("{\"opened\":" + std::to_string(body.size()) + "}"));
    };
    // The session route the in-flight case holds; its body never comes, so it never runs.
    actions.relay_tls = [](qv::core::RelayServerState&, qv::http::Request&, const std::string&,
                           const qv::core::SessionPtr&) {
      return qv::core::RouteResult(qv::core::json_reply("{}"));
    };
    auto keys = qv::core::NotaryKeySet::make_static({notary.public_key()}, false);
    auto started = qv::core::RelayServer::start(std::move(s), keys, std::move(actions));
    ASSERT_TRUE(started) << started.error().message();
    server = std::move(*started);
    address = server->local_address();
  }
  void TearDown() override {
    gate->open();
    server.reset();
  }

  qv::core::RelayServerState& state() { return *server->state(); }

  // A signed open whose head promises a 65536-byte body, of which nothing is sent.
  std::string slow_open_head() {
    const std::string body = "{\"n\":" + std::to_string(body_counter++) + "}";
    auto headers = notary.headers("/v2/sessions", body);  // credible: trusted key, fresh time
    return build_request("POST", "/v2/sessions", headers, {}, 65536);
  }
  std::string honest_open() {
    const std::string body = "{\"n\":" + std::to_string(body_counter++) + "}";
    return build_request("POST", "/v2/sessions", notary.headers("/v2/sessions", body), body);
  }
  // A signed request to a live session's route whose body (65536 bytes promised) never comes:
  // it holds an in-flight slot, not a non-session one, and never gives way.
  std::string slow_session_head(const std::string& id) {
    const std::string target = "/v2/sessions/" + id + "/tls";
    return build_request("POST", target, notary.headers(target, "{}"), {}, 65536);
  }

  // Sends slow opens from `ip` one at a time, each listed before the next (so their age order
  // is the order sent).
  void add_slow(std::vector<std::unique_ptr<RawConnection>>& out, std::string_view ip) {
    auto c = std::make_unique<RawConnection>(address, ip);
    ASSERT_TRUE(c->connected()) << ip;
    const std::size_t before = state().body_waits.size();
    ASSERT_TRUE(c->send(slow_open_head()));
    wait_until([&] { return state().body_waits.size() > before; }, "listed");
    out.push_back(std::move(c));
  }

  template <typename Pred>
  void wait_until(Pred pred, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!pred()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "waiting: " << what;
      std::this_thread::sleep_for(2ms);
    }
  }

  static void expect_displaced(RawConnection& c) {
    auto r = c.read_reply();
    ASSERT_TRUE(r) << "the displaced request is answered";
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, error_body(kDisplaced));
    EXPECT_EQ(r->header("Retry-After"), "1");
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.closed_by_peer());
  }
};

TEST_F(BodyWaitYieldTest, OldestWaitOfTheBusiestAddressGivesWayToANewRequest) {
  gate->open();
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 3; ++i) add_slow(slow, "127.0.0.2");
  add_slow(slow, "127.0.0.4");
  ASSERT_EQ(state().non_session.load(), 4u);  // every non-session slot is held

  // The busiest address's own newcomer takes nobody's place: refused as before.
  RawConnection same(address, "127.0.0.2");
  ASSERT_TRUE(same.send(slow_open_head()));
  auto refused = same.read_reply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, error_body(kInFlight));

  // A description GET from another address takes the place of 127.0.0.2's oldest wait.
  auto describe_from = [&](std::string_view ip) {
    RawConnection c(address, ip);
    EXPECT_TRUE(c.send(build_request("GET", "/.well-known/qv-provider.json", {})));
    auto r = c.read_reply();
    return r ? r->status : 0;
  };
  EXPECT_EQ(describe_from("127.0.0.3"), 200);
  expect_displaced(*slow[0]);
  auto settled_at = [&](std::uint64_t n) {
    wait_until([&] { return state().non_session == n && state().body_waits.size() == n; },
               "settled");
  };
  settled_at(3);

  // 127.0.0.2 and 127.0.0.4 hold two each: on a tie the older wait gives way.
  add_slow(slow, "127.0.0.4");
  EXPECT_EQ(describe_from("127.0.0.5"), 200);
  expect_displaced(*slow[1]);
  settled_at(3);

  // A newcomer from an address that holds one takes nobody's place: no address holds three.
  add_slow(slow, "127.0.0.6");
  EXPECT_EQ(describe_from("127.0.0.2"), 503);
  EXPECT_EQ(state().body_waits.size(), 4u) << "the four slow requests still wait";

  slow.clear();
  wait_until(
      [&] {
        return state().inflight == 0 && state().non_session == 0 && state().body_waits.size() == 0;
      },
      "counters back to zero");
}

TEST_F(BodyWaitYieldTest, HonestOpenSucceedsWhileSlowBodiesHoldEveryNonSessionSlot) {
  gate->open();
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 4; ++i) add_slow(slow, i % 2 == 0 ? "127.0.0.2" : "127.0.0.4");
  ASSERT_EQ(state().non_session.load(), 4u);

  // Two addresses hold two waits each: the honest open takes the place of the older
  // address's oldest wait, is verified at once and opens its session.
  RawConnection honest(address, "127.0.0.3");
  ASSERT_TRUE(honest.send(honest_open()));
  auto r = honest.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body.rfind("{\"opened\":", 0), 0u) << r->body;
  expect_displaced(*slow[0]);
  wait_until([&] { return state().non_session == 3 && state().body_waits.size() == 3; },
             "the displaced and the honest request are done");

  // Once the honest request is done its own slot is free again: the next open needs nobody's.
  RawConnection again(address, "127.0.0.3");
  ASSERT_TRUE(again.send(honest_open()));
  auto r2 = again.read_reply();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 200) << r2->body;
  EXPECT_EQ(state().body_waits.size(), 3u) << "the other slow requests still wait";
}

TEST_F(BodyWaitYieldTest, VerifiedRequestsNeverGiveWay) {
  // Four honest opens verified and held inside the action: nothing waits for a body, so a
  // newcomer from another address is refused and none of them is cut off.
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawConnection>(address, "127.0.0.2"));
    ASSERT_TRUE(held.back()->send(honest_open()));
  }
  ASSERT_TRUE(gate->wait_waiting(4));
  RawConnection newcomer(address, "127.0.0.3");
  ASSERT_TRUE(newcomer.send(build_request("GET", "/.well-known/qv-provider.json", {})));
  auto refused = newcomer.read_reply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, error_body(kInFlight));

  gate->open();
  for (auto& c : held) {
    auto r = c->read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
  }
}

// Every address holds as little as the newcomer's: the oldest waiting request past the grace
// period (none here) gives way, at the non-session quota and at the in-flight limit alike.
class OldestWaitYieldTest : public BodyWaitYieldTest {
 protected:
  void adjust(qv::core::RelayServerSettings& s) override {
    s.body_wait_grace = std::chrono::milliseconds(0);
  }
};

TEST_F(OldestWaitYieldTest, AtTheNonSessionQuotaTheOldestWaitGivesWay) {
  gate->open();
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 4; ++i) add_slow(slow, "127.0.1." + std::to_string(1 + i));
  ASSERT_EQ(state().non_session.load(), 4u);

  RawConnection honest(address, "127.0.2.1");
  ASSERT_TRUE(honest.send(honest_open()));
  auto r = honest.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  expect_displaced(*slow[0]);
  EXPECT_EQ(state().body_waits.size(), 3u) << "the three younger slow requests still wait";
}

TEST_F(OldestWaitYieldTest, AtTheInFlightLimitAWaitingRequestGivesWayToAVerifiedOne) {
  gate->open();
  qv::core::SessionInit init;
  init.id = qv::core::new_session_id();
  auto live = std::make_shared<qv::core::Session>(std::move(init));
  ASSERT_TRUE(state().sessions.insert(live));

  // Three session requests read their bodies (they hold in-flight slots and never give way),
  // three slow opens wait for theirs: 6 of 6 in flight, 3 of 4 non-session slots.
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawConnection>(address, "127.0.3." + std::to_string(1 + i)));
    ASSERT_TRUE(held.back()->send(slow_session_head(live->id)));
  }
  // Listed too: a session request's body wait is listed a moment after it is admitted, and
  // add_slow below counts listings.
  wait_until([&] { return state().inflight == 3 && state().body_waits.size() == 3; },
             "session requests in flight and listed");
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 3; ++i) add_slow(slow, "127.0.1." + std::to_string(1 + i));
  ASSERT_EQ(state().inflight.load(), 6u);
  ASSERT_EQ(state().non_session.load(), 3u);

  // The honest open is let in at the in-flight limit: the oldest slow open gives way, and the
  // honest one is verified and opens its session.
  RawConnection honest(address, "127.0.2.1");
  ASSERT_TRUE(honest.send(honest_open()));
  auto r = honest.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  expect_displaced(*slow[0]);
  for (auto& c : held)
    EXPECT_FALSE(c->closed_within(std::chrono::milliseconds(50)))
        << "session requests never give way";
}

}  // namespace
