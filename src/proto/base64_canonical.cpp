// Table-driven canonical Base64 decoding.
#include "proto/base64_canonical.hpp"

#include <array>
#include <cstdint>

namespace qv::proto {
namespace {

// Decodes in two stages: the quads before the last run through a loop that only gathers invalid
// symbols and checks them once at the end, then the last quad is handled alone because only it may
// hold padding. The table has no entry for '=', so padding anywhere earlier fails as an invalid
// symbol.
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

}  // namespace

std::optional<Bytes> base64_decode_canonical(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return Bytes{};
  std::size_t pad = 0;
  if (text.back() == '=') ++pad;
  if (text[text.size() - 2] == '=') ++pad;
  if (pad == 1 && text[text.size() - 2] == '=') return std::nullopt;  // "x=y" shapes

  Bytes out(text.size() / 4 * 3);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  // Empty text has already returned, so the subtraction cannot wrap.
  const std::size_t full_quads = text.size() / 4 - 1;
  std::uint8_t* o = out.data();
  std::uint32_t bad = 0;
  for (std::size_t q = 0; q < full_quads; ++q, in += 4, o += 3) {
    std::uint32_t a = kTable[in[0]], b = kTable[in[1]], c = kTable[in[2]], d = kTable[in[3]];
    bad |= a | b | c | d;  // any 0xFF sets bit 7, which no valid symbol has
    std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  if (bad & 0x80) return std::nullopt;

  // The last quad carries the padding and the canonical-bits rule.
  std::uint32_t a = kTable[in[0]], b = kTable[in[1]];
  // Padded places count as zero bits; looking up '=' would give kInvalid and refuse valid text.
  std::uint32_t c = pad >= 2 ? 0 : kTable[in[2]];
  std::uint32_t d = pad >= 1 ? 0 : kTable[in[3]];
  if ((a | b | c | d) & 0x80) return std::nullopt;
  // Two symbols carry 12 bits for one byte, so the low 4 must be zero: "QQ==" (16, 16) gives 65,
  // while "QR==" (16, 17) is refused.
  if (pad == 2 && (b & 0x0F) != 0) return std::nullopt;
  if (pad == 1 && (c & 0x03) != 0) return std::nullopt;
  std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
  o[0] = static_cast<std::uint8_t>(v >> 16);
  if (pad < 2) o[1] = static_cast<std::uint8_t>(v >> 8);
  if (pad < 1) o[2] = static_cast<std::uint8_t>(v);
  out.resize(out.size() - pad);
  return out;
}

}  // namespace qv::proto
