// A new Ed25519 public key for the key tests (its secret half is dropped): a key nobody else
// holds, so each test's keys are its own.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>

namespace qv::test {

inline std::array<std::uint8_t, 32> fresh_key() {
  std::array<std::uint8_t, 32> pk;
  std::array<std::uint8_t, 64> sk;
  crypto_sign_keypair(pk.data(), sk.data());
  sodium_memzero(sk.data(), sk.size());
  return pk;
}

}  // namespace qv::test
