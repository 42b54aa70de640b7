// Starting the notary key source at start-up: the key set filled from static keys, or loaded
// from the providers contract with the poller thread keeping it current.
#pragma once

#include <chrono>
#include <memory>

#include "provider_core/keys/key_poller.hpp"
#include "provider_core/keys/notary_keys.hpp"
#include "provider_core/types/config_types.hpp"

namespace qv::core {

struct RunningKeySource {
  std::shared_ptr<NotaryKeySet> keys;
  std::unique_ptr<KeyPoller> poller;  // contract mode only; stops and joins when released
};

// Static keys: a set holding them. Contract keys: an empty set, the synchronous first load
// and the "qv-key-poller" thread (a failed load or a thread that cannot start is not an error).
RunningKeySource start_key_source(const KeySource& source, bool trust_pending,
                                  std::chrono::seconds poll_interval,
                                  std::chrono::seconds stale_after,
                                  const RpcClientOptions& rpc = {});

}  // namespace qv::core
