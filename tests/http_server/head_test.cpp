// Request heads: line, count and size limits, malformed heads and their replies, the head
// deadline, and the idle limit of a connection.
#include <gtest/gtest.h>

#include "test_server.hpp"

namespace qv::test {
namespace {

using namespace qv::http;

// Sends raw bytes to a live server and checks the status, text and closing that come back. Small
// builders make heads exactly at or just past a limit, and two tables feed them, with malformed
// heads, to one parameterised test that starts a new server per row. The remaining tests set a
// short deadline or timeout in the configuration and watch the connection from the client side.
// They separate two outcomes: a request begun but not finished in time is answered 408, while a
// connection that sent nothing new, or ended mid-head, is closed silently.
std::string header_line_of_length(std::size_t length, char tag = 'a') {
  // The tag keeps the names of several generated lines apart.
  std::string name = std::string("X-") + tag + ": ";
  // The length leaves out the CR LF: for 8192, the five characters of "X-a: " are followed by 8187
  // 'v'. It must be at least 5, or the unsigned subtraction wraps around.
  return name + std::string(length - name.size(), 'v') + "\r\n";
}

// Each header gets its own number in the name, so the count is reached without repeating a name.
std::string many_headers(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += "X-H" + std::to_string(i) + ": v\r\n";
  return out;
}

// The name becomes the suffix of a test name, so it must be unique within its table and hold only
// letters, digits or underscores.
struct HeadCase {
  const char* name;
  std::string raw;
  int status;  // 200: the request reaches the application
};

class HeadReplies : public ::testing::TestWithParam<HeadCase> {};

TEST_P(HeadReplies, AnswerAsExpected) {
  TestServer server(test_config());
  auto client = server.client();
  ASSERT_TRUE(client.send(GetParam().raw));
  auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, GetParam().status);
  // A 200 leaves the connection usable for another request, so closing is checked for the other
  // statuses alone.
  if (GetParam().status != 200) {
    EXPECT_TRUE(client.closed_within(1s)) << "an error reply ends the connection";
  }
}

// Eight lines of 8192 characters add up to 65536 without their line ends. The extra characters go
// to the last line, which then exceeds 8192 itself; the table passes 0 to stay within the line
// limit.
std::string eight_full_lines(std::size_t extra) {
  std::string out;
  for (int i = 0; i < 8; ++i)
    out += header_line_of_length(8192 + (i == 7 ? extra : 0), static_cast<char>('a' + i));
  return out;
}

// Pairs each largest accepted size with one that is refused. The request line has 5 characters
// before the path filler and 9 after it, hence 8193 - 14. The count and size rows spell out the
// whole head, so no other header enters the sum. In the last row "X: y" adds four characters to
// 65536 while each line stays within its own limit, so the 431 comes from the total.
INSTANTIATE_TEST_SUITE_P(
    Limits, HeadReplies,
    ::testing::Values(
        HeadCase{"Line8192", get_request("/", header_line_of_length(8192)), 200},
        HeadCase{"Line8193", get_request("/", header_line_of_length(8193)), 431},
        HeadCase{"RequestLine8193", "GET /" + std::string(8193 - 14, 'p') + " HTTP/1.1\r\n\r\n",
                 431},
        HeadCase{"Headers100", "GET / HTTP/1.1\r\n" + many_headers(100) + "\r\n", 200},
        HeadCase{"Headers101", "GET / HTTP/1.1\r\n" + many_headers(101) + "\r\n", 431},
        HeadCase{"HeaderBytes65536", "GET / HTTP/1.1\r\n" + eight_full_lines(0) + "\r\n", 200},
        HeadCase{"HeaderBytes65537",
                 "GET / HTTP/1.1\r\n" + eight_full_lines(0) + "X: y\r\n" + "\r\n", 431}),
    [](const auto& info) { return info.param.name; });

// Most rows expect 400; a well-formed but unsupported version gives 505, an unknown expectation
// 417. The 413 row announces 32 MiB plus one byte and sends no body, so the refusal must come from
// the head alone. The last two rows mark what is tolerated: empty lines before the request line,
// and line feeds without CR.
INSTANTIATE_TEST_SUITE_P(
    Malformed, HeadReplies,
    ::testing::Values(
        HeadCase{"Garbage", "\x01\x02garbage\r\n\r\n", 400},
        HeadCase{"NoVersion", "GET /\r\n\r\n", 400},
        HeadCase{"BadVersion", "GET / HTTP/x.y\r\n\r\n", 400},
        HeadCase{"NoColon", "GET / HTTP/1.1\r\nBad Header\r\n\r\n", 400},
        HeadCase{"SpaceBeforeColon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
        HeadCase{"FoldedLine", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", 400},
        HeadCase{"NotAscii", "GET /\xc3\xa9 HTTP/1.1\r\n\r\n", 400},
        HeadCase{"CtlInValue", "GET / HTTP/1.1\r\nA: b\x01\r\n\r\n", 400},
        HeadCase{"BadContentLength", get_request("/", "Content-Length: 12a\r\n"), 400},
        HeadCase{"TwoContentLengths",
                 get_request("/", "Content-Length: 1\r\nContent-Length: 2\r\n"), 400},
        HeadCase{"LengthAndChunked",
                 get_request("/", "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n"), 400},
        HeadCase{"UnknownCoding", get_request("/", "Transfer-Encoding: gzip\r\n"), 400},
        HeadCase{"Version20", "GET / HTTP/2.0\r\n\r\n", 505},
        HeadCase{"Version09", "GET / HTTP/0.9\r\n\r\n", 505},
        HeadCase{"ExpectOther", get_request("/", "Expect: something\r\n"), 417},
        HeadCase{"TooLarge", "POST / HTTP/1.1\r\nContent-Length: 33554433\r\n\r\n", 413},
        HeadCase{"LeadingEmptyLines", "\r\n\r\n" + get_request("/"), 200},
        HeadCase{"BareLineFeeds", "GET / HTTP/1.1\nHost: x\n\n", 200}),
    [](const auto& info) { return info.param.name; });

TEST(Head, VersionReplyCarriesItsTextBody) {
  TestServer server(test_config());
  auto client = server.client();
  ASSERT_TRUE(client.send("GET / HTTP/3.0\r\n\r\n"));
  auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 505);
  EXPECT_EQ(reply->body, "This server only supports HTTP versions 1.0 and 1.1");
  EXPECT_EQ(reply->header("Content-Type"), "text/plain; charset=UTF-8");
}

TEST(Head, SlowHeadIsAnswered408AtTheDeadline) {
  auto config = test_config();
  config.request_read_deadline = 300ms;
  TestServer server(config);
  auto client = server.client();
  auto start = std::chrono::steady_clock::now();
  // One byte every 50 ms: the socket never goes quiet, but the head deadline passes.
  std::string head = get_request("/", "X-Slow: " + std::string(40, 's') + "\r\n");
  std::string seen;
  for (char c : head) {
    // A failed send means the server has already closed its side; the reply may still be waiting
    // to be read.
    if (!client.send(std::string_view(&c, 1))) break;
    // The read is also the 50 ms pause between bytes, and it picks up the reply as soon as it
    // comes.
    seen += client.read_some(50ms);
    if (seen.find("\r\n\r\n") != std::string::npos) break;
  }
  // Reached without a full reply head when a send failed first, or when the reply was still on its
  // way.
  if (seen.find("\r\n\r\n") == std::string::npos) seen += client.read_some(1s);
  EXPECT_EQ(seen.substr(0, 12), "HTTP/1.1 408");
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Ten milliseconds of slack, since the client's clock and the server's deadline do not start at
  // the same instant.
  EXPECT_GE(elapsed, 290ms);
  // The 40 filler bytes alone would take 2 s at this pace, so a reply within 1.5 s shows that
  // arriving bytes do not extend the deadline.
  EXPECT_LT(elapsed, 1500ms);
}

TEST(Head, StalledHeadIsAnswered408) {
  auto config = test_config();
  config.request_read_deadline = 200ms;
  TestServer server(config);
  auto client = server.client();
  // Two complete lines but no empty line: the head has begun and never ends, which is what earns a
  // 408 instead of a silent close.
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n"));
  auto reply = client.read_reply(1s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 408);
  EXPECT_TRUE(client.closed_within(1s));
}

TEST(Head, SmallBodyNotCompleteByTheDeadlineIs408) {
  auto config = test_config();
  config.request_read_deadline = 200ms;
  TestServer server(config);
  auto client = server.client();
  // The head is complete but 5 of the 10 announced body bytes are missing, so the same deadline
  // must also cover the body.
  ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345"));
  auto reply = client.read_reply(1s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 408);
}

TEST(Head, IdleConnectionIsClosedWithoutReply) {
  auto config = test_config();
  config.socket_timeout = 200ms;
  TestServer server(config);
  auto idle = server.client();
  // One connection never sends anything, the other goes idle after a served request; both must
  // meet the idle limit.
  auto after_request = server.client();
  ASSERT_TRUE(after_request.send(get_request("/")));
  // The reply is read in full here, so bytes collected later could only be an unwanted second one.
  ASSERT_TRUE(after_request.read_reply());
  std::string seen;
  EXPECT_TRUE(idle.closed_within(1500ms, &seen));
  EXPECT_EQ(seen, "");
  EXPECT_TRUE(after_request.closed_within(1500ms, &seen));
  EXPECT_EQ(seen, "");
  EXPECT_TRUE(server.wait_open(0));
}

TEST(Head, EndOfStreamMidHeadClosesWithoutReply) {
  TestServer server(test_config());
  auto client = server.client();
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost:"));
  // Closes the sending direction only, so the client could still receive a reply if the server
  // wrote one.
  client.shutdown_write();
  std::string seen;
  EXPECT_TRUE(client.closed_within(1s, &seen));
  EXPECT_EQ(seen, "");
}

}  // namespace
}  // namespace qv::test
