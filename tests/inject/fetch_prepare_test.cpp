// Header rules, the HTTP/1.1 and HPACK secret blocks, record B and every fetch refusal.
#include <gtest/gtest.h>

#include <string>

#include "h2wire/fetch_prepare.hpp"
#include "h2wire/hpack_request.hpp"
#include "proto/header_rules.hpp"
#include "util/bytes.hpp"

namespace {

using qv::Bytes;
using qv::proto::HeaderList;

std::string hex(const Bytes& b) {
  return qv::hex_encode(b);
}

TEST(Hpack, AcceptEncodesToNeverIndexedLiteral) {
  auto block = qv::h2wire::encode_h2_headers({{"Accept", "*/*"}});
  ASSERT_TRUE(block);
  EXPECT_EQ(hex(*block), "1006616363657074032a2f2a");
}

TEST(Hpack, NamesAreLowerCasedAndValuesKept) {
  auto block = qv::h2wire::encode_h2_headers({{"X-Api-Key", "AbC"}});
  ASSERT_TRUE(block);
  // The literal is split because a hex escape takes in every hex digit that follows, and A, b and
  // C are all hex digits.
  EXPECT_EQ(qv::as_text(*block), std::string("\x10\x09x-api-key\x03"
                                             "AbC"));
  EXPECT_EQ(qv::h2wire::encode_h2_headers({})->size(), 0u);
}

// HPACK lengths start with a 7-bit prefix. Up to 126 fits in one byte; from 127 on, the first byte
// is 7f and the rest follows in groups of 7 bits, lowest first. For 300 the rest is 173, which is
// 45 + 128, giving ad 01. The rows sit on both sides of each change in width: 126 and 127, then
// 16510 and 16511.
TEST(Hpack, LengthPrefixes) {
  struct Case {
    std::size_t length;
    const char* prefix_hex;
  } cases[] = {{0, "00"},       {126, "7e"},       {127, "7f00"},      {128, "7f01"},
               {300, "7fad01"}, {16510, "7fff7f"}, {16511, "7f808001"}};
  for (const auto& c : cases) {
    auto block = qv::h2wire::encode_h2_headers({{"a", std::string(c.length, 'v')}});
    ASSERT_TRUE(block);
    // The length starts at hex digit 6, after the three bytes for the marker, the name length and
    // "a".
    std::string prefix = c.prefix_hex;
    // 10 01 61, then the value length, then the value.
    EXPECT_EQ(hex(*block).substr(6, prefix.size()), prefix) << c.length;
    // For 300 this is 3 + 3 + 300 = 306 bytes, so nothing may follow the value.
    EXPECT_EQ(block->size(), 3 + prefix.size() / 2 + c.length) << c.length;
  }
}

// Forbidden names are reported in lower case, other names as they were given. The last row shows
// that a valid first header does not hide a bad second one.
TEST(Hpack, RefusalsNameTheHeaderNeverTheValue) {
  struct Case {
    HeaderList list;
    const char* display;
  } cases[] = {
      {{{"TE", "trailers"}}, "h2 request: header te is not allowed in HTTP/2 requests"},
      {{{"Proxy-Connection", "x"}},
       "h2 request: header proxy-connection is not allowed in HTTP/2 requests"},
      {{{"Bad Name", "x"}}, "h2 request: header name is not a token: \"Bad Name\""},
      {{{"X-K", "secret "}},
       "h2 request: header value of X-K has a control byte or leading/trailing whitespace"},
      {{{"ok", "1"}, {"", "x"}}, "h2 request: header name is not a token: \"\""},
  };
  for (const auto& c : cases) {
    auto block = qv::h2wire::encode_h2_headers(c.list);
    ASSERT_FALSE(block);
    EXPECT_EQ(block.error().display(), c.display);
  }
}

TEST(Hpack, RecordBFrame) {
  Bytes block(17, 0xab);
  auto record = qv::h2wire::h2_record_b(block);
  ASSERT_TRUE(record);
  // The nine-byte HTTP/2 frame header reads: length 000011, which is 17, type 09 for CONTINUATION,
  // flags 00, and stream 1. With the 17-byte block this makes 26 bytes. As no flag is set, this
  // frame does not end the header block.
  EXPECT_EQ(hex(record->bytes()).substr(0, 18), "000011090000000001");
  EXPECT_EQ(record->size(), 26u);

  // 16384 bytes, hex 004000, is the largest block accepted.
  Bytes big(16384, 1);
  auto framed = qv::h2wire::h2_record_b(big);
  ASSERT_TRUE(framed);
  EXPECT_EQ(hex(framed->bytes()).substr(0, 18), "004000090000000001");

  // These sizes lie one step outside the accepted range at either end.
  for (std::size_t n : {std::size_t{0}, std::size_t{16385}}) {
    auto refused = qv::h2wire::h2_record_b(Bytes(n, 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "h2 request: secret block must be 1..=16384 bytes");
  }
  EXPECT_EQ(qv::h2wire::H2Error::generic("x").display(), "h2: x");
}

TEST(HeaderRules, QuotedNamesEscapeQuotesBackslashesAndControls) {
  EXPECT_EQ(qv::proto::quoted_literal("a b"), "\"a b\"");
  EXPECT_EQ(qv::proto::quoted_literal("q\"\\\t\n\r"), "\"q\\\"\\\\\\t\\n\\r\"");
  EXPECT_EQ(qv::proto::quoted_literal(std::string("\x01\x7f", 2)), "\"\\u{1}\\u{7f}\"");
  // Bytes of a UTF-8 character pass through unescaped.
  EXPECT_EQ(qv::proto::quoted_literal("\xc3\xa9"), "\"\xc3\xa9\"");
}

TEST(HeaderRules, ValuesAboveAsciiAndTabsInsideAreAccepted) {
  // The last name uses every punctuation mark that a header name may contain, along with the ends
  // of the digit and letter ranges. An empty value is valid too, and a tab is refused only at the
  // edges of a value.
  HeaderList ok = {
      {"X-Name", "caf\xc3\xa9"}, {"X-T", "a\tb"}, {"X-Empty", ""}, {"!#$%&'*+-.^_`|~09azAZ", "v"}};
  EXPECT_TRUE(qv::proto::check_header_list(ok));
  auto record = qv::h2wire::prepare_fetch({}, {{"X-Name", "caf\xc3\xa9"}}, {});
  ASSERT_TRUE(record);
  EXPECT_EQ(qv::as_text(record->secret_h1.bytes()), "X-Name: caf\xc3\xa9\r\n");
}

TEST(PrepareFetch, SecretBlocksForTwoHeaders) {
  auto record = qv::h2wire::prepare_fetch({{"Accept", "*/*"}}, {{"X-A", "1"}, {"X-B", "22"}},
                                          {{"User-Agent", "t"}});
  ASSERT_TRUE(record);
  EXPECT_EQ(qv::as_text(record->secret_h1.bytes()), "X-A: 1\r\nX-B: 22\r\n");
  // "X-A: 1" and "X-B: 22" take 8 and 9 bytes with their CRLFs, 17 in all. As HPACK each costs 3
  // bytes plus its name and value, so 7 + 8 = 15.
  EXPECT_EQ(record->secret_h1.size(), 17u);
  EXPECT_EQ(record->secret_h2.size(), 15u);
  EXPECT_EQ(record->headers_before, (HeaderList{{"Accept", "*/*"}}));
  EXPECT_EQ(record->headers_after, (HeaderList{{"User-Agent", "t"}}));

  auto h1 = qv::h2wire::record_b(*record, "h1");
  ASSERT_TRUE(h1);
  // For "h1" record B is the secret block itself, while "h2" puts the nine-byte frame header
  // before it: 9 + 15 = 24.
  EXPECT_EQ(h1->bytes(), record->secret_h1.bytes());
  auto h2 = qv::h2wire::record_b(*record, "h2");
  ASSERT_TRUE(h2);
  EXPECT_EQ(h2->size(), 24u);
  EXPECT_EQ(hex(h2->bytes()), "00000f0900000000011003782d6101311003782d62023232");
}

// Having no secret headers is valid when preparing, and the refusal comes only when an HTTP/2
// record is asked for, since that frame needs at least one byte.
TEST(PrepareFetch, EmptySecretListIsAcceptedButHasNoH2RecordB) {
  auto record = qv::h2wire::prepare_fetch({}, {}, {});
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->secret_h1.empty());
  EXPECT_TRUE(record->secret_h2.empty());
  auto h2 = qv::h2wire::record_b(*record, "h2");
  ASSERT_FALSE(h2);
  EXPECT_EQ(h2.error().display(), "h2 request: secret block must be 1..=16384 bytes");
}

// Visible bytes per pair are name + value + 4; a pair ("X", v) costs 5 + |v|.
HeaderList visible_of(std::size_t total) {
  // `total` must be at least 5, or the unsigned subtraction wraps around. For 2048 the value has
  // 2043 bytes.
  return {{"X", std::string(total - 5, 'v')}};
}

// Secret headers whose HTTP/1.1 block is exactly `total` bytes, with values short enough that
// the HPACK block stays smaller: lines of 105 bytes ("S: " + 100 bytes + CRLF) and one rest.
HeaderList secret_of(std::size_t total) {
  HeaderList list;
  // The loop stops at 210 or less, so the last line is never too short to build. For 2048 it adds
  // 18 lines, 1890 bytes, and leaves 158, which is a value of 153 bytes plus 5.
  for (; total > 2 * 105; total -= 105) list.push_back({"S", std::string(100, 's')});
  list.push_back({"S", std::string(total - 5, 's')});
  return list;
}

TEST(PrepareFetch, LimitsAtTheirEdges) {
  // The visible limit covers both lists together: 2048 + 2048 = 4096 is accepted, and one byte
  // more is refused.
  EXPECT_TRUE(qv::h2wire::prepare_fetch(visible_of(2048), {}, visible_of(2048)));
  auto over = qv::h2wire::prepare_fetch(visible_of(2048), {}, visible_of(2049));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "visible headers exceed 4096 bytes");

