// The control API's refusals in their fixed order (token first), its body limits, and the cap
// of 128 requests in flight; plus stopping it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/sidecar_harness.hpp"
#include "util/log.hpp"

namespace qv::test {
namespace {

// Runs a control API on a loopback port and talks to it over raw sockets, so that header spelling,
// body framing and missing bodies are under the test's control. request() builds the text,
// exchange() connects, sends it and collects the reply, and the tests compare the status line and
// the JSON at the end. The fixture starts a new server with an empty handler registry for each
// test, so a well-formed request that passes the earlier checks ends at the unknown session reply.
// The in-flight test keeps its connections open while it counts, because closing them gives the
// slots back.
int connect_to(const net::SocketAddress& addr) {
  int fd = ::socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, addr.raw(), addr.raw_len()) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_text(int fd, std::string_view text) {
  // send() may accept only part of the text, so the loop drops what was taken and goes on.
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the test process. The error just stops sending, so a reply sent before the close can
  // still be read.
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything the server sends until it closes the connection (or the time runs out).
std::string read_until_closed(int fd, std::chrono::milliseconds timeout = 5s) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in 50 ms slices lets the loop look at its deadline again when the server stays
    // silent.
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.find("\r\n\r\n") != std::string::npos) {
      // Stop once the whole body announced by Content-Length is in.
      auto cl = out.find("Content-Length: ");
      auto head_end = out.find("\r\n\r\n");
      // The header counts only before the blank line, so the same words inside a body are not
      // taken for a length. The name with its colon and space is 16 characters, so cl + 16 is the
      // first digit. With head_end at 100 and a length of 20, the reply is complete at 124 bytes.
      if (cl != std::string::npos && cl < head_end) {
        std::size_t len = std::stoul(out.substr(cl + 16));
        if (out.size() >= head_end + 4 + len) break;
      }
    }
  }
  return out;
}

struct ControlFixture : ::testing::Test {
  std::shared_ptr<sidecar::HandlerRegistry> registry = std::make_shared<sidecar::HandlerRegistry>();
  std::unique_ptr<sidecar::ControlApi> api;

  void SetUp() override {
    sidecar::ControlApiSettings settings;
    // Port 0 lets the system pick a free port; exchange() learns it from local_address().
    settings.listen = *net::SocketAddress::parse("127.0.0.1:0");
    settings.token = kToken;
    settings.request_read_deadline = 10s;
    settings.socket_timeout = 3s;
    auto bound = sidecar::ControlApi::bind(std::move(settings), registry);
    // A failed assertion leaves SetUp at once and gtest then skips the test body, so api is not
    // used while it is null.
    ASSERT_TRUE(bound) << bound.error().message();
    api = std::move(*bound);
    ASSERT_TRUE(api->start());
  }

  // Sends a raw request and returns the raw reply.
  std::string exchange(const std::string& request) {
    int fd = connect_to(api->local_address());
    send_text(fd, request);
    std::string reply = read_until_closed(fd);
    ::close(fd);
    return reply;
  }
};

// token_header and extra are pasted in as they are, so each must be empty or end with its own
// CRLF. The length is taken from the body; requests that need a false or absent length are written
// out by hand.
std::string request(const std::string& method, const std::string& target,
                    const std::string& token_header, const std::string& body,
                    const std::string& extra = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + token_header + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kGoodToken = std::string("X-QV-Control-Token: ") + kToken + "\r\n";

// The name becomes part of the gtest test name, so it must be unique in the list and made of
// letters, digits and underscores.
struct RefusalCase {
  const char* name;
  std::string raw;
  std::string status_line;
  std::string body;
};

class ControlRefusal : public ControlFixture, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ControlRefusal, Answers) {
  const RefusalCase& c = GetParam();
  std::string reply = exchange(c.raw);
  // rfind from position 0 is a prefix test, which leaves the reason phrase after the status code
  // open.
  EXPECT_EQ(reply.rfind(c.status_line, 0), 0u) << reply;
  EXPECT_NE(reply.find("Content-Type: application/json"), std::string::npos) << reply;
  // Including the blank line in the comparison pins the whole body, not just its last bytes.
  EXPECT_TRUE(reply.ends_with("\r\n\r\n" + c.body)) << reply;
}

const std::string kUnauthorized =
    R"({"error":"missing or wrong control token","kind":"unauthorized"})";
