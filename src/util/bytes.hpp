// Byte buffers and codecs shared by every module: hex, standard Base64, secret wiping.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Lower-case hex.
std::string hex_encode(std::span<const std::uint8_t> data);
// Either case; nullopt on odd length or a non-hex digit.
std::optional<Bytes> hex_decode(std::string_view text);

// Standard Base64 with padding (RFC 4648 section 4).
std::string base64_encode(std::span<const std::uint8_t> data);
// Strict: standard alphabet, padding required, no white space, canonical trailing bits.
std::optional<Bytes> base64_decode(std::string_view text);

// Fills `out` from the OS random source (the process ends if that fails).
void random_fill(std::span<std::uint8_t> out);

// Overwrites memory with zeros in a way the compiler keeps.
inline void wipe(std::span<std::uint8_t> data) {
  sodium_memzero(data.data(), data.size());
}
inline void wipe(std::string& s) {
  sodium_memzero(s.data(), s.size());
  s.clear();
}
inline void wipe(Bytes& b) {
  sodium_memzero(b.data(), b.size());
  b.clear();
}

// Appends to a string that may hold secrets: when the string must grow, the bytes are moved to
// a new block of twice the size and the old block is wiped before it is freed (a plain append
// would leave a copy in freed memory at every reallocation).
void append_wiping(std::string& s, std::string_view more);
// Appends `more`; false, with `s` unchanged, when memory runs out. For callbacks that C code
// calls (libcurl's), through which no exception may unwind.
[[nodiscard]] bool append_or_fail(std::string& s, std::string_view more) noexcept;

// Constant-time equality of two byte strings (length is not secret).
bool equal_ct(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// A byte buffer that wipes itself when destroyed or overwritten.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(Bytes data) : data_(std::move(data)) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& o) noexcept : data_(std::move(o.data_)) { o.data_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      wipe(data_);
      data_ = std::move(o.data_);
      o.data_.clear();
    }
    return *this;
  }
  ~SecretBytes() { wipe(data_); }

  const Bytes& bytes() const { return data_; }
  Bytes& mutable_bytes() { return data_; }
  std::size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  void clear() { wipe(data_); }

 private:
  Bytes data_;
};

}  // namespace qv
