// The NEAR RPC misbehaving under the key poller: garbage replies, a server that accepts and
// never answers, one that closes every connection at once. The poller warns, keeps the last
// good keys (or none), stops within one poll when told to, even in the middle of a hung call, and
// leaves no thread behind.
#include <gtest/gtest.h>
#include <sodium.h>

#include "provider_core/keys/key_poller.hpp"
#include "support/log_capture.hpp"
#include "support/process_resources.hpp"
#include "support/rpc_stub.hpp"
#include "support/waiting.hpp"
#include "util/bytes.hpp"
#include "util/log.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

using Key = std::array<std::uint8_t, 32>;
const std::string kContract = "providers.qv.near";

Key fresh_key() {
  Key pk;
  std::array<std::uint8_t, 64> sk;
  crypto_sign_keypair(pk.data(), sk.data());
  sodium_memzero(sk.data(), sk.size());
  return pk;
}

std::string one_active_key(const Key& key) {
  return near_rpc_reply_with(R"([{"pubkey":")" + hex_encode(key) + R"(","epoch":)" +
                             std::to_string(core::unix_now_secs() / 86400) +
                             R"(,"status":"Active"}])");
}

core::KeyPollerConfig quick_config(std::vector<std::string> urls) {
  core::KeyPollerConfig c;
  c.urls = std::move(urls);
  c.contract = kContract;
  c.poll_interval = 30ms;
  c.stale_after = 60s;  // no drop within these tests
  c.unloaded_retry = 30ms;
  c.rpc.timeout = 300ms;
  return c;
}

bool has_poller_thread() {
  auto names = thread_names();
  return std::find(names.begin(), names.end(), "qv-key-poller") != names.end();
}

struct RpcFault {
  const char* name;
  RpcStub::Mode mode;
  std::string error;  // how the endpoint's failure begins
};

void PrintTo(const RpcFault& fault, std::ostream* os) {
  *os << fault.name;
}

class KeyRpcFaultTest : public ::testing::TestWithParam<RpcFault> {
 protected:
  void SetUp() override { base_ = current_resources(); }
  void TearDown() override { EXPECT_TRUE(settles_to(base_)); }
  Resources base_;
};

TEST_P(KeyRpcFaultTest, LoadedKeysAreKeptWithAWarningAndTheStopIsPrompt) {
  const RpcFault& c = GetParam();
  LogCapture log;
  RpcStub rpc;
  const Key key = fresh_key();
  rpc.set_good_body(one_active_key(key));
  auto keys = std::make_shared<core::NotaryKeySet>(false);
  auto poller = core::start_key_poller(quick_config({rpc.url()}), keys);
  ASSERT_TRUE(keys->is_trusted(key));
  ASSERT_TRUE(wait_until(has_poller_thread));

  rpc.set_mode(c.mode);
  const int seen = rpc.connections();
  ASSERT_TRUE(wait_until([&] { return rpc.connections() >= seen + 3; }));
  const std::string warning = "WARN  qv_provider_core::keys] get_notary_keys on " + kContract +
                              " failed (keeping previous keys): no NEAR RPC answered (" +
                              rpc.url() + ": " + c.error;
  EXPECT_TRUE(wait_until([&] { return log.has(warning); })) << log.text();
  EXPECT_TRUE(keys->is_trusted(key));
  EXPECT_FALSE(log.has("dropping"));

  const auto t0 = std::chrono::steady_clock::now();
  poller.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  // A joined thread's /proc entry can outlast the join by a moment.
  EXPECT_TRUE(wait_until([] { return !has_poller_thread(); }, 2s));
  EXPECT_TRUE(keys->is_trusted(key));
}

TEST_P(KeyRpcFaultTest, FaultFromTheStartLeavesNoKeysAndRetries) {
  const RpcFault& c = GetParam();
  LogCapture log;
  RpcStub rpc;
  rpc.set_mode(c.mode);
  auto keys = std::make_shared<core::NotaryKeySet>(false);
  auto poller = core::start_key_poller(quick_config({rpc.url()}), keys);
  EXPECT_TRUE(log.has("WARN  qv_provider_core::keys] initial get_notary_keys on " + kContract +
                      " failed: no NEAR RPC answered (" + rpc.url() + ": " + c.error))
      << log.text();
  ASSERT_TRUE(wait_until([&] { return rpc.connections() >= 3; }));
  EXPECT_TRUE(keys->entries().empty());

  // Once the endpoint recovers, the keys arrive.
  const Key key = fresh_key();
  rpc.set_good_body(one_active_key(key));
  rpc.set_mode(RpcStub::Mode::Good);
  EXPECT_TRUE(wait_until([&] { return keys->is_trusted(key); }));
  EXPECT_TRUE(
      wait_until([&] { return log.has("get_notary_keys on " + kContract + " works again"); }));

  const auto t0 = std::chrono::steady_clock::now();
  poller.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  // A joined thread's /proc entry can outlast the join by a moment.
  EXPECT_TRUE(wait_until([] { return !has_poller_thread(); }, 2s));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, KeyRpcFaultTest,
    ::testing::Values(
        RpcFault{"garbage_body", RpcStub::Mode::GarbageBody, "rpc response is not JSON: "},
        RpcFault{"garbage_bytes", RpcStub::Mode::GarbageBytes, "rpc request failed: "},
        RpcFault{"hangs", RpcStub::Mode::Hang, "rpc request failed: "},
        RpcFault{"closes_at_once", RpcStub::Mode::CloseAtOnce, "rpc request failed: "}),
    [](const auto& info) { return std::string(info.param.name); });

// A stop does not interrupt a call in progress: the poller ends once the poll under way is over,
// within one call limit per endpoint, and then leaves no thread and keeps the keys.
TEST(KeyRpcHang, StopDuringAHungCallEndsWithinOnePoll) {
  const Resources base = current_resources();
  {
    LogCapture log;
    RpcStub first, second;
    const Key key = fresh_key();
    first.set_good_body(one_active_key(key));
    second.set_good_body(one_active_key(key));
    auto config = quick_config({first.url(), second.url()});
    config.rpc.timeout = 500ms;
    auto keys = std::make_shared<core::NotaryKeySet>(false);
    auto poller = core::start_key_poller(config, keys);
    ASSERT_TRUE(keys->is_trusted(key));

    first.set_mode(RpcStub::Mode::Hang);
    second.set_mode(RpcStub::Mode::Hang);
    const int seen = first.connections();
    ASSERT_TRUE(wait_until([&] { return first.connections() > seen; }));
    std::this_thread::sleep_for(100ms);  // the call is waiting for its reply
    const auto t0 = std::chrono::steady_clock::now();
    poller.reset();
    const auto took = std::chrono::steady_clock::now() - t0;
    // One full poll: both endpoints' call limits, plus the stop slice and some slack.
    EXPECT_LT(took, 2 * config.rpc.timeout + 1s) << std::chrono::duration<double>(took).count();
    EXPECT_TRUE(keys->is_trusted(key));
    // A joined thread's /proc entry can outlast the join by a moment.
    EXPECT_TRUE(wait_until([] { return !has_poller_thread(); }, 2s));
  }
  EXPECT_TRUE(settles_to(base));
}

}  // namespace
}  // namespace qv::test
