// Base58 (Bitcoin alphabet) by long multiplication over a little-endian byte buffer.
#include "util/base58.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace qv {
namespace {

// Converts between byte strings and Base58 text, treating the data as one big number held least
// significant part first. The decoder validates the whole text, then folds in one digit at a time
// with multiply-by-58 and carry; the encoder mirrors this with multiply-by-256 over base-58
// digits. A number has no room for leading zeros, so both directions count them separately, one
// '1' per zero byte. The lookup table is built from the alphabet at compile time.
constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<int, 128> make_table() {
  std::array<int, 128> t{};
  // Minus one marks a character outside the alphabet; zero cannot, because it is the digit value
  // of '1'.
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  return t;
}
constexpr auto kDigit = make_table();

// The character quoted the way a debug print shows it, e.g. '0', '\n', '\''.
std::string quoted_char(char c) {
  switch (c) {
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\0':
      return "'\\0'";
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    default:
      break;
  }
  auto u = static_cast<unsigned char>(c);
  if (u < 0x20 || u == 0x7f) return fmt::format("'\\u{{{:x}}}'", u);
  return fmt::format("'{}'", c);
}

}  // namespace

std::expected<void, std::string> base58_check(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // This test must come before the table lookup, since kDigit has only 128 entries.
    if (c > 127)
      return std::unexpected(
          fmt::format("provided string contained non-ascii character starting at byte {}", i));
    if (kDigit[c] < 0)
      return std::unexpected(
          fmt::format("provided string contained invalid character {} at byte {}",
                      quoted_char(static_cast<char>(c)), i));
  }
  return {};
}

std::expected<Bytes, std::string> base58_decode(std::string_view text) {
  if (auto ok = base58_check(text); !ok) return std::unexpected(ok.error());
  Bytes le;  // the value, least significant byte first
  le.reserve(text.size());
  for (char ch : text) {
    // The lookup needs no range test because base58_check has passed every character. The carry
    // stays at 57 or less between bytes: 255 * 58 + 57 = 14847, and 14847 >> 8 = 57. For "21", '2'
    // leaves {1} and '1' turns that into {58}.
    unsigned carry = static_cast<unsigned>(kDigit[static_cast<unsigned char>(ch)]);
    for (auto& b : le) {
      carry += static_cast<unsigned>(b) * 58;
      b = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      le.push_back(static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  // Leading '1's added nothing to the number, so they are appended at the most significant end and
  // the reversal brings them to the front: "12" gives {0, 1}.
  for (char c : text) {
    if (c != '1') break;
    le.push_back(0);
  }
  std::reverse(le.begin(), le.end());
  return le;
}

std::string base58_encode(std::span<const std::uint8_t> data) {
  std::string digits;  // least significant first, as alphabet indices
  for (std::uint8_t byte : data) {
    unsigned carry = byte;
    // Multiplies the number so far by 256 and adds the byte. Input {58} produces the digits {0,
    // 1}, which are read backwards as "21".
    for (auto& d : digits) {
      carry += static_cast<unsigned>(static_cast<unsigned char>(d)) << 8;
      d = static_cast<char>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<char>(carry % 58));
      carry /= 58;
    }
  }
  std::string out;
  for (std::uint8_t byte : data) {
    if (byte != 0) break;
    out.push_back('1');
  }
  for (auto it = digits.rbegin(); it != digits.rend(); ++it)
    out.push_back(kAlphabet[static_cast<unsigned char>(*it)]);
  return out;
}

}  // namespace qv
