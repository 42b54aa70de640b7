// Parsing delivered responses (HTTP/1 and the HTTP/2 text form) and decoding their bodies,
// including hostile inputs that must fail with their message within the size limits.
#include <gtest/gtest.h>

#include <string>

#include "compress_util.hpp"
#include "h2wire/h2_response_text.hpp"
#include "provider_core/result/httpresp/response.hpp"

namespace {
using qv::core::parse_delivered_response;
using qv::proto::HeaderList;

// Copies the decoded bytes into a string so that gtest compares by content and prints readable
// text on a mismatch.
std::string body_text(const qv::core::ParsedResponse& r) {
  return std::string(qv::as_text(r.body));
}

// Folds both outcomes into one string: the parser's message on failure, or the literal "ok" on
// success. An input that should have been refused then shows up as "ok" against the expected
// message, and error() is not called on a result that holds a value.
std::string error_of(std::string_view plaintext) {
  auto r = parse_delivered_response(plaintext);
  return r ? "ok" : r.error();
}

// The body is what remains after framing and content decoding. The headers are those of the final
// head only, in wire order, with the sender's letter case and repeated names kept.
struct OkCase {
  const char* name;
  std::string plaintext;
  int status;
  std::string body;
  HeaderList headers;
};

// Each case parses, and the status, body and headers are what the handler receives.
template <std::size_t N>
void expect_accepted(const OkCase (&cases)[N]) {
  // ASSERT_TRUE needs a void function and returns only from this helper. One failed parse
  // therefore skips the later cases of the array, while the calling test carries on after the
  // call.
  for (const auto& c : cases) {
    auto r = parse_delivered_response(c.plaintext);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(body_text(*r), c.body) << c.name;
    EXPECT_EQ(r->headers, c.headers) << c.name;
    // The space after the 2 is part of the prefix. "HTTP/2.0 200 OK" does not match it and is
    // refused as a bad status line in Http1Errors.
    EXPECT_EQ(r->is_http2, c.plaintext.starts_with("HTTP/2 ")) << c.name;
  }
}

TEST(DeliveredResponse, AcceptedForms) {
  // X-Drop is in none of the expected header lists, so a header leaking from an interim head into
  // the final response fails the comparison.
  const std::string interim = "HTTP/1.1 100 Continue\r\nX-Drop: 1\r\n\r\n";
  std::string eight_interim;
  // Eight interim heads are the most that may precede the final one. Http1Errors sends nine and
  // expects a refusal.
  for (int i = 0; i < 8; ++i) eight_interim += interim;
  // Two cases worth tracing. In "chunk extension and trailers", size 1a is hex for 26 and its
  // extension is skipped, +2 adds "ok", and size 0 ends the body. That leaves 28 bytes, with
  // trailers T and U not in the headers and the bytes after the blank line dropped. In
  // "Content-Length cuts", the value is trimmed to +5 and read as 5, so 12345678 becomes 12345.
  const OkCase cases[] = {
      {"interim then final",
       interim + "HTTP/1.1 200 OK\r\nA: b\r\nContent-Length: 2\r\n\r\nhi",
       200,
       "hi",
       {{"A", "b"}, {"Content-Length", "2"}}},
      {"eight interim heads", eight_interim + "HTTP/1.1 201 Created\r\n\r\nx", 201, "x", {}},
      {"no reason phrase", "HTTP/1.1 200\r\n\r\nbody", 200, "body", {}},
      {"HTTP/1.0 plus sign", "HTTP/1.0 +404 Not Found\r\n\r\n", 404, "", {}},
      {"trimmed names and values, empty name, repeats",
       "HTTP/1.1 200 OK\r\n  Name \t:  v a  \r\n: e\r\nName:\r\n\r\n",
       200,
       "",
       {{"Name", "v a"}, {"", "e"}, {"Name", ""}}},
      {"gzip, chunked is chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       200,
       "abc",
       {{"Transfer-Encoding", "gzip, chunked"}}},
      {"chunked, gzip is not chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n3\r\nabc",
       200,
       "3\r\nabc",
       {{"Transfer-Encoding", "chunked, gzip"}}},
      {"chunk extension and trailers",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: CHUNKED\r\n\r\n1a;name=value\r\n" +
           std::string(26, 'z') + "\r\n+2\r\nok\r\n0\r\nT: 1\r\nU: 2\r\n\r\nignored",
       200,
       std::string(26, 'z') + "ok",
       {{"transfer-encoding", "CHUNKED"}}},
      {"chunked wins over Content-Length",
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: "
       "chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       200,
       "ab",
       {{"Content-Length", "1"}, {"Transfer-Encoding", "chunked"}}},
      {"204 ignores Content-Length",
       "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n0123456789",
       204,
       "",
       {{"Content-Length", "10"}}},
      {"304 empty",
       "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\nzz",
       304,
       "",
       {{"Transfer-Encoding", "chunked"}}},
      {"Content-Length cuts",
       "HTTP/1.1 200 OK\r\nContent-Length:  +5 \r\n\r\n12345678",
       200,
       "12345",
       {{"Content-Length", "+5"}}},
      {"only the first Content-Length counts",
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 3\r\n\r\n123",
       200,
       "1",
       {{"Content-Length", "1"}, {"Content-Length", "3"}}},
      {"h2 form",
       "HTTP/2 200\r\ncontent-type: text/plain\r\ncontent-length: 99\r\nx-empty: \r\n\r\nbody",
       200,
       "body",
       {{"content-type", "text/plain"}, {"content-length", "99"}, {"x-empty", ""}}},
      {"h2 bytes not UTF-8 become U+FFFD",
       "HTTP/2 599\r\nx-v: a\xff"
       "b\xe2\x82\r\n\r\n",
       599,
       "",
       {{"x-v",
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD"}}},
  };
  // The framing rules held here are that chunked counts only as the last transfer coding, that it
  // overrides Content-Length, and that without either the body runs to the end of the input. The
  // HTTP/2 form does not frame by content-length: 99 is declared, 4 bytes follow, and the case
  // passes. In its last case the cut-off pair e2 82 becomes a single U+FFFD. That literal is split
  // after \xff because the b would otherwise be read as another hex digit.
  expect_accepted(cases);
}

// A 204 or 304 has no content, so the Content-Encoding it keeps (Apache's mod_brotli does, on
// the 304 of a compressed representation) names nothing to decode.
TEST(DeliveredResponse, NoContentStatusesAreNotDecoded) {
  // The cases with bytes after the head show that these bytes are dropped before any decoder sees
  // them. "not gzip" would otherwise fail with a header check error, and the empty br bodies with
  // an unexpected end of stream. The Content-Encoding header itself still reaches the handler.
  const OkCase cases[] = {
      {"h1 304 br",
       "HTTP/1.1 304 Not Modified\r\nVary: X-Api-Key,Accept-Encoding\r\nContent-Encoding: "
       "br\r\n\r\n",
       304,
       "",
       {{"Vary", "X-Api-Key,Accept-Encoding"}, {"Content-Encoding", "br"}}},
      {"h1 304 gzip with bytes after the head",
       "HTTP/1.1 304 Not Modified\r\nContent-Encoding: gzip\r\n\r\nnot gzip",
       304,
       "",
       {{"Content-Encoding", "gzip"}}},
      {"h1 204 br",
       "HTTP/1.1 204 No Content\r\nContent-Encoding: br\r\n\r\n",
       204,
       "",
       {{"Content-Encoding", "br"}}},
      {"h2 304 br",
       "HTTP/2 304\r\ncontent-encoding: br\r\n\r\n",
       304,
       "",
       {{"content-encoding", "br"}}},
      {"h2 204 gzip",
       "HTTP/2 204\r\ncontent-encoding: gzip\r\n\r\n",
       204,
       "",
       {{"content-encoding", "gzip"}}},
      {"h2 304 with stray data bytes",
       "HTTP/2 304\r\ncontent-encoding: gzip\r\n\r\nxx",
       304,
       "",
       {{"content-encoding", "gzip"}}},
  };
  expect_accepted(cases);
  // A 200 with the same empty body is still decoded, and refused.
  EXPECT_EQ(error_of("HTTP/1.1 200 OK\r\nContent-Encoding: br\r\nContent-Length: 0\r\n\r\n"),
            "br decode failed: unexpected end of stream");
}

// Header values may carry obs-text (a Latin-1 file name from Apache): as in the HTTP/2 form,
// each invalid sequence reaches the handler as U+FFFD; the rest of the head is read as before.
TEST(DeliveredResponse, Http1ValueBytesOutsideUtf8BecomeReplacementCharacters) {
  // The three bytes that encode U+FFFD in UTF-8, so each replaced sequence lengthens or shortens
  // the value accordingly.
  const std::string fffd = "\xEF\xBF\xBD";
  // Replacement goes by invalid sequence. In c3 28 the first byte opens a two-byte sequence that
  // 28 cannot continue, so c3 alone is replaced and 28 stays as "(". In ff fe neither byte can
  // start a sequence, which gives two replacements. The last case shows that a bad value in an
  // interim head does not fail the parse either, even though that head is discarded.
  const OkCase cases[] = {
      {"Latin-1 file name",
       "HTTP/1.1 200 OK\r\nContent-Disposition: inline; filename=\"caf\xe9.json\"\r\n"
       "Content-Length: 2\r\n\r\nhi",
       200,
       "hi",
       {{"Content-Disposition", "inline; filename=\"caf" + fffd + ".json\""},
        {"Content-Length", "2"}}},
      {"truncated sequence, then trimmed",
       "HTTP/1.1 200 OK\r\nA: \xc3\x28 \r\n\r\n",
       200,
       "",
       {{"A", fffd + "("}}},
      {"value of bytes only",
       "HTTP/1.1 200 OK\r\nA:\xff\xfe\r\n\r\n",
       200,
       "",
       {{"A", fffd + fffd}}},
      {"interim head value",
       "HTTP/1.1 103 Early\r\nLink: \xe9\r\n\r\nHTTP/1.1 200 OK\r\n\r\nx",
       200,
       "x",
       {}},
  };
  expect_accepted(cases);
}

// The error is the whole message, compared for equality, so rewording a message in the parser
// breaks the matching case here.
struct ResponseErrorCase {
  const char* name;
  std::string plaintext;
  std::string error;
};

TEST(DeliveredResponse, Http1Errors) {
  std::string nine_interim;
  // One more than the eight that AcceptedForms allows. The ninth is reported as an unexpected 100
  // even though a valid final head follows it.
  for (int i = 0; i < 9; ++i) nine_interim += "HTTP/1.1 100 Continue\r\n\r\n";
  // Several numbers sit just past an edge. 65736 is 65536 + 200, so a status narrowed to 16 bits
  // before the range check would pass as 200. 099 and 600 lie on either side of the accepted
  // range. One plus sign is allowed, as in the accepted +404, but ++200 is not. With two spaces
  // after the version the code field is empty. Invalid UTF-8 is replaced only inside header
  // values; in a status line, a header name or a line without a colon it fails the whole head.
  const ResponseErrorCase cases[] = {
      {"no terminator", "HTTP/1.1 200 OK\r\nA: b\r\n", "response has no header terminator"},
      {"head too large", "HTTP/1.1 200 OK\r\nA: " + std::string(65536, 'a') + "\r\n\r\n",
       "response head too large"},
      {"status line not UTF-8", "HTTP/1.1 200 \xe9t\xe9\r\n\r\n", "response head is not UTF-8"},
      {"header name not UTF-8", "HTTP/1.1 200 OK\r\nX-\xc3\x28: v\r\n\r\n",
       "response head is not UTF-8"},
      {"line without a colon not UTF-8", "HTTP/1.1 200 OK\r\n\xff\xfe\r\n\r\n",
       "response head is not UTF-8"},
      {"interim head name not UTF-8",
       "HTTP/1.1 100 Continue\r\n\xe9: 1\r\n\r\nHTTP/1.1 200 OK\r\n\r\n",
       "response head is not UTF-8"},
      {"nine interim heads", nine_interim + "HTTP/1.1 200 OK\r\n\r\n", "unexpected 100 response"},
      {"101", "HTTP/1.1 101 Switching Protocols\r\n\r\n", "unexpected 101 response"},
      {"two spaces", "HTTP/1.1  200 OK\r\n\r\n", "bad status code in HTTP/1.1  200 OK"},
      {"HTTP/2.0", "HTTP/2.0 200 OK\r\n\r\n", "bad status line: HTTP/2.0 200 OK"},
      {"no version", "\r\n\r\n", "bad status line: "},
      {"099", "HTTP/1.1 099 Low\r\n\r\n", "bad status code in HTTP/1.1 099 Low"},
      {"600", "HTTP/1.1 600 High\r\n\r\n", "bad status code in HTTP/1.1 600 High"},
      {"65736", "HTTP/1.1 65736\r\n\r\n", "bad status code in HTTP/1.1 65736"},
      {"no code", "HTTP/1.1\r\n\r\n", "bad status code in HTTP/1.1"},
      {"signed twice", "HTTP/1.1 ++200\r\n\r\n", "bad status code in HTTP/1.1 ++200"},
      {"bad header line", "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", "bad header line: NoColon"},
      {"bad Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\n12345",
       "bad Content-Length"},
      {"negative Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
       "bad Content-Length"},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n1234",
       "truncated body (shorter than Content-Length)"},
  };
  // EXPECT_EQ lets the loop go on, so one run reports every case that differs.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.plaintext), c.error) << c.name;
}

TEST(DeliveredResponse, ChunkedErrors) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string over_limit = head;
  // Chunk sizes are hex: 100000 is 1,048,576, the same as 1 << 20. Eight such chunks assemble to
  // exactly 8 MiB.
  for (int i = 0; i < 8; ++i) over_limit += "100000\r\n" + std::string(1 << 20, 'a') + "\r\n";
  // This copy has to be taken before the next line appends the extra one-byte chunk, which carries
  // over_limit to 8 MiB + 1.
  std::string at_limit = over_limit + "0\r\n\r\n";
  over_limit += "1\r\nb\r\n0\r\n\r\n";
  // The two large sizes fail for different reasons. 10000000000000000 has 17 hex digits and equals
  // 2^64, so it does not fit in 64 bits and is a bad size. ffffffffffffffff does fit, and must be
  // refused because fewer bytes remain; adding it to an offset would wrap around. Data that stops
  // right at the end of input is a truncated chunk, while other bytes in place of the CRLF get
  // their own message. The zero chunk still needs a closing blank line, with or without trailers.
  const ResponseErrorCase cases[] = {
      {"no size line end", head + "5", "truncated chunked body"},
      {"size line not UTF-8", head + "\xff\r\n", "bad chunk size line"},
      {"not hex", head + "zz\r\n", "bad chunk size"},
      {"empty size", head + "\r\n", "bad chunk size"},
      {"over 64 bits", head + "10000000000000000\r\n", "bad chunk size"},
      {"huge size", head + "ffffffffffffffff\r\nabc\r\n", "truncated chunk"},
      {"data ends at the end", head + "3\r\nabc", "truncated chunk"},
      {"no CRLF after data", head + "3\r\nabcXY0\r\n\r\n", "chunk not followed by CRLF"},
      {"no trailer end", head + "0\r\nT: 1\r\n", "truncated chunked trailer"},
      {"no last CRLF", head + "0\r\n", "truncated chunked trailer"},
      {"over 8 MiB", over_limit, "chunked body too large"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.plaintext), c.error) << c.name;
  // Exactly 8 MiB assembled is allowed by framing; the identity body limit then refuses it.
  EXPECT_EQ(error_of(at_limit), "decoded body exceeds 4 MiB");
}

TEST(DeliveredResponse, Http2FormErrors) {
  // Prefix of the messages for malformed text. The last two cases below go without it: their text
  // is well formed, and the response is refused for its 103 status or its transfer-encoding
  // header.
  const std::string p = "h2: bad canonical h2 response: ";
  // This form is stricter than HTTP/1: a status of exactly three digits with no reason phrase, a
  // nonempty name, and exactly one space after the colon. An empty value is therefore written
  // "x-empty: " with its space, as in AcceptedForms, while "a:" is refused.
  const ResponseErrorCase cases[] = {
      {"unterminated status", "HTTP/2 200", p + "unterminated status line"},
      {"two digits", "HTTP/2 20\r\n\r\n", p + "status is not three digits"},
      {"four digits", "HTTP/2 2000\r\n\r\n", p + "status is not three digits"},
      {"reason phrase", "HTTP/2 200 OK\r\n\r\n", p + "status is not three digits"},
      {"099", "HTTP/2 099\r\n\r\n", p + "status out of range"},
      {"600", "HTTP/2 600\r\n\r\n", p + "status out of range"},
      {"unterminated headers", "HTTP/2 200\r\na: b", p + "unterminated header block"},
      {"no blank line", "HTTP/2 200\r\na: b\r\n", p + "unterminated header block"},
      {"no colon", "HTTP/2 200\r\nab\r\n\r\n", p + "header line without a colon"},
      {"empty name", "HTTP/2 200\r\n: b\r\n\r\n", p + "empty header name"},
      {"no space", "HTTP/2 200\r\na:b\r\n\r\n", p + "header line is not `name: value`"},
      {"two spaces", "HTTP/2 200\r\na:  b\r\n\r\n", p + "header line is not `name: value`"},
      {"colon at end", "HTTP/2 200\r\na:\r\n\r\n", p + "header line is not `name: value`"},
      {"interim", "HTTP/2 103\r\nlink: x\r\n\r\n", "bad status code 103"},
      {"transfer-encoding", "HTTP/2 200\r\nTransfer-Encoding: identity\r\n\r\n",
       "transfer-encoding in an HTTP/2 response"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.plaintext), c.error) << c.name;
  // Calls the text parser directly, because parse_delivered_response reads this input as a valid
  // HTTP/1.1 response and would never return this error.
  EXPECT_EQ(qv::h2wire::parse_h2_text_response("HTTP/1.1 200 OK\r\n\r\n").error(),
            p + "no HTTP/2 status line");
}

// Sends neither Content-Length nor Transfer-Encoding, so the body is everything after the blank
// line and compressed bytes need no length worked out for them.
std::string with_encoding(std::string_view coding, std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Encoding: " + std::string(coding) + "\r\n\r\n" +
         std::string(body);
}

TEST(DecodeBody, CodingsAndTheirErrors) {
  const std::string text = "hello, decoded world";
  // Coding names are trimmed and matched without regard to case, and an empty one means identity.
  // Error messages quote the name in lower case, so "Gzip, br" is reported as "gzip, br"; lists
  // are refused whole. x-gzip reports its failures as gzip. The 15-byte cut cannot be a complete
  // stream, since a gzip header and trailer alone take 10 + 8 bytes.
  struct Case {
    const char* name;
    std::string plaintext;
    std::string result;  // decoded body, or the error
  } cases[] = {
      {"gzip", with_encoding("gzip", qv::test::gzip_bytes(text)), text},
      {"GZIP with space", with_encoding("GZIP ", qv::test::gzip_bytes(text)), text},
      {"x-gzip", with_encoding("x-gzip", qv::test::gzip_bytes(text)), text},
      {"br", with_encoding("br", qv::test::brotli_bytes(text)), text},
      {"identity", with_encoding(" Identity", text), text},
      {"empty coding", with_encoding("", text), text},
      {"h2 gzip", "HTTP/2 200\r\ncontent-encoding: gzip\r\n\r\n" + qv::test::gzip_bytes(text),
       text},
      {"deflate", with_encoding("deflate", text), "unsupported Content-Encoding deflate"},
      {"list", with_encoding("Gzip, br", text), "unsupported Content-Encoding gzip, br"},
      {"gzip garbage", with_encoding("gzip", "not gzip at all"),
       "gzip decode failed: incorrect header check"},
      {"x-gzip truncated", with_encoding("x-gzip", qv::test::gzip_bytes(text).substr(0, 15)),
       "gzip decode failed: unexpected end of stream"},
      {"gzip empty", with_encoding("gzip", ""), "gzip decode failed: unexpected end of stream"},
      {"br truncated", with_encoding("br", qv::test::brotli_bytes(text).substr(0, 5)),
       "br decode failed: unexpected end of stream"},
  };
  for (const auto& c : cases) {
    auto r = parse_delivered_response(c.plaintext);
    EXPECT_EQ(r ? body_text(*r) : r.error(), c.result) << c.name;
  }
  // The bytes after the prefix come from the brotli decoder's own reason, so only the prefix is
  // checked. ASSERT_FALSE comes first because error() may be read only on a failed result.
  auto garbage = parse_delivered_response(with_encoding("br", "\xff\xff\xff\xff garbage"));
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().starts_with("br decode failed: ")) << garbage.error();
}

// A body of exactly kMaxDecodedBody bytes passes and one byte more is refused. Identity is
// included because the limit applies to uncompressed bodies too.
TEST(DecodeBody, OutputLimitIsExact) {
  const std::string limit(qv::core::kMaxDecodedBody, 'q');
  const std::string over = limit + "q";
  for (const char* coding : {"gzip", "br", "identity"}) {
    auto pack = [&](const std::string& s) {
      // The std::string makes this a comparison of contents; two const char pointers would be
      // compared by address. All branches must return the same type for the lambda to compile.
      if (coding == std::string("gzip")) return qv::test::gzip_bytes(s);
      if (coding == std::string("br")) return qv::test::brotli_bytes(s);
      return s;
    };
    auto ok = parse_delivered_response(with_encoding(coding, pack(limit)));
    ASSERT_TRUE(ok) << coding << ": " << ok.error();
    EXPECT_EQ(ok->body.size(), limit.size());
    EXPECT_EQ(error_of(with_encoding(coding, pack(over))), "decoded body exceeds 4 MiB") << coding;
  }
}

TEST(DecodeBody, CompressionBombsStopAtTheLimit) {
  // 32 MiB of zeros packs into about 32 KiB; decoding must stop at 4 MiB + 1.
  const std::string zeros(32u << 20, '\0');
  // The input is 32 MiB, eight times the decoded limit, and it is packed once per coding for use
  // in both response forms.
  const std::string gz = qv::test::gzip_bytes(zeros, Z_BEST_COMPRESSION);
  const std::string br = qv::test::brotli_bytes(zeros);
  // Guards the test itself: the packed inputs stay below 64 KiB, at least 512 times smaller than
  // the data, so a refusal comes from the decoded size and not from the input size.
  EXPECT_LT(gz.size(), 64u << 10);
  EXPECT_LT(br.size(), 64u << 10);
  EXPECT_EQ(error_of(with_encoding("gzip", gz)), "decoded body exceeds 4 MiB");
  EXPECT_EQ(error_of(with_encoding("br", br)), "decoded body exceeds 4 MiB");
  // The same brotli bytes in the HTTP/2 form, to show that the limit holds on that path as well.
  EXPECT_EQ(error_of("HTTP/2 200\r\ncontent-encoding: br\r\n\r\n" + br),
            "decoded body exceeds 4 MiB");
}

TEST(FindHeader, FirstMatchIgnoringAsciiCase) {
  // The first entry wins although the second matches the requested spelling exactly. X is present
  // with an empty value, which must differ from an absent header, and a name that is one letter
  // short must not match.
  HeaderList h{{"content-TYPE", "a"}, {"Content-Type", "b"}, {"X", ""}};
  EXPECT_EQ(qv::core::find_header(h, "Content-Type"), "a");
  EXPECT_EQ(qv::core::find_header(h, "x"), "");
  EXPECT_FALSE(qv::core::find_header(h, "Content-Typ"));
}

}  // namespace
