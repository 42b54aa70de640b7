// The counting itself: histogram buckets at their bounds, session close causes, route labels
// and result refusal checks, and the exposition text accepted by promtool.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "http_get.hpp"
#include "provider_core/result/result_refusal.hpp"
#include "provider_core/routes/route_label.hpp"
#include "provider_core/session/session_metrics.hpp"
#include "sidecar/metrics_text.hpp"
#include "sidecar/process_stats.hpp"
#include "util/metrics.hpp"

namespace {

using namespace std::chrono_literals;
using qv::metrics::CloseReason;
using qv::metrics::ResultCheck;
using qv::metrics::Route;

TEST(Histogram, BoundsAreInclusiveAndBucketsCumulative) {
  // The bounds are in seconds, while the observations below are durations in several units.
  static constexpr std::array<double, 3> kBounds{0.001, 0.01, 1};
  qv::metrics::Histogram h(kBounds);
  h.observe(1ms);     // exactly on the first bound: counted in it
  h.observe(1001us);  // just above: the second
  h.observe(500ms);   // the third
  h.observe(3s);      // only +Inf
  h.observe(-5ms);    // a clock step backwards counts as zero
  auto s = h.snapshot();
  // The first bucket holds 1 ms and the clamped -5 ms, then 1001 us, 500 ms and 3 s add one each:
  // 2, 3, 4, 5. The last entry is +Inf and so equals the count.
  EXPECT_EQ(s.cumulative, (std::vector<std::uint64_t>{2, 3, 4, 5}));
  EXPECT_EQ(s.count, 5u);
  // The negative observation adds nothing to the sum, which keeps the sum from ever going down.
  // The tolerance covers floating-point rounding.
  EXPECT_NEAR(s.sum_seconds, 0.001 + 0.001001 + 0.5 + 3, 1e-9);
}

TEST(StatusSlots, KnownCodesHaveTheirOwnLabelOthersShareOne) {
  EXPECT_EQ(qv::metrics::status_slot_name(qv::metrics::status_slot(200)), "200");
  EXPECT_EQ(qv::metrics::status_slot_name(qv::metrics::status_slot(503)), "503");
  // Codes without a slot share one label, so an unusual status cannot add a new time series.
  EXPECT_EQ(qv::metrics::status_slot_name(qv::metrics::status_slot(418)), "other");
  EXPECT_EQ(qv::metrics::status_slot_name(qv::metrics::status_slot(0)), "other");
}

// Builds a session that the metrics do not know yet: it counts as opened only after
// count_session_opened. Every case needs a new one, because opening and closing are each counted
// once per session.
qv::core::SessionPtr make_session() {
  qv::core::SessionInit init;
  init.id = qv::core::new_session_id();
  init.task = {"t1", "x.post.api.v1", R"({"post_id":"1"})", "provider.near"};
  init.host = "api.x.com";
  init.delivery = qv::core::DeliveryKeyPair::generate();
  return std::make_shared<qv::core::Session>(std::move(init));
}

// Running stands for a session with no outcome stored.
enum class Outcome { Running, Finished, Failed };

// An empty hint means that no cause was hinted before the close; reason is the text handed to
// close_session.
struct CloseCase {
  const char* name;
  Outcome outcome;
  std::optional<CloseReason> hint;
  std::string reason;
  CloseReason expect;
};

TEST(SessionCounting, CloseCauseFromHintReasonAndOutcome) {
  // The table fixes an order of precedence. The shutdown reason beats a hint, and a hint beats
  // both the reason and the outcome. Without a hint, "closed by notary" is split by the outcome:
  // finished gives Completed, failed gives HandlerFailed and still running gives NotaryClosed. The
  // remaining reasons are recognised by their text, and an unknown one becomes Other.
  const CloseCase cases[] = {
      {"finished then closed", Outcome::Finished, {}, "closed by notary", CloseReason::Completed},
      {"closed while running", Outcome::Running, {}, "closed by notary", CloseReason::NotaryClosed},
      {"handler failed, closed",
       Outcome::Failed,
       {},
       "closed by notary",
       CloseReason::HandlerFailed},
      {"refused result wins", Outcome::Failed, CloseReason::ResultRefused, "closed by notary",
       CloseReason::ResultRefused},
      {"upstream failure", Outcome::Running, CloseReason::UpstreamFailed,
       "could not connect: refused", CloseReason::UpstreamFailed},
      {"expired", Outcome::Running, {}, "expired", CloseReason::Expired},
      {"no result in time",
       Outcome::Running,
       {},
       "result not delivered in time",
       CloseReason::ResultTimeout},
      {"shutdown wins over a hint", Outcome::Running, CloseReason::ResultRefused,
       "server shutting down", CloseReason::Shutdown},
      {"anything else", Outcome::Running, {}, "cannot spawn handler", CloseReason::Other},
  };
  // This registry is shared by the whole process, so other tests may have counted in it already.
  // The checks compare with values read beforehand, never with absolute numbers.
  auto& m = qv::metrics::registry();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = make_session();
    qv::core::count_session_opened(*s);
    qv::core::count_session_opened(*s);  // once per session
    {
      // The session's state is written under its mutex. The block ends before the hint and the
      // close, so this thread does not hold the lock when it makes those calls.
      std::lock_guard lock(s->state.mu);
      if (c.outcome == Outcome::Finished)
        s->state.data.outcome = qv::core::HandlerOutcome::finished(std::nullopt);
      if (c.outcome == Outcome::Failed)
        s->state.data.outcome = qv::core::HandlerOutcome::failed("boom");
    }
    if (c.hint) qv::core::hint_close_cause(*s, *c.hint);
    // Guarded by the same condition as the line above: in a case without a hint, Other would
    // become the first hint and change the expected cause.
    if (c.hint) qv::core::hint_close_cause(*s, CloseReason::Other);  // the first hint stays
    // Read after both opens, so the differences below come from the two closes alone.
    const auto opened = m.sessions_opened.value();
    const auto active = m.sessions_active.value();
    const auto closed = m.sessions_closed[c.expect].value();
    const auto durations = m.session_duration.snapshot().count;
    qv::core::close_session(*s, c.reason);
    // If this close counted as well, the active gauge would fall by two and the durations rise by
    // two.
    qv::core::close_session(*s, "closed by notary");  // only the first close counts
    EXPECT_EQ(m.sessions_opened.value(), opened);
    EXPECT_EQ(m.sessions_active.value(), active - 1);
    EXPECT_EQ(m.sessions_closed[c.expect].value(), closed + 1);
    EXPECT_EQ(m.session_duration.snapshot().count, durations + 1);
  }
}

