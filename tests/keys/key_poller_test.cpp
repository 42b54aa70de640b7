// get_notary_keys over JSON-RPC against fake endpoints on loopback: request body, reply
// checks, cross-checking endpoints, HTTPS verification, and the poll loop's keep / drop /
// recover behaviour with short intervals.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "keys/fresh_key.hpp"
#include "provider_core/keys/key_poller.hpp"
#include "provider_core/keys/key_source.hpp"
#include "provider_core/keys/near_rpc.hpp"
#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/near_rpc_reply.hpp"
#include "support/nginx_fixture.hpp"
#include "support/waiting.hpp"
#include "util/bytes.hpp"
#include "util/log.hpp"

namespace {

using namespace std::chrono_literals;
using qv::core::BuildStatus;
using qv::core::NotaryKey;
using qv::test::CannedReply;
using qv::test::FakeHttpServer;
using qv::test::fresh_key;
using qv::test::LogCapture;
using qv::test::wait_until;
using Key = std::array<std::uint8_t, 32>;

// Key epochs in these tests are whole days since the Unix epoch: the division drops the time of
// day, so 1700000000 s gives day 19675. Tests that need a key to be trusted or refused now date it
// relative to this value.
std::uint64_t today() {
  return qv::core::unix_now_secs() / 86400;
}

// Status is free text rather than an enum, so a test can send whatever word it needs; the code
// under test turns it into the number that NotaryKey carries.
struct Entry {
  Key key;
  std::uint64_t epoch;
  std::string status;
};

// Builds the contract's list by hand. The status is pasted in without JSON escaping, so it must
// contain no quotes or backslashes. An empty vector gives "[]", which is still a valid list.
std::string entries_json(const std::vector<Entry>& entries) {
  std::string out = "[";
  for (const auto& e : entries) {
    // The length is 1 while only the opening bracket has been written, so the first entry gets no
    // comma before it.
    if (out.size() > 1) out += ",";
    out += "{\"pubkey\":\"" + qv::hex_encode(e.key) + "\",\"epoch\":" + std::to_string(e.epoch) +
           ",\"status\":\"" + e.status + "\"}";
  }
  return out + "]";
}

// HTTP 200 with the list wrapped as the RPC node would send it: the contract's answer travels as
// an array of byte values under result.result, not as nested JSON.
CannedReply keys_reply(const std::vector<Entry>& entries) {
  return CannedReply{200, qv::test::near_rpc_reply_with(entries_json(entries))};
}

// A port that was just free, below the ephemeral range (no other connection takes it).
std::string closed_port_url() {
  return "http://127.0.0.1:" + std::to_string(qv::test::free_loopback_port()) + "/";
}

// This name is also spelled out in the expected request body and in the expected log lines, so
// changing it here means changing those strings too.
const std::string kContract = "providers.qv.near";

TEST(NearRpcCall, SendsTheExactRequestAndReadsKeysInOrder) {
  FakeHttpServer rpc;
  ASSERT_TRUE(rpc.ok());
  Key a = fresh_key(), b = fresh_key();
  // The repeated entry is deliberate: a single call returns the list as sent, three entries in the
  // order received. Duplicates are only evened out later, when fetch_notary_keys compares
  // endpoints.
  rpc.queue_reply(keys_reply({{a, 5, "Active"}, {b, 6, "Pending"}, {a, 5, "Active"}}));
  auto keys = qv::core::call_get_notary_keys(rpc.url("/"), kContract);
  ASSERT_TRUE(keys) << keys.error().chain_text();
  ASSERT_EQ(keys->size(), 3u);
  // The members are status, epoch and key. Active reads as 1 and Pending as 0.
  EXPECT_EQ((*keys)[0], (NotaryKey{1, 5, a}));
  EXPECT_EQ((*keys)[1], (NotaryKey{0, 6, b}));
  EXPECT_EQ((*keys)[2], (NotaryKey{1, 5, a}));

  auto reqs = rpc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // The body is compared as one string, so the order of the fields and the absence of spaces count
  // as well as the values.
  EXPECT_EQ(
      reqs[0].body,
      R"({"id":"qv-sidecar","jsonrpc":"2.0","method":"query","params":{"account_id":"providers.qv.near","args_base64":"e30=","finality":"final","method_name":"get_notary_keys","request_type":"call_function"}})");
}

// The cases follow a reply through the checks: HTTP status, outer JSON, an error member, the
// result.result array, the range of its bytes, and last the JSON that those bytes spell. An
// "error" that is null is still an error, and the error object is printed back compactly, without
// the spaces it arrived with.
TEST(NearRpcCall, ReplyRefusalsInOrder) {
  // A body that would be accepted with status 200, so in the two status cases nothing but the
  // status can cause the refusal. 201 is refused as well: success means exactly 200.
  const std::string good_bytes = qv::test::near_rpc_reply_with("[]");
  // error_prefix also selects how strictly the message is compared. A prefix that ends in a space
  // is followed by detail from the parser; without the space it is the whole message. It must not
  // be empty, because the loop looks at its last character.
  struct Case {
    const char* what;
    CannedReply reply;
    std::string error_prefix;
  } cases[] = {
      {"status", {500, good_bytes}, "rpc returned HTTP 500"},
      {"other 2xx", {201, good_bytes}, "rpc returned HTTP 201"},
      {"not json", {200, "<html>"}, "rpc response is not JSON: "},
      {"nesting beyond 128",
       {200, std::string(200, '[') + std::string(200, ']')},
       "rpc response is not JSON: "},
      {"error null",
       {200, R"({"jsonrpc":"2.0","error":null,"id":"qv-sidecar"})"},
       "rpc error: null"},
      {"error object",
       {200, R"({"error": {"code": -32000, "message": "x"}})"},
       R"(rpc error: {"code":-32000,"message":"x"})"},
      {"no result",
       {200, R"({"result":{}})"},
       "rpc result has no result.result array (contract error?)"},
      {"result not array",
       {200, R"({"result":{"result":"abc"}})"},
       "rpc result has no result.result array (contract error?)"},
      {"top-level array",
       {200, "[1,2]"},
       "rpc result has no result.result array (contract error?)"},
      {"byte 256", {200, R"({"result":{"result":[91,256,93]}})"}, "result byte out of range"},
      {"byte -1", {200, R"({"result":{"result":[-1]}})"}, "result byte out of range"},
      {"byte 1.0", {200, R"({"result":{"result":[1.0]}})"}, "result byte out of range"},
      {"empty result",
       {200, R"({"result":{"result":[]}})"},
       "get_notary_keys result is not JSON: "},
      {"result not json",
       {200, qv::test::near_rpc_reply_with("nope")},
       "get_notary_keys result is not JSON: "},
      {"result an object",
       {200, qv::test::near_rpc_reply_with("{}")},
       "get_notary_keys did not return an array"},
  };
  FakeHttpServer rpc;
  ASSERT_TRUE(rpc.ok());
  for (auto& c : cases) {
    // One reply is queued per call, so each call meets the reply of its own case.
    rpc.queue_reply(c.reply);
    auto keys = qv::core::call_get_notary_keys(rpc.url("/"), kContract);
    ASSERT_FALSE(keys) << c.what;
    EXPECT_TRUE(keys.error().message().starts_with(c.error_prefix))
        << c.what << ": " << keys.error().message();
    // For example, "rpc error: null" must match in full, while "rpc response is not JSON: " ends
    // in a space and leaves the parser's wording open.
    if (c.error_prefix.back() != ' ') {
      EXPECT_EQ(keys.error().message(), c.error_prefix) << c.what;
    }
  }
}

TEST(NearRpcCall, TransportFailuresAndLimits) {
  auto refused = qv::core::call_get_notary_keys(closed_port_url(), kContract);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("rpc request failed: "))
      << refused.error().message();
  // A malformed URL is reported with the same prefix as a refused connection, so callers see one
  // kind of error for a request that could not be made.
  auto bad_url = qv::core::call_get_notary_keys("not a url", kContract);
  ASSERT_FALSE(bad_url);
  EXPECT_TRUE(bad_url.error().message().starts_with("rpc request failed: "));

