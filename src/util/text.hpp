// Text helpers every module shares: ASCII case-insensitive comparison, UTF-8 validation and
// its lossy forms, Unicode white-space trimming, a prefix cut that keeps characters whole, and
// the table of short escapes the escapers (JSON text, log text, quoted header names) look up.
// One strict UTF-8 decoder stands under the UTF-8 helpers: overlong forms, surrogates and code
// points above U+10FFFF are not UTF-8.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qv::text {

// True when `a` and `b` are equal once ASCII letters are lower-cased (other bytes compare as
// they are, whatever the locale).
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// Length (1 to 4) of the well-formed UTF-8 sequence at the start of `bytes`, or 0 when none
// starts there (an empty text included).
std::size_t utf8_sequence_length(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// `bytes` with each maximal invalid subsequence replaced by U+FFFD (the Unicode recommended
// practice): "\xe2\x82" (a cut three-byte sequence) becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// `bytes` with each byte that is not part of a well-formed sequence replaced by U+FFFD:
// "\xe2\x82" becomes two.
std::string utf8_lossy_per_byte(std::string_view bytes);

// Trims characters with the Unicode White_Space property from both ends of UTF-8 text: ASCII
// tab..CR and space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000. A byte that does not start a well-formed sequence ends the trim on its side.
std::string_view trim_unicode_space(std::string_view text);

// The longest prefix of at most `limit` bytes that does not split a UTF-8 sequence (the cut
// steps back over continuation bytes to the lead byte).
std::string_view utf8_prefix(std::string_view text, std::size_t limit);

// Short escapes by byte: a table built from rows such as {'\n', "\\n"}; a byte without a row
// has an empty escape, and the escaper writes it its own way (as it is, or in a numeric form).
class EscapeTable {
 public:
  struct Row {
    char byte;
    std::string_view escape;
  };
  constexpr EscapeTable(std::initializer_list<Row> rows) {
    for (const Row& row : rows) escapes_[static_cast<unsigned char>(row.byte)] = row.escape;
  }
  constexpr std::string_view operator[](unsigned char byte) const { return escapes_[byte]; }

 private:
  std::array<std::string_view, 256> escapes_{};
};

}  // namespace qv::text
