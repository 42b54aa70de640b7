// Request authentication: header pre-check messages and order, timestamp forms, the full
// signature check over target/body/timestamp, and the replay cache.
#include <gtest/gtest.h>

#include "provider_core/auth/auth.hpp"
#include "provider_core/auth/read_body.hpp"
#include "provider_core/auth/replay_cache.hpp"
#include "support/notary_signer.hpp"
#include "util/bytes.hpp"

namespace {

using qv::core::auth_precheck;
using qv::core::auth_verify;
using qv::core::AuthHeaders;
using qv::http::Header;

// Takes signed requests through two stages: the pre-check turns raw headers into a record, and the
// full check then tests that record against the target, the body and the time. The fixture reduces
// either result to "ok" or the refusal message, so cases compare plain strings, and its signing
// helper returns editable headers so that a case can spoil one value. The current time is an
// argument of both stages, and of the replay cache calls that test its window, so the edges are
// reached without sleeping. The replay cache cases use made-up signatures and need no key.
constexpr std::uint64_t kNow = 1'800'000'000;

class AuthTest : public ::testing::Test {
 protected:
  qv::test::NotarySigner notary;
  qv::test::NotarySigner stranger;
  // Must stay declared after `notary`: members are initialised in declaration order and this one
  // reads its public key. `stranger` is left out, so its key is well formed but untrusted.
  std::shared_ptr<qv::core::NotaryKeySet> keys =
      qv::core::NotaryKeySet::make_static({notary.public_key()}, false);