  FakeHttpServer rpc;
  ASSERT_TRUE(rpc.ok());
  qv::core::RpcClientOptions small;
  // The limit is inclusive. 101 bytes fail while reading; exactly 100 bytes are read in full and
  // fail one step later, because spaces alone are not JSON. The different prefixes show which step
  // refused.
  small.max_body = 100;
  rpc.queue_reply({200, std::string(101, ' ')});
  auto big = qv::core::call_get_notary_keys(rpc.url("/"), kContract, small);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().message().starts_with("rpc read failed: ")) << big.error().message();
  rpc.queue_reply({200, std::string(100, ' ')});
  auto at_limit = qv::core::call_get_notary_keys(rpc.url("/"), kContract, small);
  ASSERT_FALSE(at_limit);
  EXPECT_TRUE(at_limit.error().message().starts_with("rpc response is not JSON"));

  qv::core::RpcClientOptions quick;
  // The reply would be valid, but it comes after 400 ms. Returning in under 350 ms shows that the
  // 100 ms timeout ended the call and not the arrival of the reply.
  quick.timeout = 100ms;
  CannedReply slow{200, qv::test::near_rpc_reply_with("[]")};
  slow.delay = 400ms;
  rpc.queue_reply(slow);
  auto start = std::chrono::steady_clock::now();
  auto timed_out = qv::core::call_get_notary_keys(rpc.url("/"), kContract, quick);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 350ms);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().message().starts_with("rpc request failed: "))
      << timed_out.error().message();
}