  // The secret limit is inclusive as well: 2048 passes and 2049 fails.
  auto exact = qv::h2wire::prepare_fetch({}, secret_of(2048), {});
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->secret_h1.size(), 2048u);
  auto too_big = qv::h2wire::prepare_fetch({}, secret_of(2049), {});
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), "secret block > 2048 bytes");
}

TEST(PrepareFetch, HpackBlockOverLimitWhileHttp1BlockFits) {
  // A value of 255 bytes or more takes a three-byte HPACK length, so each such header costs one
  // byte more as HPACK (n + v + 5) than as an HTTP/1.1 line (n + v + 4).
  auto secret_with_values = [](std::size_t value_len) {
    HeaderList secret;
    for (int i = 0; i < 4; ++i)
      secret.push_back({"S" + std::to_string(i), std::string(value_len, 's')});
    return secret;
  };
  // The names "S0" to "S3" have 2 bytes. With 505-byte values a header costs 511 bytes as a line
  // and 512 as HPACK, so four of them give 2044 and 2048, the latter exactly at the limit.
  auto fits = qv::h2wire::prepare_fetch({}, secret_with_values(505), {});
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->secret_h1.size(), 2044u);
  EXPECT_EQ(fits->secret_h2.size(), 2048u);

  auto refused = qv::h2wire::prepare_fetch({}, secret_with_values(506), {});
  ASSERT_FALSE(refused);  // HTTP/1.1 block: exactly 2048 bytes; HPACK block: 2052 bytes
  EXPECT_EQ(refused.error(), "secret headers exceed 2048 bytes as an HPACK block");
}

