// The key poller: the start-up load of the contract's notary keys and the background thread
// "qv-key-poller" that keeps them current and drops them when polling fails for too long.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "provider_core/keys/near_rpc.hpp"
#include "provider_core/keys/notary_keys.hpp"

namespace qv::core {

struct KeyPollerConfig {
  std::vector<std::string> urls;
  std::string contract;
  std::chrono::milliseconds poll_interval{std::chrono::seconds(60)};
  std::chrono::milliseconds stale_after{std::chrono::seconds(600)};
  // Longest wait between polls while the set holds no keys of this contract.
  std::chrono::milliseconds unloaded_retry{std::chrono::seconds(5)};
  // The stop flag is tested at least this often while waiting.
  std::chrono::milliseconds stop_check{50};
  RpcClientOptions rpc;
};

// Owns the poller thread: destroying it (or stop()) sets the stop flag and joins the thread,
// which ends within one stop_check slice while waiting, or after the RPC call in progress.
class KeyPoller {
 public:
  KeyPoller(std::shared_ptr<std::atomic<bool>> stop_flag,
            std::shared_ptr<std::atomic<bool>> poll_now_flag, std::thread thread);
  ~KeyPoller();
  KeyPoller(const KeyPoller&) = delete;
  KeyPoller& operator=(const KeyPoller&) = delete;

  void stop();
  // Ends the wait before the next poll: the thread polls within one stop_check slice (or right
  // after the poll in progress).
  void poll_now();
  // False when the thread could not be started (polling then simply does not happen).
  bool has_thread() const { return thread_.joinable(); }

 private:
  std::shared_ptr<std::atomic<bool>> stop_flag_;
  std::shared_ptr<std::atomic<bool>> poll_now_flag_;
  std::thread thread_;
};

// Loads the keys once on the calling thread (a failure is logged and start-up goes on), then
// starts the poll loop on "qv-key-poller".
std::unique_ptr<KeyPoller> start_key_poller(KeyPollerConfig config,
                                            std::shared_ptr<NotaryKeySet> keys);

}  // namespace qv::core