// Nine entries go in and three come out: one bad entry costs only itself, not the list. A status
// that is unknown, in the wrong case or missing does not drop the entry; it becomes status 3,
// which is kept but not trusted.
TEST(NearRpcCall, BadEntriesAreSkippedWithWarningsAndUnknownStatusIsOther) {
  LogCapture log;
  Key good = fresh_key(), revoked = fresh_key();
  std::string list = "[{\"pubkey\":\"" + qv::hex_encode(good) +
                     "\",\"epoch\":\"5\",\"status\":\"Active\"},"
                     "7,"
                     "{\"epoch\":5,\"status\":\"Active\"},"
                     "{\"pubkey\":\"abcd\",\"epoch\":5},"
                     "{\"pubkey\":\"" +
                     qv::hex_encode(revoked) + "\",\"epoch\":" + std::to_string(today()) +
                     ",\"status\":\"Revoked\"},"
                     "{\"pubkey\":\"" +
                     qv::hex_encode(good) + "\",\"epoch\":" + std::to_string(today()) +
                     ",\"status\":\"active\"},"
                     "{\"pubkey\":\"ed25519:" +
                     "0OIl" +
                     "\",\"epoch\":1,\"status\":\"Active\"},"
                     "{\"pubkey\":\"" +
                     qv::hex_encode(good) +
                     "\",\"epoch\":-4,\"status\":\"Active\"},"
                     "{\"pubkey\":\"" +
                     qv::hex_encode(good) + "\",\"epoch\":9}]";
  FakeHttpServer rpc;
  ASSERT_TRUE(rpc.ok());
  rpc.queue_reply({200, qv::test::near_rpc_reply_with(list)});
  auto keys = qv::core::call_get_notary_keys(rpc.url("/"), kContract);
  ASSERT_TRUE(keys) << keys.error().chain_text();
  ASSERT_EQ(keys->size(), 3u);
  EXPECT_EQ((*keys)[0], (NotaryKey{3, today(), revoked}));
  EXPECT_EQ((*keys)[1], (NotaryKey{3, today(), good}));
  EXPECT_EQ((*keys)[2], (NotaryKey{3, 9, good}));  // missing status
  // Built with true, the setting under which the KeySource test at the end trusts a Pending key.
  // Both keys have an entry dated today, so it is their status and not their age that keeps them
  // untrusted.
  qv::core::NotaryKeySet set(true);
  set.replace_contract_keys(*keys);
  EXPECT_FALSE(set.is_trusted(revoked));
  EXPECT_FALSE(set.is_trusted(good));

  std::string text = log.text();
  // Counts occurrences in the copy of the log taken just above; lines logged after that copy are
  // not seen. The needle must not be empty, or it would match at every position.
  auto count = [&](std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  // The three are the epoch sent as the string "5", the bare number 7, which is no object at all,
  // and the epoch -4.
  EXPECT_EQ(
      count(
          "WARN  qv_provider_core::keys] get_notary_keys: skipping entry without a numeric epoch"),
      3u);
  EXPECT_EQ(count("get_notary_keys: entry without pubkey"), 1u);
  EXPECT_EQ(count("get_notary_keys: skipping unparsable pubkey: bad encoding: pubkey hex32"), 1u);
  // The offset in the message is counted after the "ed25519:" prefix, so byte 0 is the digit 0,
  // which the base58 alphabet leaves out.
  EXPECT_EQ(count("get_notary_keys: skipping unparsable pubkey: bad base58: provided string "
                  "contained invalid character '0' at byte 0"),
            1u);
}

// An endpoint that cannot be reached does not take part in the comparison: its failure is logged
// as a warning and the one answer that did arrive is enough.
TEST(NearRpcFetch, FirstUnreachableSecondAnswers) {
  LogCapture log;
  FakeHttpServer rpc;
  ASSERT_TRUE(rpc.ok());
  Key a = fresh_key();
  rpc.set_default_reply(keys_reply({{a, 3, "Active"}}));
  std::string dead = closed_port_url();
  auto keys = qv::core::fetch_notary_keys({dead, rpc.url("/")}, kContract);
  ASSERT_TRUE(keys) << keys.error().chain_text();
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].pubkey, a);
  EXPECT_TRUE(log.has("WARN  qv_provider_core::keys] get_notary_keys via " + dead +
                      " failed: rpc request failed: "))
      << log.text();
}

