// The per-connection request loop.
#include "http_server/connection_worker.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "http_server/response_writer.hpp"
#include "util/bytes.hpp"
#include "util/text.hpp"

namespace qv::http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kVersionText = "This server only supports HTTP versions 1.0 and 1.1";

// A reply the worker writes itself, after which the connection ends.
struct Refusal {
  std::uint16_t status = 0;  // 0: end the connection without a reply
  std::string body;
};

void write_refusal(Connection& conn, std::uint64_t seq, int major, int minor,
                   const Refusal& refusal) {
  if (refusal.status != 0 && conn.wait_turn(seq)) {
    ReplyContext ctx;
    ctx.major = major;
    ctx.minor = minor;
    ctx.keep_alive = false;
    Response response{refusal.status, {}, refusal.body};
    if (!refusal.body.empty())
      response.headers.emplace_back("Content-Type", "text/plain; charset=UTF-8");
    (void)write_response(conn.socket(), ctx, response);
  }
  conn.socket().shutdown_write();
  conn.finish_turn(seq, true);
}

std::uint16_t status_for(HeadFailure kind) {
  switch (kind) {
    case HeadFailure::kMalformed:
      return 400;
    case HeadFailure::kTooLarge:
      return 431;
    case HeadFailure::kTimeout:
      return 408;
    case HeadFailure::kClosed:
      break;
  }
  return 0;
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// Reads a body of at most 1024 bytes with the head deadline.
std::expected<std::string, Refusal> read_small_body(ConnStream& stream, std::size_t length,
                                                    Clock::time_point deadline) {
  std::string body;
  body.resize(length);  // sized once: no reallocation leaves a copy behind
  // On a refusal the bytes read so far are wiped (the body may be secret).
  struct WipeUnlessKept {
    std::string& body;
    bool kept = false;
    ~WipeUnlessKept() {
      if (!kept) wipe(body);
    }
  } guard{body};
  std::size_t got = 0;
  while (got < length) {
    if (!stream.has_buffered()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::unexpected(Refusal{408, {}});
      stream.set_receive_timeout(left);
    }
    auto n = stream.read(
        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(body.data()) + got, length - got));
    if (!n) {
      if (n.error().kind == ReadFailure::kTimeout) return std::unexpected(Refusal{408, {}});
      return std::unexpected(Refusal{});  // closed early: no reply
    }
    got += *n;
    if (Clock::now() > deadline) return std::unexpected(Refusal{408, {}});
  }
  guard.kept = true;
  return body;
}

// Checks the head and sets up the request's body reader. Gives whether the reader reads from the
// socket (the worker waits for the reply before the next head either way).
std::expected<bool, Refusal> prepare_request(const ConnectionContext& ctx, RequestCore& core,
                                             Clock::time_point deadline) {
  const auto& head = core.head;
  if (head.major != 1 || (head.minor != 0 && head.minor != 1))
    return std::unexpected(Refusal{505, std::string(kVersionText)});

  std::optional<std::string_view> content_length, transfer_encoding;
  bool bad_length = false, repeated_te = false;
  for (const auto& [name, value] : head.headers) {
    if (text::equals_ignore_ascii_case(name, "Expect")) {
      if (!text::equals_ignore_ascii_case(value, "100-continue"))
        return std::unexpected(Refusal{417, {}});
      // HTTP/1.0 clients do not know the interim reply (RFC 9110, 10.1.1).
      if (head.minor == 1) core.continue_pending = true;
    } else if (text::equals_ignore_ascii_case(name, "Content-Length")) {
      if (content_length && *content_length != value) bad_length = true;
      content_length = value;
    } else if (text::equals_ignore_ascii_case(name, "Transfer-Encoding")) {
      if (transfer_encoding) repeated_te = true;
      transfer_encoding = value;
    } else if (text::equals_ignore_ascii_case(name, "Connection")) {
      if (token_list_contains(value, "close") || token_list_contains(value, "upgrade"))
        core.keep_alive = false;
    }
  }
  if (head.minor == 0) {
    bool asked = false;
    for (const auto& [name, value] : head.headers)
      if (text::equals_ignore_ascii_case(name, "Connection") &&
          token_list_contains(value, "keep-alive"))
        asked = true;
    if (!asked) core.keep_alive = false;
  }

  // Framing that two parties could read differently is refused (RFC 9112, 6.3): a Content-Length
  // that is not a number or disagrees with itself, both framings at once, or a transfer coding
  // other than chunked.
  if (content_length) {
    auto length = parse_length(*content_length);
    if (!length || bad_length || transfer_encoding) return std::unexpected(Refusal{400, {}});
    core.content_length = *length;
  } else if (transfer_encoding) {
    if (repeated_te || !text::equals_ignore_ascii_case(*transfer_encoding, "chunked"))
      return std::unexpected(Refusal{400, {}});
  }

  auto& conn = ctx.conn;
  if (core.content_length) {
    std::uint64_t length = *core.content_length;
    if (length > kMaxBodyBytes) return std::unexpected(Refusal{413, {}});
    if (length == 0) {
      core.body = memory_body({});
      return false;
    }
    if (length <= kSmallBodyBytes && !core.continue_pending) {
      auto bytes = read_small_body(conn->stream(), static_cast<std::size_t>(length), deadline);
      if (!bytes) return std::unexpected(bytes.error());
      core.body = memory_body(std::move(*bytes));
      return false;
    }
    conn->stream().set_receive_timeout(ctx.config->request_read_deadline);
    core.body = length_body(conn, length);
    return true;
  }
  if (transfer_encoding) {
    conn->stream().set_receive_timeout(ctx.config->request_read_deadline);
    core.body = chunked_body(conn);
    return true;
  }
  core.body = memory_body({});
  return false;
}

