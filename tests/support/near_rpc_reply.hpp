// Test support: a NEAR JSON-RPC view-call reply as a get_notary_keys endpoint sends it, with the
// call's result given as text (the reply carries it as an array of byte values).
#pragma once

#include <string>
#include <string_view>

namespace qv::test {

inline std::string near_rpc_reply_with(std::string_view result_text) {
  std::string bytes;
  for (unsigned char c : result_text) {
    if (!bytes.empty()) bytes += ",";
    bytes += std::to_string(c);
  }
  return R"({"jsonrpc":"2.0","result":{"block_hash":"x","block_height":7,"logs":[],"result":[)" +
         bytes + R"(]},"id":"qv-sidecar"})";
}

}  // namespace qv::test