// Endpoints are compared on key, epoch and status together, ignoring order and repeats. The second
// list here has b first and a twice, yet it agrees with the first.
TEST(NearRpcFetch, AgreementIsSetEqualityOfDistinctEntries) {
  Key a = fresh_key(), b = fresh_key();
  FakeHttpServer one, two;
  ASSERT_TRUE(one.ok() && two.ok());
  one.set_default_reply(keys_reply({{a, 3, "Active"}, {b, 4, "Retiring"}}));
  two.set_default_reply(keys_reply({{b, 4, "Retiring"}, {a, 3, "Active"}, {a, 3, "Active"}}));
  auto agreed = qv::core::fetch_notary_keys({one.url("/"), two.url("/")}, kContract);
  ASSERT_TRUE(agreed) << agreed.error().chain_text();
  // Size 2 with a in front identifies the first endpoint's list; the second one would have given
  // three entries starting with b.
  ASSERT_EQ(agreed->size(), 2u);  // the first answer as it was returned
  EXPECT_EQ((*agreed)[0].pubkey, a);

  // Only the status of a differs, Retiring against Active, and that is enough to refuse both
  // answers rather than prefer one of them.
  two.set_default_reply(keys_reply({{a, 3, "Retiring"}, {b, 4, "Retiring"}}));
  auto differ = qv::core::fetch_notary_keys({one.url("/"), two.url("/")}, kContract);
  ASSERT_FALSE(differ);
  EXPECT_EQ(differ.error().message(), "NEAR RPC endpoints disagree on get_notary_keys (" +
                                          one.url("/") + " vs " + two.url("/") +
                                          "); keeping the previous keys");

  // An extra key, or a different epoch, also disagrees.
  two.set_default_reply(keys_reply({{a, 3, "Active"}, {b, 4, "Retiring"}, {b, 5, "Retiring"}}));
  EXPECT_FALSE(qv::core::fetch_notary_keys({one.url("/"), two.url("/")}, kContract));
}

// With no usable answer the single error lists the endpoints in the order given, each with its own
// reason, separated by semicolons inside one pair of brackets.
TEST(NearRpcFetch, NoAnswerJoinsEveryFailure) {
  FakeHttpServer rpc;
  ASSERT_TRUE(rpc.ok());
  rpc.set_default_reply({503, "busy"});
  std::string dead = closed_port_url();
  auto r = qv::core::fetch_notary_keys({rpc.url("/a"), dead}, kContract);
  ASSERT_FALSE(r);
  std::string msg = r.error().message();
  EXPECT_TRUE(msg.starts_with("no NEAR RPC answered (" + rpc.url("/a") +
                              ": rpc returned HTTP 503; " + dead + ": rpc request failed: "))
      << msg;
  EXPECT_TRUE(msg.ends_with(")"));
}

