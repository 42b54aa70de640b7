// Sessions: close semantics, the two max_sessions bounds, expiry and the reaper.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "provider_core/session/session.hpp"
#include "support/waiting.hpp"
#include "util/log.hpp"

namespace {

using namespace std::chrono_literals;
using qv::core::Session;
using qv::core::SessionPtr;

// Checks sessions, their table and the reaper directly, without a server. Sessions come from one
// helper with a chosen idle limit, go into a table where a test needs one, and are then closed,
// left to expire or reaped. State is read under the session's mutex, because closing and reaping
// may happen on another thread. Tests of expiry use real sleeps, with limits short enough to pass
// quickly.
SessionPtr make_session(std::chrono::milliseconds idle = 60s) {
  qv::core::SessionInit init;
  init.id = qv::core::new_session_id();
  init.task = {"t1", "x.post.api.v1", R"({"post_id":"1"})", "provider.near"};
  init.host = "api.x.com";
  init.idle_limit = idle;
  init.delivery = qv::core::DeliveryKeyPair::generate();
  return std::make_shared<Session>(std::move(init));
}

TEST(SessionId, FreshLowerCaseHex) {
  const auto a = qv::core::new_session_id();
  EXPECT_TRUE(qv::core::is_session_id(a));
  EXPECT_NE(a, qv::core::new_session_id());
  // Three ways to be no id: upper-case digits, 31 digits where 32 are needed, and a letter outside
  // the hexadecimal range.
  EXPECT_FALSE(qv::core::is_session_id("0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(qv::core::is_session_id("0123456789abcdef0123456789abcde"));
  EXPECT_FALSE(qv::core::is_session_id("0123456789abcdef0123456789abcdeg"));
}

TEST(DeliveryKey, PublicKeyIsX25519OfTheSecret) {
  auto pair = qv::core::DeliveryKeyPair::generate();
  std::array<std::uint8_t, 32> expect{};
  // Derives the public key again from the secret with libsodium and compares it with the generated
  // one.
  ASSERT_EQ(crypto_scalarmult_base(expect.data(), pair.secret.data()), 0);
  EXPECT_EQ(pair.public_key, expect);
  auto moved = std::move(pair);
  EXPECT_EQ(pair.secret, (std::array<std::uint8_t, 32>{}));  // the source is wiped
}

TEST(CloseSession, FirstReasonStaysAndEverythingIsReleased) {
  auto s = make_session();
  int fds[2];
  // A local socket pair plays the connection to the host: the session owns one end, and the test
  // watches the other to see it close.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  qv::net::Fd peer(fds[1]);
  s->host_writer.socket.reset(fds[0]);
  {
    std::lock_guard lock(s->state.mu);
    auto& st = s->state.data;
    // Sets a phase and fills both secrets first, so that the checks below see real changes and not
    // initial values.
    st.tag.phase = qv::core::TagPhase::Tag1Done;
    st.fetch_record = qv::proto::FetchRecord{
        {{"Host", "api.x.com"}}, {}, qv::SecretBytes({1, 2, 3}), qv::SecretBytes({4, 5})};
  }
  qv::core::close_session(*s, "closed by notary");
  // The second close must change nothing; the first reason is the one that stays.
  qv::core::close_session(*s, "expired");

  EXPECT_TRUE(qv::core::is_closed(*s));
  {
    std::lock_guard lock(s->state.mu);
    const auto& st = s->state.data;
    EXPECT_EQ(st.close_reason, "closed by notary");
    EXPECT_EQ(st.tag.phase, qv::core::TagPhase::Spent);
    EXPECT_EQ(st.tag.data, nullptr);
    // The record itself survives with its header, and just the two secrets in it are emptied.
    ASSERT_TRUE(st.fetch_record);
    EXPECT_TRUE(st.fetch_record->secret_h1.empty());
    EXPECT_TRUE(st.fetch_record->secret_h2.empty());
    EXPECT_EQ(st.fetch_record->headers_before.size(), 1u);
    EXPECT_FALSE(st.is_open());
  }
  EXPECT_FALSE(s->host_writer.socket);
  {
    std::lock_guard lock(s->reader.mu);
    EXPECT_TRUE(s->reader.eof);
  }
  char c;
  // A read of 0 bytes means end of stream. If the session's end were still open, this call would
  // block.
  EXPECT_EQ(::read(peer.get(), &c, 1), 0);  // the host side sees the connection end
}

TEST(CloseSession, WakesStateWaiters) {
  // A thread waiting on the session's state (a fetch or an output call) is woken by the close
  // and sees its reason. It waits with a deadline and counts only a wake-up, not a look at the
  // state once its wait ran out, so a close that forgets to wake it fails here.
  auto s = make_session();
  qv::test::Shared<bool> waiting;
  qv::test::Shared<std::string> seen;
  std::thread waiter([&] {
    std::unique_lock lock(s->state.mu);
    waiting.set(true);  // said under the lock, which only the wait below lets go
    const auto deadline = std::chrono::steady_clock::now() + 10s * qv::test::kTimingScale;
    bool timed_out = false;
    while (!s->state.data.close_reason && !timed_out)
      timed_out = s->state.cv.wait_until(lock, deadline) == std::cv_status::timeout;
    seen.set(timed_out ? "no wake-up within the deadline"
                       : "woken, close reason \"" + *s->state.data.close_reason + "\"");
  });
  EXPECT_TRUE(waiting.wait().has_value()) << "the waiter never began to wait";
  qv::core::close_session(*s, "server shutting down");
  const auto outcome = seen.wait(20s * qv::test::kTimingScale);
  waiter.join();
  EXPECT_EQ(outcome, "woken, close reason \"server shutting down\"");
}

TEST(HandlerOutcome, FailureTextCutOnUtf8Boundary) {
  // 1023 bytes plus a two-byte character make 1025. A cut at 1024 would split that character, so
  // the text ends at 1023, while plain ASCII is cut at exactly 1024.
  std::string text(1023, 'a');
  text += "\xC3\xA9";  // two-byte character across byte 1024
  auto o = qv::core::HandlerOutcome::failed(text);
  EXPECT_EQ(o.kind, qv::core::HandlerOutcome::Kind::Failed);
  EXPECT_EQ(o.failure, std::string(1023, 'a'));
  EXPECT_EQ(qv::core::HandlerOutcome::failed(std::string(1030, 'b')).failure.size(), 1024u);
  EXPECT_EQ(qv::core::HandlerOutcome::failed("short").failure, "short");
}

TEST(SessionTable, HandlerRunsAndTableBothBoundSessions) {
  // A capacity of 1 applies separately to handlers running and to sessions stored, so each bound
  // can be reached while the other is free.
  qv::core::SessionTable table(1);
  auto slot = table.acquire_handler_run();
  ASSERT_TRUE(slot);
  auto second = table.acquire_handler_run();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), (qv::core::RouteFailure{503, "too many sessions"}));
  // The refused attempt did not raise the count.
  EXPECT_EQ(table.handler_runs(), 1u);

  auto s = make_session();
  ASSERT_TRUE(table.insert(s));
  slot->release();  // the handler finished
  // A second release of the same slot must not lower the count again, or the bound would let in
  // too many handlers.
  slot->release();  // exactly once
  EXPECT_EQ(table.handler_runs(), 0u);

  // The handler bound is free again, but the table is full.
  auto third = table.acquire_handler_run();
  ASSERT_TRUE(third);
  auto refused = table.insert(make_session());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "too many sessions");
  EXPECT_EQ(table.size(), 1u);