// Must stay above kFetchBody, which is built from it: objects at namespace scope in one source
// file are initialized in the order of their definitions.
const std::string kSession = std::string(32, 'a');
const std::string kFetchBody = R"({"session_id":")" + kSession + R"("})";

// A case may carry later faults as well, to show which check answers first: the wrong token with
// GET on an unknown path still gets 401. The declared length of 262145 is one over the limit and
// no body follows, so the header alone causes the 413. Column 21 in the parse error is the closing
// brace of the 21-character body.
INSTANTIATE_TEST_SUITE_P(
    Order, ControlRefusal,
    ::testing::Values(
        RefusalCase{"missing_token", request("POST", "/local/fetch", "", kFetchBody),
                    "HTTP/1.1 401", kUnauthorized},
        RefusalCase{"last_byte_differs",
                    request("POST", "/local/fetch",
                            "X-QV-Control-Token: control-token-for-testz\r\n", kFetchBody),
                    "HTTP/1.1 401", kUnauthorized},
        RefusalCase{"one_byte_longer",
                    request("POST", "/local/fetch",
                            "X-QV-Control-Token: control-token-for-testss\r\n", kFetchBody),
                    "HTTP/1.1 401", kUnauthorized},
        RefusalCase{"wrong_token_beats_path_and_method",
                    request("GET", "/elsewhere?x=1", "X-QV-Control-Token: nope\r\n", ""),
                    "HTTP/1.1 401", kUnauthorized},
        RefusalCase{"query_is_another_target",
                    request("POST", "/local/fetch?x=1", kGoodToken, kFetchBody), "HTTP/1.1 404",
                    R"({"error":"unknown path","kind":"not_found"})"},
        RefusalCase{"get", request("GET", "/local/fetch", kGoodToken, ""), "HTTP/1.1 405",
                    R"({"error":"POST only","kind":"method"})"},
        RefusalCase{"declared_too_large",
                    "POST /local/fetch HTTP/1.1\r\nHost: x\r\n" + kGoodToken +
                        "Content-Length: 262145\r\n\r\n",
                    "HTTP/1.1 413", R"({"error":"request too large","kind":"too_large"})"},
        RefusalCase{
            "not_a_fetch_request",
            request("POST", "/local/fetch", kGoodToken, R"({"headers_before":[]})"), "HTTP/1.1 400",
            R"({"error":"bad body: missing field `session_id` at line 1 column 21","kind":"bad_request"})"},
        RefusalCase{
            "lower_case_token_header_unknown_session",
            request("POST", "/local/fetch", std::string("x-qv-control-token: ") + kToken + "\r\n",
                    kFetchBody),
            "HTTP/1.1 404",
            R"({"error":"no running handler for this session_id","kind":"unknown_session"})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControlFixture, BodyOfExactlyTheLimitIsReadAndOneMoreIsNot) {
  // A body of 262144 bytes is read and parsed (and refused as JSON); one declared with the
  // exact limit but longer in chunks is refused as too large.
  std::string padded = kFetchBody + std::string(262144 - kFetchBody.size(), ' ');
  std::string reply = exchange(request("POST", "/local/fetch", kGoodToken, padded));
  EXPECT_EQ(reply.rfind("HTTP/1.1 404", 0), 0u) << reply.substr(0, 200);

  std::string chunk(262145, ' ');
  char size_line[32];
  // The chunk size is written in hexadecimal: 262145 becomes 40001. With no Content-Length the
  // excess shows only while reading, hence 400 here and not the 413 of a declared length.
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  std::string chunked = "POST /local/fetch HTTP/1.1\r\nHost: x\r\n" + kGoodToken +
                        "Transfer-Encoding: chunked\r\n\r\n" + size_line + chunk + "\r\n0\r\n\r\n";
  reply = exchange(chunked);
  EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << reply.substr(0, 200);
  EXPECT_TRUE(reply.ends_with(R"({"error":"unreadable or too large body","kind":"bad_request"})"));
}

TEST_F(ControlFixture, The129thRequestInFlightIsClosedWithoutAReply) {
  // 128 requests whose bodies never come keep their threads busy (bodies above 1 KiB are read
  // by the request thread, not before queueing).
  std::vector<int> waiting;
  for (int i = 0; i < 128; ++i) {
    int fd = connect_to(api->local_address());
    ASSERT_GE(fd, 0);
    send_text(fd, "POST /local/fetch HTTP/1.1\r\nHost: x\r\n" + kGoodToken +
                      "Content-Length: 4096\r\n\r\n");
    waiting.push_back(fd);
  }
  // The counter rises on the server's side after the sends return, so poll it, for 10 s at most
  // (2000 times 5 ms).
  for (int i = 0; i < 2000 && api->in_flight() < 128; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(api->in_flight(), 128u);

  log::start_capture();
  std::string dropped = exchange(request("POST", "/local/fetch", kGoodToken, kFetchBody));
  std::string lines = log::captured();
  log::stop_capture();
  // An empty string is also what a silent server would give, so the log line below is needed to
  // show a deliberate close.
  EXPECT_EQ(dropped, "");
  EXPECT_NE(lines.find("control API: too many requests in flight, closing one"), std::string::npos)
      << lines;

  // The waiting ones end when their clients give up: the body read fails and the slot returns.
  for (int fd : waiting) ::close(fd);
  for (int i = 0; i < 2000 && api->in_flight() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(api->in_flight(), 0u);
}

}  // namespace
}  // namespace qv::test