TEST(SessionCounting, ASessionNeverOpenedIsNotCountedClosed) {
  auto& m = qv::metrics::registry();
  auto s = make_session();
  const auto active = m.sessions_active.value();
  // "cannot spawn handler" counts as Other in the table above, so this is the counter that would
  // move if the close were counted.
  const auto other = m.sessions_closed[CloseReason::Other].value();
  // Without the matching open, counting this close would take the active gauge one too low.
  qv::core::close_session(*s, "cannot spawn handler");
  EXPECT_EQ(m.sessions_active.value(), active);
  EXPECT_EQ(m.sessions_closed[CloseReason::Other].value(), other);
}

TEST(RouteLabel, RoutesOfTheTableElseOther) {
  // 32 times 'a' has the form of a session id. The same length of 'G' does not, and that path
  // falls to Other even though its ending is known.
  const std::string id(32, 'a');
  // The query is ignored when a path is matched, but the path has to match as a whole:
  // "/v2/sessionsx" and an id without an action are both Other.
  const std::pair<std::string, Route> cases[] = {
      {"/.well-known/qv-provider.json", Route::Description},
      {"/v2/sessions", Route::Open},
      {"/v2/sessions?x=1", Route::Open},
      {"/v2/sessions/" + id + "/tls?wait_ms=10", Route::Tls},
      {"/v2/sessions/" + id + "/tag1", Route::Tag1},
      {"/v2/sessions/" + id + "/tag2", Route::Tag2},
      {"/v2/sessions/" + id + "/result", Route::Result},
      {"/v2/sessions/" + id + "/output", Route::Output},
      {"/v2/sessions/" + id + "/close", Route::Close},
      {"/v2/sessions/" + id + "/other", Route::Other},
      {"/v2/sessions/" + std::string(32, 'G') + "/tls", Route::Other},
      {"/v2/sessions/" + id, Route::Other},
      {"/v2/sessionsx", Route::Other},
      {"/", Route::Other},
      {"", Route::Other},
  };
  for (const auto& [target, route] : cases) {
    // Comparing names instead of enum values makes a failure print readable labels.
    EXPECT_EQ(qv::metrics::route_name(qv::core::route_label(target)),
              qv::metrics::route_name(route))
        << target;
  }
}

