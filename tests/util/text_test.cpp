// The shared text helpers: ASCII case folding, the strict UTF-8 decoder with its two lossy
// forms, Unicode white-space trimming, the prefix cut and the escape table. The inputs include
// those the callers' own tests send through them (header names and values of delivered responses,
// option values, log lines in the JSON layout).
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "util/text.hpp"

namespace {

using namespace std::string_view_literals;

const std::string kFffd = "\xef\xbf\xbd";

TEST(TextCase, OnlyAsciiLettersFold) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"Content-Length", "content-length", true},
      {"LOCALHOST", "localhost", true},
      {"TE", "te", true},
      {"transfer-encoding", "Transfer-Encoding", true},
      {"chunked", "CHUNKED", true},
      {"x-v1", "X-V1", true},
      {"a\0B"sv, "A\0b"sv, true},  // other bytes compare as they are
      {"abc", "abd", false},
      {"abc", "ab", false},  // a prefix is not equal
      {"", "a", false},
      {"@", "`", false},                // the bytes just before 'A' and 'a'
      {"[", "{", false},                // the bytes just after 'Z' and 'z'
      {"\xc3\x89", "\xc3\xa9", false},  // É and é: only ASCII folds
      {"\xc9", "\xe9", false},          // Latin-1 É and é
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qv::text::equals_ignore_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(qv::text::equals_ignore_ascii_case(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

// Each input with: whether it is UTF-8, the length of the sequence it starts with (0: none),
// and its two lossy forms (one U+FFFD per maximal invalid subpart, one per invalid byte).
TEST(TextUtf8, StrictDecoderAndBothReplacements) {
  struct Case {
    std::string_view name;
    std::string in;
    bool valid;
    std::size_t first;
    std::string lossy, per_byte;
  };
  const Case cases[] = {
      {"empty", "", true, 0, "", ""},
      {"ASCII and e-acute", "plain \xc3\xa9", true, 1, "plain \xc3\xa9", "plain \xc3\xa9"},
      {"two bytes", "\xc2\xa0\xc3\xa9", true, 2, "\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9"},
      {"three and four bytes", "\xe2\x82\xac \xf0\x9f\x98\x80", true, 3,
       "\xe2\x82\xac \xf0\x9f\x98\x80", "\xe2\x82\xac \xf0\x9f\x98\x80"},
      {"four bytes", "\xf0\x9f\x98\x80", true, 4, "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", true, 4, "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"U+D7FF and U+E000 around the surrogates", "\xed\x9f\xbf\xee\x80\x80", true, 3,
       "\xed\x9f\xbf\xee\x80\x80", "\xed\x9f\xbf\xee\x80\x80"},
      {"C1 controls are characters", "task\u0085id\u009b2J", true, 1, "task\u0085id\u009b2J",
       "task\u0085id\u009b2J"},
      {"lone continuation byte", "\x9bJ", false, 0, kFffd + "J", kFffd + "J"},
      {"never in UTF-8", "\xff\xfe", false, 0, kFffd + kFffd, kFffd + kFffd},
      {"cut-off sequence at the end", "\xc3", false, 0, kFffd, kFffd},
      {"lead byte without its follower", "\xc3(", false, 0, kFffd + "(", kFffd + "("},
      {"Latin-1 file name", "caf\xe9.json", false, 1, "caf" + kFffd + ".json",
       "caf" + kFffd + ".json"},
      {"overlong '/'", "\xc0\xaf", false, 0, kFffd + kFffd, kFffd + kFffd},
      {"overlong three bytes", "\xe0\x80\xaf", false, 0, kFffd + kFffd + kFffd,
       kFffd + kFffd + kFffd},
      {"overlong four bytes", "\xf0\x8f\xbf\xbf", false, 0, kFffd + kFffd + kFffd + kFffd,
       kFffd + kFffd + kFffd + kFffd},
      {"a surrogate", "\xed\xa0\x80", false, 0, kFffd + kFffd + kFffd, kFffd + kFffd + kFffd},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", false, 0, kFffd + kFffd + kFffd + kFffd,
       kFffd + kFffd + kFffd + kFffd},
      {"lead byte above F4", "\xf5\x80\x80\x80", false, 0, kFffd + kFffd + kFffd + kFffd,
       kFffd + kFffd + kFffd + kFffd},
      // A cut sequence is one maximal subpart, but one replacement per byte in the other form.
      {"h2 header value",
       "a\xff"
       "b\xe2\x82",
       false, 1, "a" + kFffd + "b" + kFffd, "a" + kFffd + "b" + kFffd + kFffd},
      {"cut three-byte sequence before ASCII", "\xe2\x82(", false, 0, kFffd + "(",
       kFffd + kFffd + "("},
      {"cut four-byte sequence", "\xf0\x9f\x98", false, 0, kFffd, kFffd + kFffd + kFffd},
      {"JSON log message",
       "a\xff"
       "b\xc3(\xed\xa0\x80z",
       false, 1, "a" + kFffd + "b" + kFffd + "(" + kFffd + kFffd + kFffd + "z",
       "a" + kFffd + "b" + kFffd + "(" + kFffd + kFffd + kFffd + "z"},
      {"JSON log outside value", "2J\xff\xc3(\u20ac", false, 1, "2J" + kFffd + kFffd + "(\u20ac",
       "2J" + kFffd + kFffd + "(\u20ac"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qv::text::is_valid_utf8(c.in), c.valid) << c.name;
    EXPECT_EQ(qv::text::utf8_sequence_length(c.in), c.first) << c.name;
    EXPECT_EQ(qv::text::utf8_lossy(c.in), c.lossy) << c.name;
    EXPECT_EQ(qv::text::utf8_lossy_per_byte(c.in), c.per_byte) << c.name;
    EXPECT_TRUE(qv::text::is_valid_utf8(qv::text::utf8_lossy(c.in))) << c.name;
  }
}

TEST(TextTrim, UnicodeWhiteSpaceOnBothEnds) {
  struct Case {
    std::string_view name;
    std::string_view in, out;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"header name and value", "  v a  \t", "v a"},
      {"option value", "\t key ", "key"},
      {"nothing to trim", "abc", "abc"},
      {"only ASCII white space", "\t\n\v\f\r ", ""},
      {"U+0085 and U+00A0", "\xc2\x85x\xc2\xa0", "x"},
      {"U+1680 and U+2000", "\xe1\x9a\x80x\xe2\x80\x80", "x"},
      {"U+200A, U+2028, U+2029", "\xe2\x80\x8ax\xe2\x80\xa8\xe2\x80\xa9", "x"},
      {"U+202F, U+205F, U+3000", "\xe2\x80\xafx\xe2\x81\x9f\xe3\x80\x80", "x"},
      {"only U+3000", "\xe3\x80\x80", ""},
      {"inner white space stays", "a \xe3\x80\x80 b", "a \xe3\x80\x80 b"},
      {"U+200B is not white space", "\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},
      {"controls that are not white space", "\x1fx\x0e", "\x1fx\x0e"},
      {"U+0084 is not white space", "\xc2\x84x\xc2\x84", "\xc2\x84x\xc2\x84"},
      {"an invalid byte ends the trim", " \xff x \xff ", "\xff x \xff"},
      {"cut lead byte at the end", "x \xc3", "x \xc3"},
      {"lone continuation byte at the end", "x \x80", "x \x80"},
      {"a surrogate is not decoded", "\xed\xa0\x80 ", "\xed\xa0\x80"},
      // Overlong forms of white space are not UTF-8, so they stay (the option trim used to
      // decode them as the characters they spell).
      {"overlong space", "\xc0\xa0x\xc0\xa0", "\xc0\xa0x\xc0\xa0"},
      {"overlong three-byte space", "\xe0\x80\xa0x", "\xe0\x80\xa0x"},
      {"overlong U+00A0", "x\xe0\x82\xa0", "x\xe0\x82\xa0"},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::text::trim_unicode_space(c.in), c.out) << c.name;
}

TEST(TextPrefix, CutKeepsCharactersWhole) {
  struct Case {
    std::string_view in;
    std::size_t limit;
    std::string_view out;
  };
  const Case cases[] = {
      {"", 0, ""},
      {"ab", 0, ""},
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"a\xc3\xa9", 2, "a"},
      {"a\u00e9b", 3, "a\u00e9"},
      {"\xe2\x82\xac\xe2\x82\xac", 5, "\xe2\x82\xac"},
      {"\xe2\x82\xac\xe2\x82\xac", 4, "\xe2\x82\xac"},
      {"\xe2\x82\xac\xe2\x82\xac", 3, "\xe2\x82\xac"},
      {"\xe2\x82\xac\xe2\x82\xac", 2, ""},
      {"\xf0\x9f\x98\x80x", 3, ""},
      {"\xf0\x9f\x98\x80x", 4, "\xf0\x9f\x98\x80"},
      {"\x80\x80\x80", 2, ""},  // nothing but continuation bytes: nothing is whole
  };
  for (const auto& c : cases)
    EXPECT_EQ(qv::text::utf8_prefix(c.in, c.limit), c.out) << c.in << " at " << c.limit;
  // The record reader's cut of a long value: 64 bytes, here in the middle of a two-byte
  // character at offsets 63 and 64.
  const std::string long_text = std::string(63, 'a') + "\xc3\xa9" + std::string(10, 'b');
  EXPECT_EQ(qv::text::utf8_prefix(long_text, 64), std::string(63, 'a'));
  EXPECT_EQ(qv::text::utf8_prefix(long_text, 65), std::string(63, 'a') + "\xc3\xa9");
}

// A table holds the escapes of its rows and nothing for every other byte, NUL and 0xff
// included; a later row for the same byte replaces the earlier one.
TEST(TextEscapeTable, RowsAndNothingElse) {
  static constexpr qv::text::EscapeTable table{
      {'\n', "\\n"}, {'\0', "\\0"}, {'\xff', "<ff>"}, {'"', "first"}, {'"', "\\\""}};
  for (int byte = 0; byte < 256; ++byte) {
    const auto c = static_cast<unsigned char>(byte);
    std::string_view expected;
    if (c == '\n') expected = "\\n";
    if (c == '\0') expected = "\\0";
    if (c == 0xff) expected = "<ff>";
    if (c == '"') expected = "\\\"";
    EXPECT_EQ(table[c], expected) << byte;
  }
}

}  // namespace