  EXPECT_EQ(table.lookup(s->id), s);
  EXPECT_EQ(table.remove(s->id), s);
  EXPECT_EQ(table.remove(s->id), nullptr);
  EXPECT_EQ(table.lookup(s->id), nullptr);
  // Removing the first session made room for this one.
  ASSERT_TRUE(table.insert(make_session()));
}

TEST(SessionTable, SlotsAreGivenBackWhenDropped) {
  qv::core::SessionTable table(2);
  {
    auto a = table.acquire_handler_run();
    auto b = table.acquire_handler_run();
    ASSERT_TRUE(a && b);
    // The slot moves, so the count stays 2. At the end of the scope the emptied source must give
    // nothing back, or the count would be lowered three times for two slots.
    qv::core::HandlerRunSlot moved = std::move(*a);
    EXPECT_EQ(table.handler_runs(), 2u);
  }
  EXPECT_EQ(table.handler_runs(), 0u);
}

TEST(Expiry, IdleLimitCountsFromLastActivityOnly) {
  // Activity restarts the idle time: a session touched late in its idle limit is not expired
  // once the limit has passed since its creation, and is once the limit has passed since the
  // touch. The "not yet" look proves something only when it came within the limit after the
  // touch; on a machine that stalled the test thread longer than that, the round is repeated
  // (at most five rounds) instead of judged.
  using Clock = std::chrono::steady_clock;
  constexpr auto kIdle = 200ms;
  bool judged = false;
  for (int round = 0; round < 5 && !judged; ++round) {
    auto s = make_session(kIdle);
    const auto made = Clock::now();
    std::this_thread::sleep_until(made + kIdle * 3 / 4);
    const auto touching = Clock::now();
    qv::core::touch_activity(*s);
    const auto touched = Clock::now();
    std::this_thread::sleep_until(made + kIdle * 5 / 4);  // the limit has passed since creation
    const bool expired = qv::core::is_expired(*s);
    if (Clock::now() - touching >= kIdle) continue;
    judged = true;
    EXPECT_FALSE(expired) << "the idle time counts from the last activity, not from creation";
    std::this_thread::sleep_until(touched + kIdle);
    EXPECT_TRUE(qv::core::is_expired(*s)) << "the idle limit has passed since the last activity";
  }
  EXPECT_TRUE(judged) << "every round was stalled for longer than the idle limit";
}

