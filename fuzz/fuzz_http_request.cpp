// The HTTP/1.1 server's request reading on one connection: heads (request line, header lines,
// limits) and the bodies after them, Content-Length or chunked, pipelined until the input ends.
// The input is written into one end of a socket pair and read from the other, as the server's
// connection worker reads a client.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>

#include "fuzz_support.hpp"
#include "http_server/body_readers.hpp"
#include "http_server/connection.hpp"
#include "http_server/head_parser.hpp"
#include "util/text.hpp"

namespace {

using namespace qv::http;

constexpr std::uint64_t kFuzzBodyLimit = 65536;

std::optional<std::uint64_t> plain_length(std::string_view text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// Reads one body to its end; false when the connection cannot carry another request.
bool drain_body(std::unique_ptr<BodyReader> body, std::uint64_t limit) {
  std::array<std::uint8_t, 1000> buf{};
  std::uint64_t total = 0;
  for (;;) {
    auto n = body->read(buf);
    if (!n) return false;
    QV_FUZZ_CHECK(*n <= buf.size());
    if (*n == 0) break;
    total += *n;
    QV_FUZZ_CHECK(total <= limit);
  }
  return body->complete();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return qv::fuzz::quiet_start();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  qv::net::Fd writer(fds[1]);
  // Whatever does not fit the socket buffer at once is left off (inputs are kept small).
  std::size_t sent = 0;
  while (sent < size) {
    auto n = send(writer.get(), data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  shutdown(writer.get(), SHUT_WR);

  auto conn = std::make_shared<Connection>(std::make_shared<Socket>(qv::net::Fd(fds[0])));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int request = 0; request < 64; ++request) {
    auto head = read_head(conn->stream(), deadline);
    if (!head) {
      QV_FUZZ_CHECK(head.error().kind != HeadFailure::kTimeout);
      break;
    }
    QV_FUZZ_CHECK(!head->method.empty() && !head->target.empty());
    QV_FUZZ_CHECK(head->headers.size() <= kMaxHeaderLines);
    std::optional<std::string_view> length_text;
    bool chunked = false;
    for (const auto& [name, value] : head->headers) {
      QV_FUZZ_CHECK(!name.empty());
      QV_FUZZ_CHECK(value.find_first_of("\r\n") == std::string::npos);
      if (qv::text::equals_ignore_ascii_case(name, "Content-Length")) length_text = value;
      if (qv::text::equals_ignore_ascii_case(name, "Transfer-Encoding") &&
          token_list_contains(value, "chunked"))
        chunked = true;
    }
    bool next = true;
    if (chunked) {
      next = drain_body(chunked_body(conn, kFuzzBodyLimit), kFuzzBodyLimit);
    } else if (length_text) {
      auto length = plain_length(*length_text);
      if (!length || *length > kFuzzBodyLimit) break;
      next = drain_body(length_body(conn, *length), *length);
    }
    if (!next) break;
  }
  return 0;
}