  // The cases below edit the result by position: index 0 is the timestamp and index 2 the
  // signature.
  std::vector<Header> signed_headers(std::string_view target, std::string_view body,
                                     std::uint64_t ts = kNow) {
    auto h = notary.headers(target, body, ts);
    return {h.begin(), h.end()};
  }
  std::string precheck_error(const std::vector<Header>& headers, std::uint64_t now = kNow) {
    auto r = auth_precheck(headers, *keys, now);
    if (r) return "ok";
    // Each refusal that passes through this helper must be a 401, so the cases only need to
    // compare messages.
    EXPECT_EQ(r.error().status, 401);
    return r.error().message;
  }
  std::string verify_error(const AuthHeaders& h, std::string_view target, std::string_view body,
                           std::uint64_t now = kNow) {
    auto r = auth_verify(h, target, body, *keys, now);
    if (r) return "ok";
    EXPECT_EQ(r.error().status, 401);
    return r.error().message;
  }
  // The record the full check runs on, as the pre-check makes it at `at`.
  AuthHeaders as_auth(const std::vector<Header>& h, std::uint64_t at = kNow) {
    auto r = auth_precheck(h, *keys, at);
    // The message is streamed only when the expectation fails, so `error()` is not read on a
    // success.
    EXPECT_TRUE(r) << r.error().message;
    // A failed pre-check yields an empty record instead of reading a value that is not there; the
    // failure is already reported above.
    return r.value_or(AuthHeaders{});
  }
};

TEST_F(AuthTest, PrecheckReportsFirstMissingHeaderInFixedOrder) {
  const std::string key = notary.public_key_hex();
  // Presence is judged before content: the timestamp "1" is far too old, yet the last two rows
  // still report the missing header.
  struct Case {
    std::vector<Header> headers;
    std::string message;
  } cases[] = {
      {{}, "unauthorized: missing X-QV-Timestamp"},
      {{{"X-QV-Signature", "00"}, {"X-QV-Key", key}}, "unauthorized: missing X-QV-Timestamp"},
      {{{"X-QV-Signature", "00"}, {"X-QV-Timestamp", "1"}}, "unauthorized: missing X-QV-Key"},
      {{{"X-QV-Timestamp", "1"}, {"X-QV-Key", key}}, "unauthorized: missing X-QV-Signature"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(precheck_error(c.headers), c.message);
  }
}

TEST_F(AuthTest, PrecheckKeyAndTimestampRules) {
  const std::string good = notary.public_key_hex();
  std::string upper = good;
  // The cast to unsigned char matters because `toupper` is undefined for negative values other
  // than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // y = 2 has no square root on the curve: 64 hex digits that are not a point.
  std::string not_point = "02" + std::string(62, '0');
  struct Case {
    std::string key;
    std::string ts;
    // The clock varies by row for the sake of the last one: at 0, the largest 64-bit timestamp
    // parses but must be stale. A plain unsigned `now - ts` would wrap to 1 there and look fresh.
    std::uint64_t now;
    std::string message;
  } cases[] = {
      {good, std::to_string(kNow), kNow, "ok"},
      {upper, std::to_string(kNow), kNow, "ok"},
      {good.substr(2), std::to_string(kNow), kNow, "unauthorized: bad key"},
      {good + "00", std::to_string(kNow), kNow, "unauthorized: bad key"},
      {"zz" + good.substr(2), std::to_string(kNow), kNow, "unauthorized: bad key"},
      {not_point, std::to_string(kNow), kNow, "unauthorized: bad key"},
      {stranger.public_key_hex(), std::to_string(kNow), kNow, "unauthorized: untrusted key"},
      // The key is judged before the timestamp.
      {stranger.public_key_hex(), "x", kNow, "unauthorized: untrusted key"},
      {good, "", kNow, "unauthorized: bad timestamp"},
      {good, "+", kNow, "unauthorized: bad timestamp"},
      {good, "-5", kNow, "unauthorized: bad timestamp"},
      {good, " 5", kNow, "unauthorized: bad timestamp"},
      {good, "18446744073709551616", kNow, "unauthorized: bad timestamp"},  // 2^64
      {good, "+" + std::to_string(kNow), kNow, "ok"},
      {good, "000" + std::to_string(kNow), kNow, "ok"},
      {good, std::to_string(kNow - 30), kNow, "ok"},
      {good, std::to_string(kNow + 30), kNow, "ok"},
      {good, std::to_string(kNow - 31), kNow, "unauthorized: stale timestamp"},
      {good, std::to_string(kNow + 31), kNow, "unauthorized: stale timestamp"},
      {good, "18446744073709551615", 0, "unauthorized: stale timestamp"},
  };
  for (const auto& c : cases) {
    // Lower-case names here and mixed case in the test above show that header lookup ignores case.
    // The two-digit signature does not stop the "ok" rows, since the pre-check leaves its form to
    // the full check.
    std::vector<Header> h{{"x-qv-timestamp", c.ts}, {"x-qv-key", c.key}, {"x-qv-signature", "ab"}};
    EXPECT_EQ(precheck_error(h, c.now), c.message) << c.key << " " << c.ts;
  }
}

TEST_F(AuthTest, FirstOccurrenceOfARepeatedHeaderCounts) {
  auto h = signed_headers("/v2/sessions", "");
  // Appended after the trusted key, the stranger's key is ignored; inserted in front of it below,
  // it is the one judged.
  h.insert(h.end(), {{"X-QV-Key", stranger.public_key_hex()}});
  EXPECT_EQ(precheck_error(h), "ok");
  h.insert(h.begin(), {{"x-qv-key", stranger.public_key_hex()}});
  EXPECT_EQ(precheck_error(h), "unauthorized: untrusted key");
}

TEST_F(AuthTest, VerifyAcceptsExactSignatureAndRefusesAnyChange) {
  const std::string target = "/v2/sessions/0123456789abcdef0123456789abcdef/tls?wait_ms=100";
  const std::string body = "client hello bytes";
  const auto headers = signed_headers(target, body);
  auto h = as_auth(headers);
  EXPECT_EQ(verify_error(h, target, body), "ok");

  const std::string bad = "unauthorized: auth failure: bad signature";
  // The same record is reused with one extra body byte, so the body is the only thing that differs
  // from the accepted call.
  EXPECT_EQ(verify_error(h, target, body + "x"), bad);
  EXPECT_EQ(verify_error(h, target.substr(0, target.find('?')), body), bad);

  // Signing only the path of a target with a query fails.
  auto path_only = as_auth(signed_headers(target.substr(0, target.find('?')), body));
  EXPECT_EQ(verify_error(path_only, target, body), bad);

  // Upper-case hex of the same signature is the same signature.
  auto upper = headers;
  for (auto& c : upper[2].second)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(verify_error(as_auth(upper), target, body), "ok");

  auto flipped = headers;
  // Picks a digit that is sure to differ and is still hex, so the refusal comes from the signature
  // check and not from decoding.
  flipped[2].second[0] = flipped[2].second[0] == '0' ? '1' : '0';
  EXPECT_EQ(verify_error(as_auth(flipped), target, body), bad);
}

TEST_F(AuthTest, VerifyTimestampForms) {
  const std::string target = "/v2/sessions";
  // Leading zeros pass and the number is signed without them.
  auto h = signed_headers(target, "");
  h[0].second = "000" + h[0].second;
  EXPECT_EQ(verify_error(as_auth(h), target, ""), "ok");

  // The pre-check (as_auth) takes a "+", the full check does not.
  auto plus = signed_headers(target, "");
  plus[0].second = "+" + plus[0].second;
  EXPECT_EQ(verify_error(as_auth(plus), target, ""), "unauthorized: auth failure: timestamp");

  // 21 digits: the current time padded with leading zeros.
  auto padded = signed_headers(target, "");
  // The ten-digit time gets 11 zeros in front. The largest 64-bit number has 20 digits, so the
  // full check refuses this form although its value is current.
  padded[0].second = std::string(21 - padded[0].second.size(), '0') + padded[0].second;
  ASSERT_EQ(padded[0].second.size(), 21u);
  EXPECT_TRUE(auth_precheck(padded, *keys, kNow));
  EXPECT_EQ(verify_error(as_auth(padded), target, ""), "unauthorized: auth failure: timestamp");

  // Fresh at the pre-check, stale by the time the body is in.
  auto stale = as_auth(signed_headers(target, "", kNow - 31), kNow - 31);
  EXPECT_EQ(verify_error(stale, target, ""), "unauthorized: auth failure: stale timestamp");
  auto edge = as_auth(signed_headers(target, "", kNow - 30));
  EXPECT_EQ(verify_error(edge, target, ""), "ok");
}

TEST_F(AuthTest, VerifySignatureEncodingAndTrust) {
  const std::string target = "/v2/sessions";
  const auto headers = signed_headers(target, "{}");
  auto h = as_auth(headers);
  auto short_sig = headers;
  // One hex digit short. `as_auth` still accepts it, so the encoding error can only come from the
  // full check.
  short_sig[2].second.pop_back();
  EXPECT_EQ(verify_error(as_auth(short_sig), target, "{}"),
            "unauthorized: bad encoding: signature hex64");
  auto non_hex = headers;
  non_hex[2].second[5] = 'g';
  EXPECT_EQ(verify_error(as_auth(non_hex), target, "{}"),
            "unauthorized: bad encoding: signature hex64");

  // The key set changed while the body was read.
  auto empty = std::make_shared<qv::core::NotaryKeySet>(false);
  // Called directly because `verify_error` uses the fixture's key set. The record was made while
  // the key was trusted, so this proves that trust is looked up again.
  auto r = auth_verify(h, target, "{}", *empty, kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "unauthorized: auth failure: untrusted key");
}

TEST(SignedMessage, EmptyBodyUsesDigestOfNothing) {
  // The parts are joined by newlines with none at the end, and the digest line is present even
  // when the body is empty.
  EXPECT_EQ(qv::core::signed_message("/v2/sessions", "", 7),
            "qv-relay/2\nPOST\n/v2/sessions\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n7");
  EXPECT_EQ(qv::core::signed_message("/a?b=1", "x", 12),
            qv::test::request_signing_text("/a?b=1", "x", 12));
}

TEST(BodyGrace, FiveSecondsPlusOnePerMiB) {
  using std::chrono::milliseconds;
  EXPECT_EQ(qv::core::body_read_grace(0), milliseconds(5000));
  EXPECT_EQ(qv::core::body_read_grace(1048576), milliseconds(6000));
  // The per-byte share is rounded down to whole milliseconds: 1048575 * 1000 / 1048576 is just
  // under 1000, giving 999 and a total of 5999.
  EXPECT_EQ(qv::core::body_read_grace(1048575), milliseconds(5999));
  EXPECT_EQ(qv::core::body_read_grace(25165824), milliseconds(29000));
}

// ---- replay cache ----

std::array<std::uint8_t, 64> sig_of(std::uint32_t n) {
  std::array<std::uint8_t, 64> s{};
  // Spreads `n` over the first four bytes, lowest first, so different numbers give different
  // signatures: 999'999 (0x0F423F) becomes 3F 42 0F 00.
  for (int i = 0; i < 4; ++i) s[i] = static_cast<std::uint8_t>(n >> (8 * i));
  s[63] = 0x5a;
  return s;
}

TEST(ReplayCache, RefusesWithinWindowAndAcceptsAfter) {
  qv::core::ReplayCache cache;
  const auto t0 = std::chrono::steady_clock::now();
  const auto s = sig_of(1);
  ASSERT_TRUE(cache.check_and_record_at(s, t0));
  // One millisecond inside the window; the call at exactly 62 seconds is already accepted.
  auto again = cache.check_and_record_at(s, t0 + std::chrono::milliseconds(61'999));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(),
            (qv::core::RouteFailure{409, "replayed request: this signature was already used"}));
  EXPECT_TRUE(cache.check_and_record_at(s, t0 + std::chrono::seconds(62)));
  // The re-use counts as fresh: refused again right after.
  EXPECT_FALSE(cache.check_and_record_at(s, t0 + std::chrono::seconds(63)));
  // The re-use replaced the old entry instead of adding a second one.
  EXPECT_EQ(cache.size(), 1u);
}

TEST(ReplayCache, FullCacheRefusesUntilEntriesAgeOut) {
  qv::core::ReplayCache cache;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::uint32_t i = 0; i < qv::core::ReplayCache::kCapacity; ++i) {
    ASSERT_TRUE(cache.check_and_record_at(sig_of(i), t0));
  }
  // At 61 seconds no entry has aged out, so there is no room to make. The refused signature is not
  // recorded, which is why the same one can be accepted at 62 seconds below.
  auto full = cache.check_and_record_at(sig_of(999'999), t0 + std::chrono::seconds(61));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), (qv::core::RouteFailure{503, "too many recent session requests"}));
  EXPECT_EQ(cache.size(), qv::core::ReplayCache::kCapacity);
  // A known signature is still a replay, not "full".
  EXPECT_EQ(cache.check_and_record_at(sig_of(5), t0 + std::chrono::seconds(1)).error().status, 409);

  EXPECT_TRUE(cache.check_and_record_at(sig_of(999'999), t0 + std::chrono::seconds(62)));
  EXPECT_EQ(cache.size(), 1u);  // everything older was purged
}

TEST(ReplayCache, PurgeOnlyFromThreshold) {
  qv::core::ReplayCache cache;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::uint32_t i = 0; i < qv::core::ReplayCache::kPurgeThreshold - 1; ++i) {
    ASSERT_TRUE(cache.check_and_record_at(sig_of(i), t0));
  }
  // Every entry so far is past its window by now, so the sizes below show only whether a purge
  // ran.
  const auto later = t0 + std::chrono::seconds(100);
  ASSERT_TRUE(cache.check_and_record_at(sig_of(100'000), later));  // 8191 entries: no purge
  EXPECT_EQ(cache.size(), qv::core::ReplayCache::kPurgeThreshold);
  ASSERT_TRUE(cache.check_and_record_at(sig_of(100'001), later));  // 8192: purge first
  // The 8191 aged entries are gone; the one added just before and this new one remain.
  EXPECT_EQ(cache.size(), 2u);
}

TEST(ReplayCache, SameSignatureFromConcurrentRequestsIsAcceptedOnce) {
  qv::core::ReplayCache cache;
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // Looking up and recording must be one atomic step: if they could interleave, two threads
      // might both find the signature absent and both be accepted.
      if (cache.check_and_record(sig_of(42))) accepted.fetch_add(1);
    });
  }
  // The threads hold references to `cache` and `accepted`, so they must finish before the count is
  // read and those locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 1);
}

}  // namespace
