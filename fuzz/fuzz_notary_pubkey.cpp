// Notary public key texts as configured or read from the providers contract: "ed25519:" and
// Base58, or 64 hex digits. An accepted key prints back to the text it came from.
#include "fuzz_support.hpp"
#include "provider_core/keys/notary_keys.hpp"
#include "util/base58.hpp"
#include "util/bytes.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return qv::fuzz::quiet_start();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = qv::fuzz::as_text(data, size);
  auto key = qv::core::parse_notary_pubkey(text);
  if (!key) {
    QV_FUZZ_CHECK(!key.error().empty());
    return 0;
  }
  constexpr std::string_view kPrefix = "ed25519:";
  if (text.starts_with(kPrefix)) {
    QV_FUZZ_CHECK(std::string(kPrefix) + qv::base58_encode(*key) == text);
  } else {
    std::string lower(text);
    for (auto& c : lower)
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    QV_FUZZ_CHECK(qv::hex_encode(*key) == lower);
  }
  return 0;
}
