// Request bodies: the 32 MiB cap, Content-Length and chunked readers, the 100-continue reply on
// the first body read, the deadline reader, and keep-alive after a body.
#include <gtest/gtest.h>

#include <future>

#include "test_server.hpp"

namespace qv::test {
namespace {

using namespace qv::http;

// Echoes the request body, or answers 400 with the read error's text.
void echo_handler(Request r) {
  // The body is read to its end before the reply is sent, which leaves the connection at the start
  // of the next request. The keep-alive checks below depend on that.
  auto body = read_all(r);
  if (!body) {
    (void)r.respond(text_reply(400, body.error().message));
    return;
  }
  (void)r.respond(text_reply(200, *body));
}

TEST(Body, LargestAllowedBodyIsReadWholeAndOneMoreByteIsRefusedUnread) {
  // Atomic because the handler counts outside the test's own thread while the test reads the
  // value.
  std::atomic<int> requests{0};
  TestServer server(test_config(), [&](Request r) {
    ++requests;
    auto body = read_all(r);
    (void)r.respond(text_reply(200, body ? std::to_string(body->size()) : body.error().message));
  });
  // 32 * 1024 * 1024, the same number that is written out in the Content-Length below.
  constexpr std::size_t kMax = 33554432;
  auto client = server.client();
  std::string body(kMax, 'b');
  ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nContent-Length: 33554432\r\n\r\n"));
  ASSERT_TRUE(client.send(body));
  auto reply = client.read_reply(10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, std::to_string(kMax));

  auto over = server.client();
  // No body byte follows this head, so the 413 can come from the declared length alone, which is
  // one byte over the cap.
  ASSERT_TRUE(over.send("POST / HTTP/1.1\r\nContent-Length: 33554433\r\n\r\n"));
  reply = over.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 413);
  EXPECT_TRUE(over.closed_within(2s));
  EXPECT_EQ(requests.load(), 1) << "the refused request never reaches the application";
}

TEST(Body, ContinueIsSentOnlyWhenTheBodyIsFirstRead) {
  // Holds the handler back before its first read, so the test can observe the silence that comes
  // before the interim reply.
  std::promise<void> go_read;
  auto go = go_read.get_future();
  std::atomic<bool> was_pending{false};
  TestServer server(test_config(), [&](Request r) {
    // Recorded before the body is read, because that first read is what sends the interim reply.
    was_pending = r.continue_pending();
    go.wait();
    echo_handler(std::move(r));
  });
  auto client = server.client();
  std::string body(2000, 'c');
  ASSERT_TRUE(
      client.send("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2000\r\n\r\n"));
  // The handler is blocked in go.wait() during these 150 ms, so any byte seen here would have been
  // sent without a read.
  EXPECT_EQ(client.read_some(150ms), "") << "nothing before the body is read";
  go_read.set_value();
  auto interim = client.read_until("\r\n\r\n");
  ASSERT_TRUE(interim);
  EXPECT_EQ(*interim, "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_TRUE(was_pending.load());
  ASSERT_TRUE(client.send(body));
  auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, body);
}

TEST(Body, ContinuePendingRequestAnsweredUnreadGetsNoInterimReplyAndCloses) {
  TestServer server(test_config(),
                    [](Request r) { (void)r.respond(text_reply(413, "too large for me")); });
  auto client = server.client();
  ASSERT_TRUE(
      client.send("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5000\r\n\r\n"));
  auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 413);
  // The client may or may not still send its 5000 bytes, so the server could not tell where a next
  // request begins. Closing is the way to avoid taking body bytes for a request.
  EXPECT_EQ(reply->header("Connection"), "close");
  EXPECT_TRUE(client.closed_within(2s));
}

struct ChunkCase {
  const char* name;
  std::string body;     // as sent after the head
  std::string decoded;  // expected echo; empty with `error`
  const char* error;    // part of the read error text, or nullptr
};

class ChunkedBodies : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(ChunkedBodies, DecodeOrFail) {
  TestServer server(test_config(), echo_handler);
  auto client = server.client();
  ASSERT_TRUE(client.send("POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
  ASSERT_TRUE(client.send(GetParam().body));
  // Without the half-close the server would keep waiting for the rest of the CutShort body. The
  // client can still read the reply, because its receiving side stays open.
  if (GetParam().error) client.shutdown_write();  // a cut-short body ends here
  auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  if (GetParam().error) {
    EXPECT_EQ(reply->status, 400);
    EXPECT_NE(reply->body.find(GetParam().error), std::string::npos) << reply->body;
    EXPECT_TRUE(client.closed_within(2s));
  } else {
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, GetParam().decoded);
    // The body was read to its end: the connection carries another request.
    ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"));
    reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "abc");
  }
}

