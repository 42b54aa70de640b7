// Response completeness and the HTTP/2 text form, fed with byte streams as a server sends them.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include "notary/h1_message.hpp"
#include "notary/h2_message.hpp"
#include "provider_core/result/httpresp/response.hpp"

namespace {

using namespace qv::notary;

TEST(H1ResponseReader, KnowsTheEndFromTheFraming) {
  struct Case {
    const char* name;
    std::string bytes;
    bool eof;
    // Each case feeds its bytes in one piece and asks for completeness once, so 0 is a valid
    // answer and not a failure.
    int expect;                // 1 complete, 0 needs more, -1 error
    std::size_t trailing = 0;  // bytes after the response's end
  } cases[] = {
      {"content-length partial", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc", false, 0},
      {"content-length complete, extra ignored",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcXX", false, 1, 2},
      {"content-length cut by eof", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc", true, -1},
      {"chunked open", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", false,
       0},
      {"chunked without the trailer's end",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n", false, 0},
      {"chunked complete",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false, 1, 0},
      {"204 has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", false, 1, 0},
      {"304 has no body", "HTTP/1.1 304 Not Modified\r\n\r\n", false, 1, 0},
      {"no framing waits for the end", "HTTP/1.0 200 OK\r\n\r\nabc", false, 0},
      {"no framing ends with the stream", "HTTP/1.0 200 OK\r\n\r\nabc", true, 1, 0},
      {"interim then final",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, 1, 0},
      {"101 refused", "HTTP/1.1 101 Switching\r\n\r\n", false, -1},
      {"head not finished", "HTTP/1.1 200 OK\r\nContent-Le", false, 0},
      {"bad status line", "HTTP/2.0 200 OK\r\n\r\n", false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H1ResponseReader r;
    r.feed(qv::as_bytes(c.bytes));
    // The end of the stream changes the answer for the same bytes: without framing, "abc" goes
    // from incomplete to complete, while with Content-Length: 5 it goes from incomplete to an
    // error, as two bytes can no longer arrive.
    auto done = r.complete(c.eof);
    if (c.expect < 0) {
      EXPECT_FALSE(done);
      continue;
    }
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(*done, c.expect == 1);
    if (c.expect == 1) {
      // Bytes past the end are dropped: "abcXX" with Content-Length: 3 loses two. The interim case
      // has no trailing count, so the 100 head stays in the delivered bytes ahead of the final
      // response.
      EXPECT_EQ(r.delivered().size(), c.bytes.size() - c.trailing);
    }
  }
}

// HPACK compression is stateful: the deflater's table carries over from block to block. Blocks for
// one reader must therefore come from one deflater and be fed in the order they were made. The nva
// entries point into h without owning it, so h must outlive the deflate call.
qv::Bytes hpack(nghttp2_hd_deflater* d, const std::vector<std::pair<std::string, std::string>>& h) {
  std::vector<nghttp2_nv> nva;
  for (const auto& [n, v] : h) {
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  // The bound is only an upper limit, so the buffer is cut to the length actually written;
  // leftover bytes would be read as more header fields.
  qv::Bytes out(nghttp2_hd_deflate_bound(d, nva.data(), nva.size()));
  auto n = nghttp2_hd_deflate_hd(d, out.data(), out.size(), nva.data(), nva.size());
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TEST(H2ResponseReader, RendersTheTextFormAndHoldsAcksBack) {
  nghttp2_hd_deflater* d = nullptr;
  ASSERT_EQ(nghttp2_hd_deflate_new(&d, 4096), 0);
  H2ResponseReader r;
  // The payload is one six-byte entry: a 16-bit identifier, 3, then a 32-bit value, 100.
  qv::Bytes wire = h2_frame(0x4, 0, 0, qv::Bytes{0, 3, 0, 0, 0, 100});  // SETTINGS
  auto append = [&](const qv::Bytes& f) { wire.insert(wire.end(), f.begin(), f.end()); };
  // A PING acknowledgement must echo these eight bytes, which is why they are not zero.
  append(h2_frame(0x6, 0, 0, qv::Bytes(8, 9)));  // PING
  // An interim response: END_HEADERS is set but END_STREAM is not, and the final head follows on
  // the same stream.
  append(h2_frame(0x1, 0x4, 1, hpack(d, {{":status", "103"}, {"link", "</a>"}})));
  const qv::Bytes block =
      hpack(d, {{":status", "200"}, {"content-type", "application/json"}, {"x-empty", ""}});
  // Final headers split over HEADERS and CONTINUATION.
  append(h2_frame(0x1, 0, 1, qv::Bytes(block.begin(), block.begin() + 3)));
  // Only this frame carries END_HEADERS. The cut after three bytes need not fall between two
  // header fields, so the reader has to carry the block across frames.
  append(h2_frame(0x9, 0x4, 1, qv::Bytes(block.begin() + 3, block.end())));
  // The first byte is the pad length, 2, and the last two bytes are the padding. Of the five
  // payload bytes only "{}" belongs to the body.
  qv::Bytes padded{2, '{', '}', 0, 0};
  append(h2_frame(0x0, 0x8, 1, padded));  // padded DATA
  append(h2_frame(0x0, 0, 1, qv::as_bytes(std::string_view("\n"))));
  append(h2_frame(0x1, 0x5, 1, hpack(d, {{"x-trailer", "t"}})));  // trailers end the stream
  nghttp2_hd_deflate_del(d);

  // Byte by byte: framing must not depend on how records split the stream.
  for (std::size_t i = 0; i < wire.size(); ++i) {
    ASSERT_TRUE(r.feed(std::span(wire).subspan(i, 1)));
    // SETTINGS and PING are complete early in the loop, yet no acknowledgement may appear until
    // release_control_replies is called.
    EXPECT_TRUE(r.take_replies().empty());
  }
  ASSERT_TRUE(r.complete());
  EXPECT_EQ(r.status(), 200);
  // The 103 head and the trailer leave no trace in the text. The body joins both DATA frames, and
  // an empty value still keeps the space after its colon.
  EXPECT_EQ(std::string(qv::as_text(r.text_form())),
            "HTTP/2 200\r\ncontent-type: application/json\r\nx-empty: \r\n\r\n{}\n");
  r.release_control_replies();
  // Replies come out in the order the frames arrived: an empty SETTINGS ack, then the PING ack.
  const qv::Bytes acks = r.take_replies();
  qv::Bytes expected = h2_frame(0x4, 0x1, 0, {});
  const qv::Bytes ping_ack = h2_frame(0x6, 0x1, 0, qv::Bytes(8, 9));
  expected.insert(expected.end(), ping_ack.begin(), ping_ack.end());
  EXPECT_EQ(acks, expected);

  auto parsed = qv::core::parse_delivered_response(qv::as_text(r.text_form()));
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->is_http2);
  EXPECT_EQ(std::string(qv::as_text(parsed->body)), "{}\n");
}

// The notary checks the response it delivers with the provider's parser: a 304 that keeps the
// Content-Encoding of the representation (Apache's mod_brotli does) has nothing to decode,
// whether it came over HTTP/1.1 or h2.
TEST(NotaryResponseCheck, NotModifiedWithAContentEncodingIsAccepted) {
  H1ResponseReader h1;
  h1.feed(qv::as_bytes(std::string_view(
      "HTTP/1.1 304 Not Modified\r\nVary: X-Api-Key,Accept-Encoding\r\nContent-Encoding: "
      "br\r\n\r\n")));
  auto h1_done = h1.complete(false);
  // Two checks: the reader reported no error, and it holds the response complete although the
  // stream has not ended.
  ASSERT_TRUE(h1_done && *h1_done);

  // A fresh deflater, because the new reader starts with an empty HPACK table as well.
  nghttp2_hd_deflater* d = nullptr;
  ASSERT_EQ(nghttp2_hd_deflate_new(&d, 4096), 0);
  H2ResponseReader h2;
  ASSERT_TRUE(h2.feed(
      h2_frame(0x1, 0x5, 1, hpack(d, {{":status", "304"}, {"content-encoding", "gzip"}}))));
  nghttp2_hd_deflate_del(d);
  ASSERT_TRUE(h2.complete());

  for (const qv::Bytes& delivered : {h1.delivered(), h2.text_form()}) {
    auto parsed = qv::core::parse_delivered_response(qv::as_text(delivered));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->status, 304);
    EXPECT_TRUE(parsed->body.empty());
  }
}

// RST_STREAM on stream 1 and GOAWAY with last stream 0 both mean that no response will come. feed
// itself reports this, and each case needs its own reader because the first has already failed.
TEST(H2ResponseReader, ResetOrGoawayBeforeTheEndIsAnError) {
  H2ResponseReader a;
  EXPECT_FALSE(a.feed(h2_frame(0x3, 0, 1, qv::Bytes{0, 0, 0, 1})));
  H2ResponseReader b;
  EXPECT_FALSE(b.feed(h2_frame(0x7, 0, 0, qv::Bytes{0, 0, 0, 0, 0, 0, 0, 1})));
}

TEST(H2Request, HeadersFrameLeavesTheBlockOpenForRecordB) {
  const qv::Bytes before = h2_request_before("h.test", "/p?q", {{"Accept", "*/*"}});
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  ASSERT_TRUE(std::equal(preface.begin(), preface.end(), before.begin()));
  // SETTINGS (12 bytes of payload) and WINDOW_UPDATE come before HEADERS; HEADERS is last.
  std::size_t pos = preface.size();
  std::vector<std::pair<int, int>> frames;  // type, flags
  while (pos < before.size()) {
    // The length is 24 bits, big-endian, and excludes the 9-byte frame header. The 12-byte
    // SETTINGS payload thus moves pos by 21.
    const std::size_t len =
        (std::size_t{before[pos]} << 16) | (before[pos + 1] << 8) | before[pos + 2];
    frames.emplace_back(before[pos + 3], before[pos + 4]);
    pos += 9 + len;
  }
  // Landing exactly on the end shows that each length field matched its payload; a wrong one would
  // overshoot or misread the next header.
  ASSERT_EQ(pos, before.size());
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], std::make_pair(0x4, 0));
  EXPECT_EQ(frames[1], std::make_pair(0x8, 0));
  EXPECT_EQ(frames[2], std::make_pair(0x1, 0x1));  // END_STREAM, no END_HEADERS
  const qv::Bytes after = h2_request_after({});
  // Even with no headers left to send, an empty CONTINUATION is needed: its END_HEADERS flag
  // closes the block that HEADERS left open.
  EXPECT_EQ(after, (qv::Bytes{0, 0, 0, 0x9, 0x4, 0, 0, 0, 1}));
  // The secret-style literal for (Accept, */*) as the provider encodes it.
  EXPECT_EQ(qv::hex_encode(hpack_literal_block({{"Accept", "*/*"}})),
            "100661636365707403"
            "2a2f2a");
}

}  // namespace
