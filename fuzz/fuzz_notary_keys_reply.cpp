// The NEAR JSON-RPC reply to the get_notary_keys view call: the envelope, the result's byte
// array and the key list it encodes. Every key returned must be one parse_notary_pubkey accepts.
#include "fuzz_support.hpp"
#include "provider_core/keys/near_rpc.hpp"
#include "util/bytes.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return qv::fuzz::quiet_start();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto keys = qv::core::read_get_notary_keys_reply(qv::fuzz::as_text(data, size));
  if (!keys) return 0;
  for (const auto& key : *keys) {
    auto again = qv::core::parse_notary_pubkey(qv::hex_encode(key.pubkey));
    QV_FUZZ_CHECK(again && *again == key.pubkey);
    QV_FUZZ_CHECK(key.status <= 3);
  }
  return 0;
}
