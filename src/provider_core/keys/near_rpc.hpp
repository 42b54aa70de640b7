// Reading the providers contract's notary keys over NEAR JSON-RPC: one endpoint, and all
// endpoints with their cross-check.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider_core/keys/notary_keys.hpp"
#include "util/error.hpp"

namespace qv::core {

struct RpcClientOptions {
  std::chrono::milliseconds timeout{10'000};    // whole call, connect to last byte
  std::size_t max_body = std::size_t{4} << 20;  // 4 MiB
  // CA bundle to verify HTTPS endpoints with instead of the system store (tests).
  std::optional<std::string> ca_file;
};

// The JSON-RPC request body of the get_notary_keys view call (compact, keys sorted).
std::string get_notary_keys_request_body(const std::string& contract);

// One endpoint's list of keys, in the contract's order, duplicates included.
Result<std::vector<NotaryKey>> call_get_notary_keys(const std::string& url,
                                                    const std::string& contract,
                                                    const RpcClientOptions& options = {});

// The body of an HTTP 200 reply to the get_notary_keys call: the JSON-RPC envelope, the
// result's byte array and the key list inside it (bad entries skipped with a warning).
Result<std::vector<NotaryKey>> read_get_notary_keys_reply(std::string_view body);

// Calls every URL in order; succeeds with the first answering URL's list when every answering
// endpoint returned the same set of (key, epoch, status) entries.
Result<std::vector<NotaryKey>> fetch_notary_keys(const std::vector<std::string>& urls,
                                                 const std::string& contract,
                                                 const RpcClientOptions& options = {});

}  // namespace qv::core
