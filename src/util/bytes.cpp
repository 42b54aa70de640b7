// Codec implementations on top of libsodium.
#include "util/bytes.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace qv {
namespace {
// Encodes and decodes hex and Base64, fills buffers with random bytes, and handles strings and
// comparisons that involve secrets. Hex is done by hand, while Base64, wiping, randomness and
// comparison go through libsodium. Decoders report bad input as nullopt and never return a partial
// result. Random filling and Base64 decoding first run a shared one-time library initialisation.
struct SodiumInit {
  SodiumInit() {
    if (sodium_init() < 0) std::abort();  // no usable random source: nothing is safe
  }
};
void ensure_sodium() {
  // A function-local static is constructed once even when several threads arrive together, so
  // sodium_init runs on first use and later calls cost only a check.
  static SodiumInit init;
}
}  // namespace

std::string hex_encode(std::span<const std::uint8_t> data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(data.size() * 2, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 15];
  }
  return out;
}

std::optional<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]);
    int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The high nibble comes first: "4d" gives 4 << 4 | 13 = 0x4d.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> data) {
  if (data.empty()) return {};
  // The reported length includes the terminating NUL that sodium_bin2base64 writes, so the buffer
  // needs that extra byte.
  std::size_t len = sodium_base64_encoded_len(data.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(len, '\0');
  sodium_bin2base64(out.data(), len, data.data(), data.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(len - 1);  // drop the terminating NUL
  return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
  ensure_sodium();
  if (text.empty()) return Bytes{};
  if (text.size() % 4 != 0) return std::nullopt;
  // Three bytes per four characters is the upper bound; padding makes the real length smaller.
  // "TQ==" reserves 3 bytes but sets out_len to 1.
  Bytes out(text.size() / 4 * 3);
  std::size_t out_len = 0;
  const char* end = nullptr;
  // The null ignore list means that no character is skipped, white space included. Because `end`
  // is passed, decoding may stop early and still succeed, hence the position check afterwards.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &out_len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(out_len);
  // libsodium accepts non-zero trailing bits in some builds; re-encoding proves canonical form.
  if (base64_encode(out) != text) return std::nullopt;
  return out;
}

void random_fill(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

void append_wiping(std::string& s, std::string_view more) {
  // Growth is done by hand so that the old block can be zeroed before it is released. With size
  // 20, capacity 30 and 15 more bytes, 35 does not fit and 60 is reserved. `more` must not point
  // into `s`, whose old block is wiped before the append reads `more`.
  if (s.size() + more.size() > s.capacity()) {
    std::string grown;
    grown.reserve(std::max(s.size() + more.size(), 2 * s.capacity()));
    grown.append(s);
    sodium_memzero(s.data(), s.capacity());  // the whole block, past the size too
    s.swap(grown);
    // `grown` now owns the old block, all zeros, and frees it.
  }
  s.append(more);
}

bool append_or_fail(std::string& s, std::string_view more) noexcept {
  try {
    // A failed string append leaves the string as it was, which is what lets the caller keep using
    // `s` after false.
    s.append(more);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool equal_ct(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qv
