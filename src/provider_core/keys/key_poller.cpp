// Poll loop: replace the key list after every agreed answer, keep it through failures until
// at least 3 of them span the stale limit, then drop it until a poll succeeds again.
#include "provider_core/keys/key_poller.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "util/log.hpp"
#include "util/metrics.hpp"
#include "util/thread.hpp"

namespace qv::core {
namespace {

using Clock = std::chrono::steady_clock;

struct PollerState {
  KeyPollerConfig config;
  std::shared_ptr<NotaryKeySet> keys;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> poll_now;  // set by KeyPoller::poll_now
  bool loaded = false;
  std::uint32_t failures = 0;
  std::optional<Clock::time_point> failing_since;
};

// Sleeps `total` in slices, or until a poll is asked for; false when the stop flag was seen.
bool wait_unless_stopped(const PollerState& s, std::chrono::milliseconds total) {
  auto deadline = Clock::now() + total;
  for (;;) {
    if (s.stop->load()) return false;
    if (s.poll_now->exchange(false)) return true;
    auto now = Clock::now();
    if (now >= deadline) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, s.config.stop_check));
  }
}

// Counts one poll's outcome for the operator metrics.
void count_poll(bool ok) {
  auto& m = metrics::registry();
  if (ok) {
    m.key_poll_last_success_unix.set(static_cast<std::int64_t>(unix_now_secs()));
  } else {
    m.key_poll_failures.add();
  }
}

void poll_once(PollerState& s) {
  const log::Outside contract = log::outside(s.config.contract);
  auto result = fetch_notary_keys(s.config.urls, s.config.contract, s.config.rpc);
  count_poll(result.has_value());
  if (result) {
    if (s.failing_since) log::keys().info("get_notary_keys on {} works again", contract);
    s.failing_since.reset();
    s.failures = 0;
    s.keys->replace_contract_keys(std::move(*result));
    s.loaded = true;
    return;
  }
  if (s.failures < std::numeric_limits<std::uint32_t>::max()) ++s.failures;
  auto now = Clock::now();
  if (!s.failing_since) s.failing_since = now;
  auto failing_for = now - *s.failing_since;
  const std::string why_text = result.error().chain_text();
  const log::Outside why = log::outside(why_text);
  if (s.failures < 3 || failing_for < s.config.stale_after) {
    log::keys().warn("get_notary_keys on {} failed (keeping previous keys): {}", contract, why);
    return;
  }
  if (!s.loaded) return;  // already dropped (or never loaded): stay silent until it works
  log::keys().error(
      "get_notary_keys on {} failed {} times over {:.2f}s (last: {}): dropping the contract "
      "keys until it works again",
      contract, s.failures, std::chrono::duration<double>(failing_for).count(), why);
  s.keys->drop_contract_keys();
  s.loaded = false;
}

void poll_loop(PollerState& s) {
  for (;;) {
    if (s.stop->load()) return;
    auto wait = s.loaded ? s.config.poll_interval
                         : std::min(s.config.poll_interval, s.config.unloaded_retry);
    if (!wait_unless_stopped(s, wait)) return;
    try {
      poll_once(s);
    } catch (const std::exception& e) {
      // A poll that fails this way (out of memory, say) changes nothing; the next one runs on
      // schedule.
      log::keys().error("get_notary_keys poll failed (keeping previous keys): {}",
                        log::outside(e.what()));
    }
  }
}

}  // namespace

KeyPoller::KeyPoller(std::shared_ptr<std::atomic<bool>> stop_flag,
                     std::shared_ptr<std::atomic<bool>> poll_now_flag, std::thread thread)
    : stop_flag_(std::move(stop_flag)),
      poll_now_flag_(std::move(poll_now_flag)),
      thread_(std::move(thread)) {}

KeyPoller::~KeyPoller() {
  stop();
}

void KeyPoller::poll_now() {
  poll_now_flag_->store(true);
}

void KeyPoller::stop() {
  stop_flag_->store(true);
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<KeyPoller> start_key_poller(KeyPollerConfig config,
                                            std::shared_ptr<NotaryKeySet> keys) {
  auto state = std::make_shared<PollerState>();
  state->config = std::move(config);
  state->keys = std::move(keys);
  state->stop = std::make_shared<std::atomic<bool>>(false);
  state->poll_now = std::make_shared<std::atomic<bool>>(false);

  const log::Outside contract = log::outside(state->config.contract);
  auto started = Clock::now();
  auto first = fetch_notary_keys(state->config.urls, state->config.contract, state->config.rpc);
  count_poll(first.has_value());
  if (first) {
    std::size_t count = first->size();
    state->keys->replace_contract_keys(std::move(*first));
    log::keys().info("notary keys loaded from {}: {} entries, {} trusted now", contract, count,
                     state->keys->count_trusted(unix_now_secs()));
    state->loaded = true;
  } else {
    log::keys().warn("initial get_notary_keys on {} failed: {}", contract,
                     log::outside(first.error().chain_text()));
    state->failures = 1;
    state->failing_since = started;
  }

  auto stop = state->stop;
  auto poll_now = state->poll_now;
  auto thread = spawn_named("qv-key-poller", [state] { poll_loop(*state); });
  // Without the thread the set keeps what the first load gave; start-up goes on silently.
  return std::make_unique<KeyPoller>(std::move(stop), std::move(poll_now),
                                     thread ? std::move(*thread) : std::thread());
}

}  // namespace qv::core
