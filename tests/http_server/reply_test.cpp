// Replies: status line and added headers, framing choices, HEAD and no-body statuses, keep-alive
// rules, replies in request order on a pipelined connection, and requests released unanswered.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "http_server/request_core.hpp"
#include "http_server/response_writer.hpp"
#include "test_server.hpp"

namespace qv::test {
namespace {

using namespace qv::http;

// A stream of `total` bytes handed out in small pieces.
BodyStream counting_stream(std::size_t total) {
  // The remaining count sits behind a shared pointer because the lambda's own captures are const;
  // copies of the stream draw on the same count.
  auto left = std::make_shared<std::size_t>(total);
  return [left](std::span<std::uint8_t> buf) -> std::expected<std::size_t, IoError> {
    // A piece is at most the buffer, what is left, or 1000 bytes. With a buffer of 1000 or more, a
    // total of 3000 comes out as three pieces, and further calls return 0.
    std::size_t n = std::min<std::size_t>({buf.size(), *left, 1000});
    std::fill_n(buf.begin(), n, 's');
    *left -= n;
    return n;
  };
}

// "/N" answers N bytes of 'k'; "/stream/N" answers a stream of N bytes; "/204" answers 204.
void sized_handler(Request r) {
  std::string_view target = r.target();
  // Matched before the size case, so "/204" gives the status and not 204 bytes. The body passed
  // along lets a test see that it is not sent.
  if (target == "/204") {
    (void)r.respond(Response{204, {}, std::string("ignored")});
    return;
  }
  // This must come before the plain size case, where stoul would throw on "stream/5000". The
  // prefix is 8 characters long, so substr(8) leaves just the number.
  if (target.starts_with("/stream/")) {
    auto n = std::stoul(std::string(target.substr(8)));
    (void)r.respond(Response{200, {}, counting_stream(n)});
    return;
  }
  // stoul throws when no digits follow the slash, so tests using this handler must ask for numeric
  // targets, never "/".
  auto n = std::stoul(std::string(target.substr(1)));
  (void)r.respond(text_reply(200, std::string(n, 'k')));
}

struct FramingCase {
  const char* name;
  std::string request;
  std::string framing;  // "length", "chunked", "close", "none"
  std::size_t body_size;
};

class Framing : public ::testing::TestWithParam<FramingCase> {};

TEST_P(Framing, FollowsVersionTeAndSize) {
  TestServer server(test_config(), sized_handler);
  auto client = server.client();
  ASSERT_TRUE(client.send(GetParam().request));
  auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  const auto& f = GetParam().framing;
  // Both header checks are equalities, so they also fail on a header that should be absent:
  // "close" and "none" require neither Content-Length nor chunked coding.
  EXPECT_EQ(reply->header("Content-Length").has_value(), f == "length");
  EXPECT_EQ(reply->header("Transfer-Encoding") == "chunked", f == "chunked");
  EXPECT_EQ(reply->body.size(), GetParam().body_size);
  if (f == "close") {
    EXPECT_EQ(reply->header("Connection"), "close");
  }
  if (f == "length" && GetParam().body_size > 0) {
    EXPECT_EQ(*reply->header("Content-Length"), std::to_string(GetParam().body_size));
  }
}

// With no TE header on HTTP/1.1, 32767 bytes still go by length and 40000 are chunked. "TE:
// chunked" brings chunking to a small body. "TE: identity" and HTTP/1.0 rule it out, so a known
// size goes by length, while a stream, whose size is unknown beforehand, can mark its end only by
// closing the connection.
INSTANTIATE_TEST_SUITE_P(
    Replies, Framing,
    ::testing::Values(
        FramingCase{"Small", get_request("/1000"), "length", 1000},
        FramingCase{"JustBelowChunked", get_request("/32767"), "length", 32767},
        FramingCase{"Large", get_request("/40000"), "chunked", 40000},
        FramingCase{"Stream", get_request("/stream/5000"), "chunked", 5000},
        FramingCase{"TeChunkedSmall", get_request("/100", "TE: chunked\r\n"), "chunked", 100},
        FramingCase{"TeIdentityLarge", get_request("/40000", "TE: identity\r\n"), "length", 40000},
        FramingCase{"TeIdentityStream", get_request("/stream/3000", "TE: identity\r\n"), "close",
                    3000},
        FramingCase{"Http10Large", "GET /40000 HTTP/1.0\r\n\r\n", "length", 40000},
        FramingCase{"Http10Stream", "GET /stream/3000 HTTP/1.0\r\n\r\n", "close", 3000},
        FramingCase{"NoContent", get_request("/204"), "none", 0}),
    [](const auto& info) { return info.param.name; });

TEST(Reply, StatusLineAndAddedHeaders) {
  TestServer server(test_config(), [](Request r) {
    if (r.target() == "/own")
      (void)r.respond(Response{404, {{"Date", "mine"}, {"Server", "other"}}, std::string("x")});
    else
      (void)r.respond(Response{201, {}, std::string("x")});
  });
  auto client = server.client();
  ASSERT_TRUE(client.send(get_request("/")));
  // The head is read as raw text, so that the exact status line and header lines can be checked
  // rather than their parsed values.
  auto head = client.read_until("\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_TRUE(head->starts_with("HTTP/1.1 201 Created\r\n")) << *head;
  EXPECT_NE(head->find("\r\nServer: qv-sidecar\r\n"), std::string::npos);
  auto date = head->find("\r\nDate: ");
  ASSERT_NE(date, std::string::npos);
  EXPECT_NE(head->find(" GMT\r\n", date), std::string::npos);
  // Takes the one-byte body off the connection, so that the next reply is parsed from its own
  // status line.
  ASSERT_TRUE(client.read_until("x"));

  ASSERT_TRUE(client.send(get_request("/own")));
  auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 404);
  // Headers set by the handler win over the ones the server would add itself.
  EXPECT_EQ(reply->header("Date"), "mine");
  EXPECT_EQ(reply->header("Server"), "other");
}

TEST(Reply, HttpDateIsImfFixdate) {
  // 784111777 seconds are 9075 whole days, which lead to Sunday 6 November 1994, and 31777
  // seconds, which are 08:49:37. The day 6 also shows the padding to two digits.
  EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(reason_phrase(431), "Request Header Fields Too Large");
}

TEST(Reply, HeadAndNoContentSendNoBodyAndKeepTheConnection) {
  TestServer server(test_config(), sized_handler);
  auto client = server.client();
  ASSERT_TRUE(client.send("HEAD /5 HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The reader has to know this answers a HEAD: Content-Length states 5, the size a GET would get,
  // but no body follows.
  auto reply = client.read_reply(2s, /*head_request=*/true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header("Content-Length"), "5");
  ASSERT_TRUE(client.send(get_request("/204")));
  reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 204);
  EXPECT_FALSE(reply->header("Content-Length"));
  // Had either reply carried body bytes, this reply would not parse as the next one.
  ASSERT_TRUE(client.send(get_request("/3")));
  reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "kkk");
}

TEST(Reply, KeepAliveRules) {
  struct Case {
    const char* request;
    bool closes;
  } cases[] = {
      {"GET /1 HTTP/1.0\r\n\r\n", true},
      {"GET /1 HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", false},
      {"GET /1 HTTP/1.1\r\n\r\n", false},
      {"GET /1 HTTP/1.1\r\nConnection: close\r\n\r\n", true},
      {"GET /1 HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n", true},
  };
  TestServer server(test_config(), sized_handler);
  for (const auto& c : cases) {
    // Each case gets a fresh connection, since several of them end theirs.
    auto client = server.client();
    ASSERT_TRUE(client.send(c.request));
    auto reply = client.read_reply();
    ASSERT_TRUE(reply) << c.request;
    EXPECT_EQ(reply->body, "k");
    // An expected close may take up to 2 s. Staying open can only be shown by waiting, so those
    // cases watch for 100 ms and expect no close.
    EXPECT_EQ(client.closed_within(c.closes ? 2s : 100ms), c.closes) << c.request;
    if (std::string_view(c.request).find("HTTP/1.0") != std::string_view::npos) {
      EXPECT_EQ(reply->version, "HTTP/1.0");
    }
  }
}

TEST(Reply, PipelinedRequestsAreHandedOutOneAtATimeAndAnsweredInOrder) {
  // The handler uses these three by reference, so they are declared before the server and outlive
  // it.
  std::mutex m;
  std::condition_variable cv;
  std::vector<Request> held;
  TestServer server(test_config(), [&](Request r) {
    std::lock_guard lock(m);
    // Moving the request into the list keeps it alive after the handler returns, so the test
    // decides when it is released.
    held.push_back(std::move(r));
    cv.notify_all();
  });
  auto client = server.client();
  ASSERT_TRUE(client.send(get_request("/first") + get_request("/second") + get_request("/third")));
  for (const char* want : {"/first", "/second", "/third"}) {
    std::optional<Request> next;
    {
      std::unique_lock lock(m);
      ASSERT_TRUE(cv.wait_for(lock, 2s, [&] { return held.size() == 1; })) << want;
      // The next one is read only once this one has been answered and released.
      EXPECT_FALSE(cv.wait_for(lock, 100ms, [&] { return held.size() > 1; }))
          << "a second request was handed out while " << want << " was outstanding";
      // The live request moves into `next` and the list is emptied under the same lock, so a size
      // of 1 in the following round can only mean a newly handed out request.
      next.emplace(std::move(held.front()));
      held.clear();
    }
    EXPECT_EQ(next->target(), want);
    ASSERT_TRUE(next->respond(text_reply(200, want)));
    next.reset();
    auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, want);
  }
}

TEST(Reply, ReleasingARequestWithoutReplyClosesItsConnection) {
  TestServer server(test_config(), [](Request r) {
    if (r.target() == "/drop") return;  // released unanswered
    (void)r.respond(text_reply(200, "ok"));
  });
  auto client = server.client();
  // A normal exchange first shows that the connection works and is kept, so the later close comes
  // from the dropped request.
  ASSERT_TRUE(client.send(get_request("/")));
  ASSERT_TRUE(client.read_reply());
  ASSERT_TRUE(client.send(get_request("/drop")));
  std::string seen;
  EXPECT_TRUE(client.closed_within(2s, &seen));
  // The connection ends without a single byte, not with an error reply.
  EXPECT_EQ(seen, "");
  EXPECT_TRUE(server.wait_open(0));
}

TEST(Reply, ReleasingARequestUnansweredEndsTheConnectionBeforeAPipelinedOneIsRead) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Request> held;
  std::atomic<int> handed_out{0};
  TestServer server(test_config(), [&](Request r) {
    std::lock_guard lock(m);
    ++handed_out;
    held.push_back(std::move(r));
    cv.notify_all();
  });
  auto client = server.client();
  ASSERT_TRUE(client.send(get_request("/first") + get_request("/second")));
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 2s, [&] { return held.size() == 1; }));
    // Destroying the request releases it. The handler needs the same lock to store another, so
    // none can slip in between the check and the release.
    held.clear();  // the first goes unanswered
  }
  EXPECT_TRUE(client.closed_within(2s));
  EXPECT_TRUE(server.wait_open(0)) << "the worker is not left waiting";
  // Read after the open count has reached zero, when this connection can hand out nothing more.
  EXPECT_EQ(handed_out.load(), 1) << "the pipelined request was never read";
}