// Ends the connection after the last reply: FIN first, then read and drop what the client still
// sends for a moment, so that unread request bytes do not turn the close into a reset that could
// destroy the reply on its way.
void linger_close(Connection& conn) {
  conn.socket().shutdown_write();
  auto& stream = conn.stream();
  stream.set_receive_timeout(std::chrono::milliseconds(250));
  auto until = Clock::now() + std::chrono::seconds(1);
  std::size_t dropped = 0;
  std::array<std::uint8_t, 4096> sink{};
  while (dropped < 262144 && Clock::now() < until) {
    auto n = stream.read(sink);
    if (!n) break;
    dropped += *n;
  }
}

}  // namespace

void serve_connection(const ConnectionContext& ctx) {
  Connection& conn = *ctx.conn;
  ConnStream& stream = conn.stream();
  std::uint64_t seq = 0;
  std::uint64_t pushed = 0;  // requests handed to the application
  for (;;) {
    if (conn.ending()) break;
    // Idle: wait for the first byte of the next request.
    stream.set_receive_timeout(ctx.config->socket_timeout);
    if (!stream.has_buffered() && !stream.fill()) break;
    auto deadline = Clock::now() + ctx.config->request_read_deadline;
    auto head = read_head(stream, deadline);
    if (!head) {
      if (head.error().kind != HeadFailure::kClosed)
        write_refusal(conn, seq++, 1, 1, Refusal{status_for(head.error().kind), {}});
      break;
    }
    if (conn.ending()) break;  // an earlier reply ended the connection

    auto core = std::make_unique<RequestCore>();
    core->head = std::move(*head);
    int major = core->head.major, minor = core->head.minor;
    if (major != 1) major = 1, minor = 1;
    auto streams = prepare_request(ctx, *core, deadline);
    if (!streams) {
      write_refusal(conn, seq++, major, minor, streams.error());
      break;
    }
    core->remote = ctx.remote;
    core->conn = ctx.conn;
    core->seq = seq++;
    core->socket_handle = conn.socket_handle();
    core->record = ctx.record;
    core->receive_timeout_cap = ctx.config->socket_timeout;
    bool keep_alive = core->keep_alive;
    ctx.queue->push(Request(std::move(core)));
    if (!keep_alive) break;
    // One outstanding request per connection: the next head is read only once this request
    // has been answered and released by the application (with the slots it held), so a client
    // that pipelines is served in order and holds one request slot, never more, and unread
    // pipelined bytes stay in the socket, not in memory.
    conn.wait_released(++pushed);
    if (conn.ending()) break;
  }
  conn.wait_all_replied(seq);
  if (!conn.closed()) linger_close(conn);
}

}  // namespace qv::http