TEST(Reaper, TickIsAQuarterOfTheIdleLimitWithinBounds) {
  // A quarter of 60 s is 15 s, held down to 250 ms. A quarter of 200 ms is 50 ms and stands, and a
  // quarter of 20 ms is 5 ms, raised to 10 ms.
  EXPECT_EQ(qv::core::reaper_tick(60s), 250ms);
  EXPECT_EQ(qv::core::reaper_tick(200ms), 50ms);
  EXPECT_EQ(qv::core::reaper_tick(20ms), 10ms);
}

TEST(Reaper, RemovesExpiredAndClosedSessionsAndLogsOnlyExpiry) {
  qv::core::SessionTable table(8);
  auto expiring = make_session(80ms);
  auto closed = make_session(60s);
  auto alive = make_session(60s);
  for (auto& s : {expiring, closed, alive}) ASSERT_TRUE(table.insert(s));
  qv::core::close_session(*closed, "closed by notary");

  qv::log::start_capture();
  std::atomic<bool> stop{false};
  qv::core::ReaperWake wake;
  std::thread reaper([&] { qv::core::reap_sessions(table, stop, 80ms, wake); });
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (table.size() != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  stop = true;
  reaper.join();
  const std::string lines = qv::log::captured();
  qv::log::stop_capture();

  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.lookup(alive->id), alive);
  EXPECT_TRUE(qv::core::is_closed(*expiring));
  {
    std::lock_guard lock(expiring->state.mu);
    EXPECT_EQ(expiring->state.data.close_reason, "expired");
  }
  {
    std::lock_guard lock(closed->state.mu);
    EXPECT_EQ(closed->state.data.close_reason, "closed by notary");
  }
  EXPECT_NE(lines.find("session " + expiring->id + " expired"), std::string::npos);
  EXPECT_EQ(lines.find(closed->id), std::string::npos);
}

TEST(Reaper, StopsWithinOneTick) {
  qv::core::SessionTable table(1);
  std::atomic<bool> stop{false};
  qv::core::ReaperWake wake;  // never woken: the flag alone ends the reaper at its next tick
  std::thread reaper([&] { qv::core::reap_sessions(table, stop, 60s, wake); });
  std::this_thread::sleep_for(30ms);
  const auto t0 = std::chrono::steady_clock::now();
  stop = true;
  reaper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 400ms);
}

TEST(SessionTable, FindLiveSkipsExpiredAndClosed) {
  qv::core::SessionTable table(4);
  auto live = make_session();
  auto closed = make_session();
  // Its limit of 1 ms has passed after the 5 ms sleep below, while the session is still open and
  // in the table.
  auto expired = make_session(1ms);
  for (auto& s : {live, closed, expired}) ASSERT_TRUE(table.insert(s));
  qv::core::close_session(*closed, "closed by notary");
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(table.find_live(live->id), live);
  EXPECT_EQ(table.find_live(closed->id), nullptr);
  EXPECT_EQ(table.find_live(expired->id), nullptr);
  EXPECT_EQ(table.size(), 3u);  // classification removes nothing
}

}  // namespace
