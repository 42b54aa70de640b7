// Request head reading: lines through the connection's buffer, then request line and header
// parsing by RFC 9112's grammar.
#include "http_server/head_parser.hpp"
#include "util/http_token.hpp"
#include "util/text.hpp"

#include <algorithm>

namespace qv::http {
namespace {

using Clock = std::chrono::steady_clock;

// The message stays internal: the worker maps only the kind to a status, here 400, and sends an
// empty body.
HeadError malformed(std::string message) {
  return HeadError{HeadFailure::kMalformed, std::move(message)};
}

bool is_tchar(char c) {
  return is_http_token_char(static_cast<unsigned char>(c));
}

// The empty check matters because all_of is true for an empty range, so an empty method or header
// name would otherwise pass.
bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar);
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Three digits at most keep the value at 999 or below, so the int cannot overflow. Leading zeros
// are accepted: "01" gives 1.
std::optional<int> parse_version_number(std::string_view digits) {
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  int v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Reads one line ending at LF (a CR right before it is dropped) into `line`.
std::expected<void, HeadError> read_line(ConnStream& stream, Clock::time_point deadline,
                                         std::string& line) {
  line.clear();
  for (;;) {
    // The clock and the socket timeout matter only when the buffer is empty; bytes already
    // buffered are scanned without waiting.
    if (!stream.has_buffered()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // The cast truncates, so less than one full millisecond left counts as expired and a zero
      // timeout is never set.
      if (left.count() <= 0)
        return std::unexpected(HeadError{HeadFailure::kTimeout, "request head deadline exceeded"});
      stream.set_receive_timeout(left);
      auto filled = stream.fill();
      if (!filled) {
        switch (filled.error().kind) {
          case ReadFailure::kTimeout:
            return std::unexpected(
                HeadError{HeadFailure::kTimeout, "request head deadline exceeded"});
          case ReadFailure::kEof:
            return std::unexpected(HeadError{HeadFailure::kClosed, "Unexpected EOF"});
          case ReadFailure::kError:
            return std::unexpected(HeadError{HeadFailure::kClosed, "read error"});
        }
      }
      // A fill can succeed just after the deadline passes; bytes that came that late are not
      // parsed.
      if (Clock::now() > deadline)
        return std::unexpected(HeadError{HeadFailure::kTimeout, "request head deadline exceeded"});
    }
    auto bytes = stream.buffered();
    std::size_t i = 0;
    for (; i < bytes.size(); ++i) {
      auto b = bytes[i];
      if (b == '\n') {
        // Consumes through the LF only, so later header lines, the body or a pipelined request
        // stay buffered for the next read.
        stream.consume(i + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Catches a line of 8193 bytes that ended in a bare LF: the loop below lets it through
        // because the last byte could have been a CR.
        if (line.size() > kMaxHeadLine)
          return std::unexpected(HeadError{HeadFailure::kTooLarge, "header line too long"});
        return {};
      }
      if (b >= 0x80) {
        stream.consume(i + 1);
        return std::unexpected(malformed("Header is not in ASCII"));
      }
      line.push_back(static_cast<char>(b));
      // One more byte than the limit is allowed for a CR that may precede the LF.
      if (line.size() > kMaxHeadLine + 1) {
        stream.consume(i + 1);
        return std::unexpected(HeadError{HeadFailure::kTooLarge, "header line too long"});
      }
    }
    // No LF yet: the whole buffer is used up, `line` keeps the partial text, and the next pass
    // fills the buffer again.
    stream.consume(i);
  }
}

}  // namespace

// Compares whole items without their parameters: "close;x=1, foo" contains "close", but "closed"
// does not.
bool token_list_contains(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    auto item = trim_ows(list.substr(0, comma));
    if (auto semi = item.find(';'); semi != std::string_view::npos)
      item = trim_ows(item.substr(0, semi));
    if (text::equals_ignore_ascii_case(item, token)) return true;
    // Must stop at the last item: npos + 1 wraps to 0, so remove_prefix would remove nothing and
    // the loop would never end.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::expected<RequestHead, HeadError> parse_request_line(std::string_view line) {
  auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return std::unexpected(malformed("malformed request line"));
  auto sp2 = line.find(' ', sp1 + 1);
  // Exactly two spaces are allowed. "GET  / HTTP/1.1" fails as well, since its doubled space makes
  // three.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return std::unexpected(malformed("malformed request line"));
  RequestHead head;
  auto method = line.substr(0, sp1);
  auto target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  auto version = line.substr(sp2 + 1);
  if (!is_token(method)) return std::unexpected(malformed("malformed request method"));
  if (target.empty() ||
      !std::all_of(target.begin(), target.end(), [](char c) { return c > 0x20 && c < 0x7f; }))
    return std::unexpected(malformed("malformed request target"));
  if (version.substr(0, 5) != "HTTP/") return std::unexpected(malformed("malformed version"));
  version.remove_prefix(5);
  auto dot = version.find('.');
  if (dot == std::string_view::npos) return std::unexpected(malformed("malformed version"));
  // Only the form is checked here. "HTTP/2.0" parses as 2 and 0, and prepare_request then answers
  // it with 505.
  auto major = parse_version_number(version.substr(0, dot));
  auto minor = parse_version_number(version.substr(dot + 1));
  if (!major || !minor) return std::unexpected(malformed("malformed version"));
  head.method.assign(method);
  head.target.assign(target);
  head.major = *major;
  head.minor = *minor;
  return head;
}

std::expected<Header, HeadError> parse_header_line(std::string_view line) {
  // Splits at the first colon, so "Host: a:8080" keeps "a:8080" as its value.
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::unexpected(malformed("malformed header line"));
  auto name = line.substr(0, colon);
  // No white space before the colon, and no obsolete line folding (RFC 9112, 5.1 and 5.2).
  if (!is_token(name)) return std::unexpected(malformed("malformed header name"));
  auto value = trim_ows(line.substr(colon + 1));
  // An empty value passes. A CR left inside the line is refused here, since read_line drops only
  // the one before the LF.
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f)
      return std::unexpected(malformed("malformed header value"));
  }
  return Header{std::string(name), std::string(value)};
}

// One deadline covers the whole head, so sending many slow lines gains no time. Reading stops
// after the empty line that ends the headers, leaving body bytes in the stream for the body
// reader.
std::expected<RequestHead, HeadError> read_head(ConnStream& stream, Clock::time_point deadline) {
  std::string line;
  // Empty lines before the request line are skipped (RFC 9112, 2.2).
  do {
    auto r = read_line(stream, deadline, line);
    if (!r) return std::unexpected(r.error());
  } while (line.empty());
  auto head = parse_request_line(line);
  if (!head) return head;
  std::size_t header_bytes = 0;
  for (;;) {
    auto r = read_line(stream, deadline, line);
    if (!r) return std::unexpected(r.error());
    if (line.empty()) break;
    // Checked before the line is added: the 100th header is kept and the 101st refused.
    if (head->headers.size() >= kMaxHeaderLines)
      return std::unexpected(HeadError{HeadFailure::kTooLarge, "too many header lines"});
    // Counts line content without line ends; the request line is not included.
    header_bytes += line.size();
    if (header_bytes > kMaxHeaderBytes)
      return std::unexpected(HeadError{HeadFailure::kTooLarge, "header section too large"});
    auto header = parse_header_line(line);
    if (!header) return std::unexpected(header.error());
    // Repeated names stay as separate entries in arrival order, which lets prepare_request detect
    // conflicting Content-Length values.
    head->headers.push_back(std::move(*header));
  }
  return head;
}

}  // namespace qv::http
