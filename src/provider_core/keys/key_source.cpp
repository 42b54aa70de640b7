// Key source start-up for both modes.
#include "provider_core/keys/key_source.hpp"

#include <variant>

namespace qv::core {

// Turns a configured source into a key set the caller can use at once. Static keys fill the set
// and leave the poller null. Otherwise a new set is shared with the poller, whose first fetch
// blocks this call, so a slow endpoint delays the return.
RunningKeySource start_key_source(const KeySource& source, bool trust_pending,
                                  std::chrono::seconds poll_interval,
                                  std::chrono::seconds stale_after, const RpcClientOptions& rpc) {
  RunningKeySource running;
  if (const auto* st = std::get_if<StaticKeySource>(&source)) {
    running.keys = NotaryKeySet::make_static(st->keys, trust_pending);
    return running;
  }
  const auto& near = std::get<NearKeySource>(source);
  running.keys = std::make_shared<NotaryKeySet>(trust_pending);
  KeyPollerConfig config;
  config.urls = near.rpc_urls;
  config.contract = near.contract;
  config.poll_interval = poll_interval;
  config.stale_after = stale_after;
  config.rpc = rpc;
  running.poller = start_key_poller(std::move(config), running.keys);
  return running;
}

}  // namespace qv::core
