// The libcurl POST to the local handler: replies of any status, the time limit before and after
// the reply head, the body limit and the UTF-8 check.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sidecar/handler_http.hpp"
#include "support/fake_handler.hpp"
#include "support/nginx_fixture.hpp"

namespace qv::sidecar {
namespace {

using namespace std::chrono_literals;
using Stage = PostFailure::Stage;

// Takes the handler's base URL without a trailing slash, since "/handle" is appended as is. The
// default limit of 2000 ms suits handlers that reply at once; the failure cases pass a shorter
// one.
PostRequest request_to(const std::string& url, std::chrono::milliseconds timeout = 2000ms) {
  PostRequest r;
  r.url = url + "/handle";
  r.headers = {{"Content-Type", "application/json"}, {"X-QV-Control-Token", "tok"}};
  r.body = R"({"a":1})";
  r.timeout = timeout;
  return r;
}

// With only a body given, the reply is an immediate 200. Arguments are positional, so a test that
// changes the status must spell out the delay, stall and drop before it.
test::FakeReply reply_with(std::string body, std::chrono::milliseconds head_delay = 0ms,
                           std::optional<std::chrono::milliseconds> stall = std::nullopt,
                           bool drop = false, int status = 200) {
  test::FakeReply r;
  r.status = status;
  r.body = std::move(body);
  r.head_delay = head_delay;
  r.body_stall = stall;
  r.drop = drop;
  return r;
}

TEST(HandlerHttp, SendsHeadersAndBodyAndReturnsAnyStatus) {
  // Declared before the handler, whose callback writes to it by reference, so that it is destroyed
  // after the handler.
  test::FakeRequest seen;
  test::FakeHandler handler([&](const test::FakeRequest& req) {
    seen = req;
    return reply_with("not now", 0ms, std::nullopt, false, 503);
  });
  auto got = http_post(request_to(handler.url()));
  ASSERT_TRUE(got) << got.error().text;
  // An error status still counts as a successful call: the result holds a value, and judging the
  // 503 is left to the caller.
  EXPECT_EQ(got->status, 503);
  EXPECT_EQ(got->body, "not now");
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/handle");
  EXPECT_EQ(seen.body, R"({"a":1})");
  EXPECT_EQ(seen.header("x-qv-control-token"), "tok");
  EXPECT_EQ(seen.header("content-type"), "application/json");
}

// The name becomes the test's suffix, so it must be unique and use only letters, digits and
// underscores.
struct FailureCase {
  const char* name;
  test::FakeReply reply;
  Stage stage;
};

class HandlerHttpFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(HandlerHttpFailure, ReportsTheStage) {
  const FailureCase& c = GetParam();
  test::FakeHandler handler([&](const test::FakeRequest&) { return c.reply; });
  // 500 ms is well below the 1500 ms delays of the two timing cases; the other cases do not depend
  // on it.
  auto got = http_post(request_to(handler.url(), 500ms));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().stage, c.stage) << got.error().text;
  EXPECT_FALSE(got.error().text.empty());
}

// The stage turns on whether the reply head arrived: a late head gives NoReply, a stall after it
// UnreadableBody. The oversized body is 1,048,577 bytes, one past the limit, and the byte 0xff
// never occurs in valid UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandlerHttpFailure,
    ::testing::Values(
        FailureCase{"head_late", reply_with("{}", 1500ms), Stage::NoReply},
        FailureCase{"body_stalls", reply_with("{\"json\":1}", 0ms, 1500ms), Stage::UnreadableBody},
        FailureCase{"too_large", reply_with(std::string((1 << 20) + 1, ' ')),
                    Stage::UnreadableBody},
        FailureCase{"not_utf8", reply_with("{\"json\":\"\xff\"}"), Stage::UnreadableBody},
        FailureCase{"dropped", reply_with("", 0ms, std::nullopt, true), Stage::NoReply}),
    [](const auto& info) { return std::string(info.param.name); });

// The limit is inclusive: 1,048,576 bytes pass, one more fails in the too_large case.
TEST(HandlerHttp, BodyOfExactlyTheLimitIsRead) {
  test::FakeHandler handler(
      [](const test::FakeRequest&) { return reply_with(std::string(1 << 20, ' ')); });
  auto got = http_post(request_to(handler.url()));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->body.size(), 1u << 20);
}

TEST(HandlerHttp, RefusedConnectionIsNoReply) {
  // A port that was just free, below the ephemeral range (no other connection takes it).
  const std::uint16_t port = qv::test::free_loopback_port();
  ASSERT_NE(port, 0);
  auto got = http_post(request_to("http://127.0.0.1:" + std::to_string(port)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().stage, Stage::NoReply);
}

}  // namespace
}  // namespace qv::sidecar