// Sizes are hexadecimal: 9c40 is 40000, and A is 10, matching the ten digits after it. 2000001 is
// 33554433, one byte over the cap, and it is refused from the size line without any data. The
// SizeOverflow number needs more than 64 bits, so it must be caught while parsing and must not
// wrap round to a small size.
INSTANTIATE_TEST_SUITE_P(
    Rfc9112, ChunkedBodies,
    ::testing::Values(
        ChunkCase{"Simple", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world", nullptr},
        ChunkCase{"ExtensionsAndTrailers",
                  "5;ext=1\r\nhello\r\nA ; x\r\n0123456789\r\n0\r\nTrailer: t\r\n\r\n",
                  "hello0123456789", nullptr},
        ChunkCase{"Empty", "0\r\n\r\n", "", nullptr},
        ChunkCase{"LargeChunk", "9c40\r\n" + std::string(40000, 'z') + "\r\n0\r\n\r\n",
                  std::string(40000, 'z'), nullptr},
        ChunkCase{"BadHex", "zz\r\nhello\r\n0\r\n\r\n", "", "malformed chunked body"},
        ChunkCase{"NoCrlfAfterData", "5\r\nhelloXX\r\n0\r\n\r\n", "", "malformed chunked body"},
        ChunkCase{"SizeOverflow", "100000000000000000\r\n", "", "malformed chunked body"},
        ChunkCase{"OverCap", "2000001\r\n", "", "request body too large"},
        ChunkCase{"CutShort", "5\r\nhel", "", "closed before"}),
    [](const auto& info) { return info.param.name; });

TEST(Body, ContentLengthBodiesAboveTheSmallSizeAreStreamed) {
  TestServer server(test_config(), echo_handler);
  auto client = server.client();
  // The values 1024 and 1025 lie on either side of the small size. The four requests share one
  // connection, so a body read one byte short or long would spoil the request after it.
  for (std::size_t size : {1u, 1024u, 1025u, 100000u}) {
    std::string body(size, 'x');
    ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nContent-Length: " + std::to_string(size) +
                            "\r\n\r\n" + body));
    auto reply = client.read_reply();
    ASSERT_TRUE(reply) << size;
    EXPECT_EQ(reply->body.size(), size);
  }
}

TEST(Body, DeadlineReaderFailsWithTimeoutText) {
  // Carries the read error out of the handler; get() below also waits until the handler has got
  // that far.
  std::promise<IoError> seen;
  TestServer server(test_config(), [&](Request r) {
    // The deadline is a fixed point in time and not a limit per read, so data that trickles in
    // does not extend it.
    r.set_body_deadline(std::chrono::steady_clock::now() + 200ms);
    auto body = read_all(r);
    // A read that succeeds still sets the promise, so the test fails on the text instead of
    // hanging in get().
    seen.set_value(body ? IoError{"no error"} : body.error());
    (void)r.respond(text_reply(400, "slow"));
  });
  auto client = server.client();
  auto start = std::chrono::steady_clock::now();
  // Sends 7 of the 5000 promised bytes and keeps the connection open, so nothing but the deadline
  // can end the read.
  ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nContent-Length: 5000\r\n\r\npartial"));
  auto error = seen.get_future().get();
  EXPECT_EQ(error.message, "request body deadline exceeded");
  EXPECT_TRUE(error.timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(Body, PassedDeadlineFailsAtOnceEvenForAReadBody) {
  std::promise<IoError> seen;
  TestServer server(test_config(), [&](Request r) {
    // Already in the past when the read starts. The three bytes are sent together with the head
    // and may be at hand, so the deadline has to be checked before data is handed out.
    r.set_body_deadline(std::chrono::steady_clock::now() - 1ms);
    auto body = read_all(r);
    seen.set_value(body ? IoError{"no error"} : body.error());
    (void)r.respond(text_reply(400, "late"));
  });
  auto client = server.client();
  ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"));
  EXPECT_EQ(seen.get_future().get().message, "request body deadline exceeded");
}

TEST(Body, HalfClosedClientStillGetsItsReply) {
  TestServer server(test_config(), echo_handler);
  auto client = server.client();
  ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd"));
  // Closes the sending side alone. The server meets the end of the stream after a complete body,
  // so it must still answer, and it closes afterwards because no further request can arrive.
  client.shutdown_write();
  auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "abcd");
  EXPECT_TRUE(client.closed_within(2s));
}

}  // namespace
}  // namespace qv::test
