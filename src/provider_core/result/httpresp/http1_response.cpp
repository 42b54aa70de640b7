// HTTP/1.x responses as delivered: interim heads, body framing, chunked transfer coding.
#include <fmt/format.h>

#include <charconv>

#include "h2wire/h2_response_text.hpp"
#include "provider_core/result/httpresp/response.hpp"
#include "util/text.hpp"

namespace qv::core {
namespace {

using text::equals_ignore_ascii_case;
using text::trim_unicode_space;

std::unexpected<std::string> refuse(std::string text) {
  return std::unexpected(std::move(text));
}

// Decimal (or hex) digits with one leading "+" tolerated; nullopt when empty, not a number, or
// too large for 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, int base) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // from_chars accepts a sign only for signed types, so "-" never gets here as a number.
  return value;
}

struct Head {
  std::uint16_t status = 0;
  proto::HeaderList headers;
  std::size_t body_start = 0;  // offset just after the head's terminator
};

// The status line and every header name must be UTF-8; header values may hold other bytes
// (obs-text, e.g. a Latin-1 file name), which read_head turns into U+FFFD as the HTTP/2 form
// does. A line without a colon counts as a name here.
bool names_are_utf8(std::string_view head) {
  std::size_t line_end = head.find("\r\n");
  if (!text::is_valid_utf8(head.substr(0, line_end))) return false;
  while (line_end != std::string_view::npos) {
    std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view line = head.substr(
        start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    if (!text::is_valid_utf8(line.substr(0, line.find(':')))) return false;
  }
  return true;
}

std::expected<Head, std::string> read_head(std::string_view text, std::size_t p) {
  std::size_t end = text.find("\r\n\r\n", p);
  if (end == std::string_view::npos) return refuse("response has no header terminator");
  if (end - p > kMaxResponseHead) return refuse("response head too large");
  std::string_view head = text.substr(p, end - p);
  if (!names_are_utf8(head)) return refuse("response head is not UTF-8");

  Head out;
  out.body_start = end + 4;
  std::size_t line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  std::size_t sp1 = status_line.find(' ');
  std::string_view version = status_line.substr(0, sp1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0")
    return refuse(fmt::format("bad status line: {}", status_line));
  std::optional<std::uint64_t> code;
  if (sp1 != std::string_view::npos) {
    std::string_view rest = status_line.substr(sp1 + 1);
    code = parse_unsigned(rest.substr(0, rest.find(' ')), 10);
  }
  if (!code || *code > UINT16_MAX || *code < 100 || *code > 599)
    return refuse(fmt::format("bad status code in {}", status_line));
  out.status = static_cast<std::uint16_t>(*code);

  while (line_end != std::string_view::npos) {
    std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view line = head.substr(
        start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return refuse(fmt::format("bad header line: {}", line));
    const std::string value = text::utf8_lossy(line.substr(colon + 1));
    out.headers.emplace_back(trim_unicode_space(line.substr(0, colon)), trim_unicode_space(value));
  }
  return out;
}

std::expected<Bytes, std::string> read_chunked(std::string_view text, std::size_t q) {
  Bytes out;
  while (true) {
    std::size_t eol = text.find("\r\n", q);
    if (eol == std::string_view::npos) return refuse("truncated chunked body");
    std::string_view size_line = text.substr(q, eol - q);
    if (!text::is_valid_utf8(size_line)) return refuse("bad chunk size line");
    auto size = parse_unsigned(trim_unicode_space(size_line.substr(0, size_line.find(';'))), 16);
    if (!size) return refuse("bad chunk size");
    std::size_t data = eol + 2;
    if (*size == 0) {
      // Trailer lines are skipped unread up to the empty line.
      std::size_t t = data;
      while (true) {
        std::size_t line_end = text.find("\r\n", t);
        if (line_end == std::string_view::npos) return refuse("truncated chunked trailer");
        bool empty = line_end == t;
        t = line_end + 2;
        if (empty) return out;
      }
    }
    std::size_t available = text.size() - data;
    if (*size > available || available - *size < 2) return refuse("truncated chunk");
    if (text.substr(data + *size, 2) != "\r\n") return refuse("chunk not followed by CRLF");
    // Refused before the data is copied, so a hostile size never grows the buffer past 8 MiB.
    if (out.size() + *size > kMaxChunkedBody) return refuse("chunked body too large");
    auto chunk = as_bytes(text.substr(data, *size));
    out.insert(out.end(), chunk.begin(), chunk.end());
    q = data + *size + 2;
  }
}

// A 204 or 304 carries no content (RFC 9110, sections 15.3.5 and 15.4.5): its body is empty
// whatever follows the head, and there is nothing for a Content-Encoding it names to decode
// (Apache keeps "Content-Encoding: br" on the 304 of a compressed representation).
bool has_no_content(std::uint16_t status) {
  return status == 204 || status == 304;
}

bool is_chunked(std::string_view transfer_encoding) {
  std::size_t comma = transfer_encoding.rfind(',');
  std::string_view last =
      comma == std::string_view::npos ? transfer_encoding : transfer_encoding.substr(comma + 1);
  return equals_ignore_ascii_case(trim_unicode_space(last), "chunked");
}

}  // namespace

std::optional<std::string_view> find_header(const proto::HeaderList& headers,
                                            std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (equals_ignore_ascii_case(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::expected<ParsedResponse, std::string> parse_http1_response(std::string_view text) {
  std::size_t p = 0;
  int skipped = 0;
  Head head;
  while (true) {
    auto h = read_head(text, p);
    if (!h) return std::unexpected(std::move(h.error()));
    if (h->status >= 200) {
      head = std::move(*h);
      break;
    }
    if (h->status == 101 || skipped >= kMaxInterimResponses)
      return refuse(fmt::format("unexpected {} response", h->status));
    p = h->body_start;
    ++skipped;
  }

  if (has_no_content(head.status))
    return ParsedResponse{head.status, std::move(head.headers), Bytes{}, false};
  std::string_view rest = text.substr(head.body_start);
  Bytes framed;
  std::span<const std::uint8_t> body;
  if (auto te = find_header(head.headers, "Transfer-Encoding"); te && is_chunked(*te)) {
    auto chunked = read_chunked(text, head.body_start);
    if (!chunked) return std::unexpected(std::move(chunked.error()));
    framed = std::move(*chunked);
    body = framed;
  } else if (auto cl = find_header(head.headers, "Content-Length")) {
    auto length = parse_unsigned(trim_unicode_space(*cl), 10);
    if (!length) return refuse("bad Content-Length");
    if (rest.size() < *length) return refuse("truncated body (shorter than Content-Length)");
    body = as_bytes(rest.substr(0, *length));
  } else {
    body = as_bytes(rest);
  }

  auto decoded = decode_body(head.headers, body);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return ParsedResponse{head.status, std::move(head.headers), std::move(*decoded), false};
}

std::expected<ParsedResponse, std::string> parse_delivered_response(std::string_view plaintext) {
  if (!plaintext.starts_with(h2wire::kH2StatusPrefix)) return parse_http1_response(plaintext);
  auto h2 = h2wire::parse_h2_text_response(plaintext);
  if (!h2) return std::unexpected(std::move(h2.error()));
  if (has_no_content(h2->status))
    return ParsedResponse{h2->status, std::move(h2->headers), Bytes{}, true};
  auto decoded = decode_body(h2->headers, as_bytes(h2->body));
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return ParsedResponse{h2->status, std::move(h2->headers), std::move(*decoded), true};
}

}  // namespace qv::core