TEST(PrepareFetch, RefusalTable) {
  // A recognisable value that the bad headers carry, so the loop below can prove that no error
  // text repeats it.
  const std::string secret_value = "sekrit-value-7";
  // Most rows break one rule. The last three break two, and the expected text fixes the order of
  // the checks: the headers before, those after, the visible size, then the secret headers.
  // Callers therefore get a predictable first error.
  struct Case {
    const char* what;
    HeaderList before, secret, after;
    std::string text;
  } cases[] = {
      {"blank in name", {{"Bad Name", "v"}}, {}, {}, "header name is not a token: \"Bad Name\""},
      {"empty name", {}, {}, {{"", "v"}}, "header name is not a token: \"\""},
      {"trailing blank",
       {},
       {{"X-Key", secret_value + " "}},
       {},
       "header value of X-Key has a control byte or leading/trailing whitespace"},
      {"leading tab",
       {},
       {{"X-Key", "\t" + secret_value}},
       {},
       "header value of X-Key has a control byte or leading/trailing whitespace"},
      {"line feed",
       {},
       {{"X-Key", secret_value + "\nX: y"}},
       {},
       "header value of X-Key has a control byte or leading/trailing whitespace"},
      {"DEL",
       {{"X-Key", secret_value + "\x7f"}},
       {},
       {},
       "header value of X-Key has a control byte or leading/trailing whitespace"},
      {"Host", {{"Host", "h"}}, {}, {}, "denylisted header: Host"},
      {"HOST secret", {}, {{"HOST", "h"}}, {}, "denylisted header: HOST"},
      {"forwarded after", {}, {}, {{"X-Forwarded-For", "1"}}, "denylisted header: X-Forwarded-For"},
      {"te", {}, {{"Te", "trailers"}}, {}, "denylisted header: Te"},
      {"proxy-connection public",
       {{"Proxy-Connection", "keep"}},
       {},
       {},
       "h2 request: header proxy-connection is not allowed in HTTP/2 requests"},
      {"proxy-connection secret",
       {},
       {{"proxy-CONNECTION", "keep"}},
       {},
       "h2 request: header proxy-connection is not allowed in HTTP/2 requests"},
      {"before checked before after",
       {{"A B", "1"}},
       {},
       {{"Host", "x"}},
       "header name is not a token: \"A B\""},
      {"after checked before size",
       visible_of(5000),
       {},
       {{"Host", "x"}},
       "denylisted header: Host"},
      {"size checked before secret",
       visible_of(5000),
       {{"Host", "x"}},
       {},
       "visible headers exceed 4096 bytes"},
  };
  for (const auto& c : cases) {
    auto result = qv::h2wire::prepare_fetch(c.before, c.secret, c.after);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.text) << c.what;
    // The whole message is searched, since a secret must not leak into an error even when its own
    // value is the cause.
    EXPECT_EQ(result.error().find(secret_value), std::string::npos) << c.what;
  }
}

}  // namespace
