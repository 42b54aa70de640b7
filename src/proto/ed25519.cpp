// Ed25519 point decoding written step by step after RFC 8032 section 5.1.3 on OpenSSL big
// numbers (speed does not matter: it runs when a key is parsed), and strict verification on
// libsodium, whose detached verification already applies every extra rule we need.
#include "proto/ed25519.hpp"

#include <openssl/bn.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <memory>

namespace qv::proto {
namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn make_bn() {
  return Bn(BN_new());
}

Bn from_dec(const char* text) {
  BIGNUM* b = nullptr;
  BN_dec2bn(&b, text);
  return Bn(b);
}

// Field constants: p = 2^255 - 19, d = -121665/121666 mod p.
constexpr const char* kP =
    "57896044618658097711785492504343953926634992332820282019728792003956564819949";
constexpr const char* kD =
    "37095705934669439343138083508754565189542113879843219016388785533085940283555";

}  // namespace

bool ed25519_point_decodes(std::span<const std::uint8_t, 32> key) {
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn p = from_dec(kP), d = from_dec(kD);
  Bn y = make_bn(), y2 = make_bn(), u = make_bn(), v = make_bn(), one = make_bn();
  Bn x = make_bn(), t = make_bn(), e = make_bn(), vx2 = make_bn(), neg_u = make_bn();
  if (!ctx || !p || !d || !y || !y2 || !u || !v || !one || !x || !t || !e || !vx2 || !neg_u)
    return false;
  BN_one(one.get());

  // 1. Little-endian integer with bit 255 cleared is y; bit 255 is the sign of x.
  std::array<std::uint8_t, 32> le;
  std::copy(key.begin(), key.end(), le.begin());
  const int x_0 = le[31] >> 7;
  le[31] &= 0x7f;
  if (!BN_lebin2bn(le.data(), 32, y.get())) return false;
  if (BN_cmp(y.get(), p.get()) >= 0) return false;

  // 2. u = y^2 - 1, v = d y^2 + 1.
  if (!BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get())) return false;

  // Candidate root x = u v^3 (u v^7)^((p-5)/8).
  Bn v3 = make_bn(), v7 = make_bn(), uv7 = make_bn();
  if (!v3 || !v7 || !uv7) return false;
  if (!BN_mod_sqr(t.get(), v.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_mul(v3.get(), t.get(), v.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_sqr(t.get(), v3.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_mul(v7.get(), t.get(), v.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_mul(uv7.get(), u.get(), v7.get(), p.get(), ctx.get())) return false;
  if (!BN_copy(e.get(), p.get()) || !BN_sub_word(e.get(), 5) || !BN_rshift(e.get(), e.get(), 3))
    return false;
  if (!BN_mod_exp(t.get(), uv7.get(), e.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_mul(x.get(), u.get(), v3.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_mul(x.get(), x.get(), t.get(), p.get(), ctx.get())) return false;

  // 3. v x^2 = u: x is the root; v x^2 = -u: x times sqrt(-1) = 2^((p-1)/4); else no root.
  if (!BN_mod_sqr(t.get(), x.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_mul(vx2.get(), v.get(), t.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_sub(neg_u.get(), p.get(), u.get(), p.get(), ctx.get())) return false;
  if (BN_cmp(vx2.get(), u.get()) != 0) {
    if (BN_cmp(vx2.get(), neg_u.get()) != 0) return false;
    Bn two = make_bn(), sqrt_m1 = make_bn();
    if (!two || !sqrt_m1 || !BN_set_word(two.get(), 2)) return false;
    if (!BN_copy(e.get(), p.get()) || !BN_sub_word(e.get(), 1) || !BN_rshift(e.get(), e.get(), 2))
      return false;
    if (!BN_mod_exp(sqrt_m1.get(), two.get(), e.get(), p.get(), ctx.get())) return false;
    if (!BN_mod_mul(x.get(), x.get(), sqrt_m1.get(), p.get(), ctx.get())) return false;
  }

  // 4. x = 0 with the sign bit set is refused (the sign of x is then fixed, so no more checks).
  if (BN_is_zero(x.get()) && x_0 == 1) return false;
  return true;
}

bool verify_strict(std::span<const std::uint8_t, 32> pubkey, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t, 64> signature) {
  // libsodium 1.0.18 refuses S >= l, small-order R (by its encoding, canonical or not),
  // non-canonical or small-order public keys, and compares the encoding of R' with R byte
  // for byte, so an R that does not decode can never match. The vector table in the tests
  // pins each of these rules.
  static const int sodium_ready = sodium_init();
  if (sodium_ready < 0) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     pubkey.data()) == 0;
}

}  // namespace qv::proto