TEST(Reply, RequestWithoutSocketHandleReleasedUnansweredGetsEmpty500) {
  // A socket pair stands in for server and client: one end goes into a hand-built request, the
  // test reads the other.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  RawConnection peer = RawConnection::adopt(net::Fd(pair[1]));
  // Held outside the block below, so the connection outlives the request and the reply can still
  // be read.
  auto conn = std::make_shared<Connection>(std::make_shared<Socket>(net::Fd(pair[0])));
  {
    auto core = std::make_unique<RequestCore>();
    core->head.method = "GET";
    core->head.target = "/";
    core->conn = conn;
    core->body = memory_body({});
    // The request goes out of scope unanswered at the closing brace, and that release is what
    // sends the 500.
    Request request(std::move(core));
  }
  auto reply = peer.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->body, "");
  EXPECT_EQ(reply->header("Content-Length"), "0");
}

TEST(Reply, ApplicationShutdownAfterErrorReplyEndsTheConnection) {
  TestServer server(test_config(), [](Request r) {
    (void)r.respond(
        Response{503, {{"Connection", "close"}, {"Retry-After", "1"}}, std::string("{}")});
    // Called straight after the reply, which must still reach the client in full before the
    // connection ends.
    r.shutdown_connection();
  });
  auto client = server.client();
  // The second request goes out with the first, so the connection has to end even though more
  // input is waiting.
  ASSERT_TRUE(client.send(get_request("/") + get_request("/ignored")));
  auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503);
  EXPECT_TRUE(client.closed_within(2s));
}

TEST(Reply, SecondReplyOnOneRequestIsRefused) {
  std::promise<bool> second_ok;
  TestServer server(test_config(), [&](Request r) {
    (void)r.respond(text_reply(200, "once"));
    // The handler must run just once here, as setting a promise twice throws.
    second_ok.set_value(r.respond(text_reply(200, "twice")).has_value());
  });
  auto client = server.client();
  ASSERT_TRUE(client.send(get_request("/")));
  // Waits until the handler has tried both replies; the one read next must still be the first,
  // unharmed by the refused attempt.
  EXPECT_FALSE(second_ok.get_future().get());
  auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "once");
}

}  // namespace
}  // namespace qv::test