TEST(NearRpcHttps, VerifiedAgainstTheGivenCaAndRefusedOtherwise) {
  auto tls = qv::test::make_self_signed_cert();
  ASSERT_TRUE(tls);
  FakeHttpServer rpc(*tls);
  ASSERT_TRUE(rpc.ok());
  Key a = fresh_key();
  rpc.set_default_reply(keys_reply({{a, 3, "Active"}}));
  ASSERT_TRUE(rpc.url("/").starts_with("https://127.0.0.1:"));

  qv::core::RpcClientOptions trusted;
  // The certificate is self-signed, so its own file serves as the CA that verifies it.
  trusted.ca_file = tls->cert_file;
  auto ok = qv::core::call_get_notary_keys(rpc.url("/"), kContract, trusted);
  ASSERT_TRUE(ok) << ok.error().chain_text();
  EXPECT_EQ((*ok)[0].pubkey, a);

  auto refused = qv::core::call_get_notary_keys(rpc.url("/"), kContract);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("rpc request failed: "))
      << refused.error().message();
  EXPECT_EQ(rpc.request_count(), 1u);  // the untrusted attempt never sent its request
}

// Intervals short enough for a test to see many polls: a stale limit of 200 ms spans about ten
// polls of 20 ms. The RPC timeout and body limit keep their defaults. Tests that need another
// timing change single fields afterwards.
qv::core::KeyPollerConfig quick_config(std::vector<std::string> urls) {
  qv::core::KeyPollerConfig c;
  c.urls = std::move(urls);
  c.contract = kContract;
  c.poll_interval = 20ms;
  c.stale_after = 200ms;
  c.unloaded_retry = 20ms;
  c.stop_check = 5ms;
  return c;
}

// The other KeyPoller tests replace these four intervals through quick_config, so a changed
// default would go unnoticed there. The body limit is 4 MiB, 4 * 1024 * 1024 bytes.
TEST(KeyPoller, DefaultsAreTheDocumentedOnes) {
  qv::core::KeyPollerConfig c;
  EXPECT_EQ(c.poll_interval, 60s);
  EXPECT_EQ(c.stale_after, 600s);
  EXPECT_EQ(c.unloaded_retry, 5s);
  EXPECT_EQ(c.stop_check, 50ms);
  EXPECT_EQ(c.rpc.timeout, 10s);
  EXPECT_EQ(c.rpc.max_body, 4194304u);
}

TEST(KeyPoller, LoadsAtStartKeepsThroughFailuresThenDropsAndRecovers) {
  LogCapture log;
  FakeHttpServer rpc;
  ASSERT_TRUE(rpc.ok());
  Key a = fresh_key(), b = fresh_key();
  // Both keys are Active, but b is dated three days back. It is loaded and counted as an entry
  // without being trusted, hence "2 entries, 1 trusted now" below.
  rpc.set_default_reply(keys_reply({{a, today(), "Active"}, {b, today() - 3, "Active"}}));
  auto keys = std::make_shared<qv::core::NotaryKeySet>(false);
  auto poller = qv::core::start_key_poller(quick_config({rpc.url("/")}), keys);
  ASSERT_TRUE(poller->has_thread());
  // The first load is synchronous.
  EXPECT_TRUE(keys->is_trusted(a));
  EXPECT_TRUE(
      log.has("INFO  qv_provider_core::keys] notary keys loaded from providers.qv.near: 2 "
              "entries, 1 trusted now"))
      << log.text();

  rpc.set_default_reply({500, "down"});
  // An empty set is the sign of the drop. Until then the failed polls leave the loaded entries in
  // place.
  ASSERT_TRUE(wait_until([&] { return keys->entries().empty(); }));
  const std::string text = log.text();
  EXPECT_TRUE(text.find("WARN  qv_provider_core::keys] get_notary_keys on providers.qv.near "
                        "failed (keeping previous keys): no NEAR RPC answered (") !=
              std::string::npos);
  // The match holds iterators into the searched string, so the log is first copied into the named
  // variable text, which has to outlive m.
  std::smatch m;
  std::regex drop_line(
      R"(ERROR qv_provider_core::keys\] get_notary_keys on providers\.qv\.near failed (\d+) times over ([0-9]+\.[0-9]{2})s \(last: no NEAR RPC answered \(.*rpc returned HTTP 500\)\): dropping the contract keys until it works again)");
  ASSERT_TRUE(std::regex_search(text, m, drop_line)) << text;
  // A drop needs both conditions: at least three failures in a row and at least the stale limit of
  // 200 ms, which the log line prints as 0.20 or more.
  EXPECT_GE(std::stoi(m[1].str()), 3);
  EXPECT_GE(std::stod(m[2].str()), 0.2);

  // After the drop the poll loop is silent (each endpoint's own failure line remains).
  auto after_drop = log.text().size();
  auto seen = rpc.request_count();
  ASSERT_TRUE(wait_until([&] { return rpc.request_count() >= seen + 3; }));
  // The wording tells the two sources apart: the poll loop writes "get_notary_keys on" the
  // contract, a single endpoint's failure "get_notary_keys via" its URL. The search begins at the
  // recorded log length, so the earlier lines do not count.
  EXPECT_EQ(log.text().find("get_notary_keys on", after_drop), std::string::npos)
      << log.text().substr(after_drop);

  rpc.set_default_reply(keys_reply({{b, today(), "Retiring"}}));
  ASSERT_TRUE(wait_until([&] { return keys->is_trusted(b); }));
  EXPECT_TRUE(
      log.has("INFO  qv_provider_core::keys] get_notary_keys on providers.qv.near works again"));
  // A successful poll replaces the contract keys rather than adding to them: a was in the first
  // list but not in this one, so it stays untrusted.
  EXPECT_FALSE(keys->is_trusted(a));
}