TEST(ResultRefusal, EachRefusalTextNamesItsCheck) {
  // The check is found from the refusal's text alone, so rewording a message can silently move it
  // to Other. The start of the text is not always enough: "proof does not match the session:"
  // gives Session for time but Protocol for alpn.
  const std::pair<const char*, ResultCheck> cases[] = {
      {"bad ResultReq: missing field proof", ResultCheck::Request},
      {"bad encoding: pubkey hex32", ResultCheck::Signature},
      {"invalid point: ed25519 pubkey", ResultCheck::Signature},
      {"bad encoding: signature hex64", ResultCheck::Signature},
      {"authentication failure: bad proof signature", ResultCheck::Signature},
      {"proof is signed by an untrusted key", ResultCheck::UntrustedKey},
      {"proof epoch does not match the signing key's epoch", ResultCheck::Epoch},
      {"body_box: crypto failure: box open", ResultCheck::BodyBox},
      {"proof does not match the session: time", ResultCheck::Session},
      {"proof does not match the session: alpn", ResultCheck::Protocol},
      {"response_sha256 does not match the delivered response", ResultCheck::ResponseDigest},
      {"response: bad status line", ResultCheck::Response},
      {"delivered response does not match the protocol announced in tag1", ResultCheck::Protocol},
      {"body_sha256 does not match the decoded body", ResultCheck::BodyDigest},
      {"proof status does not match the response status line", ResultCheck::Status},
      {"something new", ResultCheck::Other},
  };
  for (const auto& [text, check] : cases) {
    EXPECT_EQ(qv::metrics::result_check_name(qv::core::result_check_of(text)),
              qv::metrics::result_check_name(check))
        << text;
  }
}

