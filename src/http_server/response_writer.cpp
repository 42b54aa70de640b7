// Reply serialisation and framing.
#include "http_server/response_writer.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "http_server/head_parser.hpp"
#include "util/text.hpp"

namespace qv::http {
namespace {

// Turns a Response into bytes on a socket. write_response lets choose_framing decide how the end
// of the body is marked, builds the whole head as one string, then sends it alone, together with a
// known body, or through write_stream with the first piece of a streamed one. The boolean result
// tells the caller whether the connection must end. An error can come after part of the reply has
// already been sent.
bool status_has_no_body(std::uint16_t status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// The first match wins when a name is repeated. The pointer refers into `headers`, so it holds
// only while that vector is unchanged.
const std::string* find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (text::equals_ignore_ascii_case(h.first, name)) return &h.second;
  return nullptr;
}

// Pulls up to 16384 bytes at a time until the stream reports 0, which marks its end. The false on
// success carries no close decision; write_response returns its own.
std::expected<bool, IoError> write_stream(Socket& socket, std::string& head, BodyStream& stream,
                                          bool chunked, Socket::Deadline deadline) {
  std::array<std::uint8_t, 16384> buf{};
  bool head_sent = false;
  for (;;) {
    // The stream is asked before the head goes out, so a failure on the first read leaves nothing
    // written.
    auto n = stream(buf);
    if (!n) return std::unexpected(IoError{"response body stream failed: " + n.error().message});
    std::string size_line;
    // A chunk's size line is in hex: 16384 bytes give "4000\r\n". At the end of the stream this
    // piece is the whole terminator, and no data pieces follow it.
    if (chunked) size_line = *n == 0 ? std::string("0\r\n\r\n") : fmt::format("{:x}\r\n", *n);
    std::array<iovec, 4> pieces{};
    std::size_t count = 0;
    if (!head_sent) pieces[count++] = {head.data(), head.size()};
    if (chunked) pieces[count++] = {size_line.data(), size_line.size()};
    if (*n > 0) pieces[count++] = {buf.data(), *n};
    if (chunked && *n > 0) pieces[count++] = {const_cast<char*>("\r\n"), 2};
    auto sent = socket.send_all(std::span<const iovec>(pieces.data(), count), deadline);
    if (!sent) return std::unexpected(sent.error());
    head_sent = true;
    if (*n == 0) return false;
  }
}

}  // namespace

// The order of the tests matters: a status without a body beats everything, and the version is
// tested before TE because HTTP/1.0 has no chunked coding.
Framing choose_framing(const ReplyContext& ctx, std::uint16_t status,
                       std::optional<std::uint64_t> body_length) {
  if (status_has_no_body(status)) return Framing::kNone;
  if (ctx.major == 1 && ctx.minor == 0)
    return body_length ? Framing::kContentLength : Framing::kCloseDelimited;
  if (ctx.te) {
    if (token_list_contains(*ctx.te, "chunked")) return Framing::kChunked;
    if (token_list_contains(*ctx.te, "identity"))
      return body_length ? Framing::kContentLength : Framing::kCloseDelimited;
  }
  // A streamed body has no length and so goes chunked. A known body of 32767 bytes gets
  // Content-Length, one of 32768 is chunked.
  if (!body_length || *body_length >= kChunkedFrom) return Framing::kChunked;
  return Framing::kContentLength;
}

std::expected<bool, IoError> write_response(Socket& socket, const ReplyContext& ctx,
                                            Response& response, Socket::Deadline deadline) {
  const std::string* known = std::get_if<std::string>(&response.body);
  std::optional<std::uint64_t> length;
  // Stays unset for a stream, so choose_framing can pick kContentLength only for a string body;
  // the later `*length` relies on that.
  if (known) length = known->size();
  Framing framing = choose_framing(ctx, response.status, length);

  // Without a length or chunks, the end of the connection is what marks the end of the body.
  bool close = !ctx.keep_alive || framing == Framing::kCloseDelimited;
  const std::string* connection = find_header(response.headers, "Connection");
  if (connection && token_list_contains(*connection, "close")) close = true;
  bool http10 = ctx.major == 1 && ctx.minor == 0;

  std::string head = fmt::format("HTTP/{}.{} {} {}\r\n", ctx.major, ctx.minor, response.status,
                                 reason_phrase(response.status));
  for (const auto& [name, value] : response.headers) {
    // Framing is this writer's business: the application's own framing headers are dropped.
    if (text::equals_ignore_ascii_case(name, "Content-Length") ||
        text::equals_ignore_ascii_case(name, "Transfer-Encoding"))
      continue;
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (!find_header(response.headers, "Date")) {
    auto now = std::chrono::system_clock::now();
    head += "Date: ";
    head +=
        http_date(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
    head += "\r\n";
  }
  if (!find_header(response.headers, "Server")) {
    head += "Server: ";
    head += kServerToken;
    head += "\r\n";
  }
  // HTTP/1.1 connections persist by default, so only closing is announced; HTTP/1.0 needs
  // keep-alive said aloud.
  if (!connection) {
    if (close)
      head += "Connection: close\r\n";
    else if (http10)
      head += "Connection: keep-alive\r\n";
  }
  if (framing == Framing::kContentLength) head += fmt::format("Content-Length: {}\r\n", *length);
  if (framing == Framing::kChunked) head += "Transfer-Encoding: chunked\r\n";
  head += "\r\n";

  // A HEAD reply keeps the framing headers chosen for the body, but no body is sent and a stream
  // is never called.
  bool send_body = framing != Framing::kNone && !ctx.head_method;
  if (!send_body) {
    auto sent = socket.send_all(head, deadline);
    if (!sent) return std::unexpected(sent.error());
    return close;
  }
  if (known) {
    // Declared outside the branch because the iovec only points at its bytes, which must live
    // until send_all returns.
    std::string size_line;
    std::array<iovec, 4> pieces{};
    std::size_t count = 0;
    pieces[count++] = {head.data(), head.size()};
    // An empty body gets no size line: a chunk of size 0 is already the terminator.
    if (framing == Framing::kChunked && !known->empty()) {
      size_line = fmt::format("{:x}\r\n", known->size());
      pieces[count++] = {size_line.data(), size_line.size()};
    }
    pieces[count++] = {const_cast<char*>(known->data()), known->size()};
    // "hello" goes out as "5\r\n", "hello", "\r\n0\r\n\r\n": the last 7 bytes close the chunk and
    // end the body. An empty body needs just the 5-byte terminator.
    if (framing == Framing::kChunked)
      pieces[count++] = {const_cast<char*>(known->empty() ? "0\r\n\r\n" : "\r\n0\r\n\r\n"),
                         known->empty() ? 5u : 7u};
    auto sent = socket.send_all(std::span<const iovec>(pieces.data(), count), deadline);
    if (!sent) return std::unexpected(sent.error());
    return close;
  }
  auto& stream = std::get<BodyStream>(response.body);
  if (!stream) {
    // An empty stream function is an empty body.
    stream = [](std::span<std::uint8_t>) -> std::expected<std::size_t, IoError> { return 0; };
  }
  auto streamed = write_stream(socket, head, stream, framing == Framing::kChunked, deadline);
  if (!streamed) return std::unexpected(streamed.error());
  return close;
}

}  // namespace qv::http