TEST(KeyPoller, DisagreementKeepsThePreviousKeys) {
  LogCapture log;
  FakeHttpServer one, two;
  ASSERT_TRUE(one.ok() && two.ok());
  Key a = fresh_key();
  one.set_default_reply(keys_reply({{a, today(), "Active"}}));
  two.set_default_reply(keys_reply({{a, today(), "Active"}}));
  auto keys = std::make_shared<qv::core::NotaryKeySet>(false);
  auto config = quick_config({one.url("/"), two.url("/")});
  // Far longer than the test runs, so the stale limit cannot drop the keys and what remains is the
  // effect of the disagreement alone.
  config.stale_after = 60s;
  auto poller = qv::core::start_key_poller(config, keys);
  ASSERT_TRUE(keys->is_trusted(a));
  two.set_default_reply(keys_reply({{a, today(), "Retiring"}}));
  ASSERT_TRUE(wait_until([&] { return log.has("disagree"); }));
  auto seen = one.request_count();
  // Further polls that also end in disagreement, to show that the old keys survive repeated
  // failures and not just the first.
  ASSERT_TRUE(wait_until([&] { return one.request_count() >= seen + 3; }));
  EXPECT_TRUE(keys->is_trusted(a));
  // Trust alone would not prove that the old list was kept, since a Retiring key dated today is
  // trusted too. Status 1 shows that the entry is still the Active one.
  EXPECT_EQ(keys->entries()[0].status, 1);
  EXPECT_TRUE(
      log.has("failed (keeping previous keys): NEAR RPC endpoints disagree on "
              "get_notary_keys ("));
  EXPECT_FALSE(log.has("dropping"));
}

TEST(KeyPoller, FailedStartRetriesQuicklyThenGoesSilentAfterTheStaleLimit) {
  LogCapture log;
  FakeHttpServer rpc;
  ASSERT_TRUE(rpc.ok());
  rpc.set_default_reply({500, "down"});
  auto keys = std::make_shared<qv::core::NotaryKeySet>(false);
  auto config = quick_config({rpc.url("/")});
  config.poll_interval = 60s;  // unloaded: the short retry applies instead
  auto poller = qv::core::start_key_poller(config, keys);
  EXPECT_TRUE(
      log.has("WARN  qv_provider_core::keys] initial get_notary_keys on providers.qv.near "
              "failed: no NEAR RPC answered ("));
  // The request made at the start plus three retries. With polls 60 s apart, four requests within
  // 2 s can only come from the 20 ms retry used while nothing is loaded.
  ASSERT_TRUE(wait_until([&] { return rpc.request_count() >= 4; }, 2s));
  EXPECT_TRUE(keys->entries().empty());
  // Past the stale limit nothing more is logged, and nothing is dropped (nothing was loaded).
  std::this_thread::sleep_for(config.stale_after + 50ms);
  auto mark = log.text().size();
  auto seen = rpc.request_count();
  ASSERT_TRUE(wait_until([&] { return rpc.request_count() >= seen + 3; }));
  EXPECT_EQ(log.text().find("get_notary_keys on", mark), std::string::npos);
  EXPECT_FALSE(log.has("dropping"));
}