TEST(Exposition, PromtoolAcceptsItEmptyAndFilled) {
  qv::sidecar::ScrapeValues values;
  values.version = "0.1.0";
  values.revision = "0123456789ab";
  // A registry of its own starts at zero, so this test can expect absolute values.
  qv::metrics::Registry fresh;
  // An exposition with nothing counted yet must be valid too, as that is what a scrape right after
  // start-up gets.
  EXPECT_EQ(qv::test::promtool_complaint(qv::sidecar::metrics_text(fresh, values)), "");

  fresh.sessions_opened.add(3);
  fresh.sessions_active.add(1);
  fresh.sessions_closed[CloseReason::Completed].add(2);
  fresh.session_duration.observe(1500ms);
  fresh.count_request(Route::Open, 200);
  fresh.count_request(Route::Open, 503);
  // 418 has no slot of its own, so the sample is looked up below with code="other".
  fresh.count_request(Route::Other, 418);
  fresh.tag1.observe(40ms);
  fresh.result_refusals[ResultCheck::Epoch].add();
  // Real figures of the running test process; the checks at the end can therefore only set lower
  // limits.
  values.process = qv::sidecar::read_process_stats();
  values.notary_keys_trusted = 2;
  values.requests_in_flight = 7;
  values.limits = {{"max_sessions", 64}, {"max_inflight", 256}};
  values.key_stale_limit_seconds = 900;
  fresh.time_request(Route::Description, 300us);
  // Both long polls are a little longer than their round wait times, 30.001 s and 5.002 s, so
  // bounds at exactly 30 or 5 would miss them.
  fresh.time_request(Route::Tls, 30001ms);
  fresh.time_request(Route::Tls, 5002ms);
  const std::string text = qv::sidecar::metrics_text(fresh, values);
  EXPECT_EQ(qv::test::promtool_complaint(text), "") << text;

  // The lookup returns an optional, so a sample that is absent fails the comparison instead of
  // passing as zero.
  EXPECT_EQ(qv::test::sample_value(text, "qv_sessions_opened_total"), 3);
  EXPECT_EQ(qv::test::sample_value(text, R"(qv_http_requests_total{route="open",code="503"})"), 1);
  EXPECT_EQ(qv::test::sample_value(text, R"(qv_http_requests_total{route="other",code="other"})"),
            1);
  // The one session lasted 1.5 s: not yet in the bucket up to 1 s, but in the one up to 2.5 s.
  EXPECT_EQ(qv::test::sample_value(text, R"(qv_session_duration_seconds_bucket{le="1"})"), 0);
  EXPECT_EQ(qv::test::sample_value(text, R"(qv_session_duration_seconds_bucket{le="2.5"})"), 1);
  EXPECT_EQ(qv::test::sample_value(text, R"(qv_result_refusals_total{check="epoch"})"), 1);
  EXPECT_EQ(
      qv::test::sample_value(text, R"(qv_build_info{version="0.1.0",revision="0123456789ab"})"), 1);
  EXPECT_EQ(qv::test::sample_value(text, "qv_requests_in_flight"), 7);
  EXPECT_EQ(qv::test::sample_value(text, R"(qv_limit{limit="max_inflight"})"), 256);
  EXPECT_EQ(qv::test::sample_value(text, "qv_key_stale_limit_seconds"), 900);
  // The request buckets: the description document in the first, a 5 s long poll under 6 s, a
  // 30 s one under 32 s.
  const std::pair<std::string, double> buckets[] = {
      {R"(qv_http_request_duration_seconds_bucket{route="description",le="0.0005"})", 1},
      {R"(qv_http_request_duration_seconds_count{route="description"})", 1},
      {R"(qv_http_request_duration_seconds_bucket{route="tls",le="2.5"})", 0},
      {R"(qv_http_request_duration_seconds_bucket{route="tls",le="6"})", 1},
      {R"(qv_http_request_duration_seconds_bucket{route="tls",le="15"})", 1},
      {R"(qv_http_request_duration_seconds_bucket{route="tls",le="32"})", 2},
      {R"(qv_http_request_duration_seconds_count{route="tls"})", 2},
      {R"(qv_http_request_duration_seconds_count{route="open"})", 0},
  };
  // Buckets are cumulative, so for tls the 5 s poll is still counted at 15 and the 30 s poll joins
  // it at 32. The open route shows 0 although two requests were counted for it, because
  // count_request and time_request feed separate series.
  for (const auto& [series, value] : buckets)
    EXPECT_EQ(qv::test::sample_value(text, series), value) << series;
  // value_or(0) turns a missing sample into a zero, which then fails the comparison.
  EXPECT_GT(qv::test::sample_value(text, "process_max_fds").value_or(0), 0);
  EXPECT_GT(qv::test::sample_value(text, "process_virtual_memory_bytes").value_or(0), 0);
  EXPECT_GT(qv::test::sample_value(text, "process_open_fds").value_or(0), 0);
  EXPECT_GT(qv::test::sample_value(text, "qv_threads").value_or(0), 0);
  // 1.6e9 lies in September 2020, so a start time given relative to boot would fail.
  EXPECT_GT(qv::test::sample_value(text, "process_start_time_seconds").value_or(0), 1.6e9);
}

// Where /proc/stat is hidden (ProcSubset=pid under the units) the boot time comes from the
// clocks; it names the same second as btime, give or take the rounding of btime.
TEST(ProcessStats, BootTimeFromTheClocksMatchesProcStat) {
  std::ifstream stat("/proc/stat");
  std::string word;
  double btime = 0;
  // Reads word by word until the btime label and takes the number after it. If the label never
  // comes, btime stays 0 and the assertion below stops the test.
  while (stat >> word)
    if (word == "btime" && (stat >> btime)) break;
  ASSERT_GT(btime, 1.6e9);
  auto from_clocks = qv::sidecar::boot_time_from_clocks();
  ASSERT_TRUE(from_clocks);
  EXPECT_NEAR(*from_clocks, btime, 2.0);
}

}  // namespace