// The stale limit alone does not drop keys. It is set below one poll interval here, so time has
// already run out by the second failure and the count of three is what decides.
TEST(KeyPoller, FewerThanThreeFailuresNeverDrop) {
  LogCapture log;
  FakeHttpServer rpc;
  ASSERT_TRUE(rpc.ok());
  Key a = fresh_key();
  rpc.set_default_reply(keys_reply({{a, today(), "Active"}}));
  auto keys = std::make_shared<qv::core::NotaryKeySet>(false);
  auto config = quick_config({rpc.url("/")});
  config.poll_interval = 150ms;  // two failures span more than the stale limit
  config.stale_after = 100ms;
  auto poller = qv::core::start_key_poller(config, keys);
  ASSERT_TRUE(keys->is_trusted(a));
  rpc.set_default_reply({500, "down"});
  auto seen = rpc.request_count();
  ASSERT_TRUE(wait_until([&] { return rpc.request_count() >= seen + 2; }));
  // Gives the poller time to act on the second failure, which it learns of after the server has
  // counted the request, while staying well short of the next poll 150 ms later.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(keys->is_trusted(a)) << log.text();
  ASSERT_TRUE(wait_until([&] { return keys->entries().empty(); }));
  // The drop must have taken a third failed request after the switch to status 500.
  EXPECT_GE(rpc.request_count(), seen + 3);
}

TEST(KeyPoller, StopEndsTheThreadWhileWaiting) {
  FakeHttpServer rpc;
  ASSERT_TRUE(rpc.ok());
  // An empty list is a valid answer. The single request expected at the end relies on it counting
  // as loaded, so that the wait is the 60 s poll interval and not the short retry.
  rpc.set_default_reply(keys_reply({}));
  auto keys = std::make_shared<qv::core::NotaryKeySet>(false);
  auto config = quick_config({rpc.url("/")});
  config.poll_interval = 60s;
  config.stop_check = 50ms;
  auto poller = qv::core::start_key_poller(config, keys);
  std::this_thread::sleep_for(30ms);
  auto start = std::chrono::steady_clock::now();
  // Releasing the poller ends its thread. The wait is cut into slices of stop_check, so this takes
  // about 50 ms at worst instead of the rest of the 60 s; the 200 ms bound leaves room for a busy
  // machine.
  poller.reset();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 200ms);
  EXPECT_EQ(rpc.request_count(), 1u);
}

}  // namespace

namespace {

TEST(KeySource, StaticKeysAreFilledAtOnceContractKeysArePolled) {
  Key a = fresh_key();
  // Static keys carry no epoch or status and need no thread, so the poller stays null and callers
  // must check it before use.
  auto st = qv::core::start_key_source(qv::core::StaticKeySource{{a}}, false, 60s, 600s);
  EXPECT_TRUE(st.keys->is_trusted(a));
  EXPECT_FALSE(st.poller);

  FakeHttpServer rpc;
  ASSERT_TRUE(rpc.ok());
  rpc.set_default_reply(keys_reply({{a, today(), "Pending"}}));
  auto near = qv::core::start_key_source(qv::core::NearKeySource{{rpc.url("/")}, kContract}, true,
                                         60s, 600s);
  ASSERT_TRUE(near.poller);
  EXPECT_TRUE(near.poller->has_thread());
  EXPECT_TRUE(near.keys->is_trusted(a));
  // The keys are trusted as soon as the call returns because the first load happens inside it. The
  // next poll is 60 s away, so the count is still one.
  EXPECT_EQ(rpc.request_count(), 1u);
}

}  // namespace
