// HTTP/1.1 request text and response framing.
#include "notary/h1_message.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "notary/response_decode.hpp"

namespace qv::notary {

namespace {
// Writes the two halves of a GET request and finds where the response ends. The reader collects
// raw bytes and, when asked, walks the buffer from its start: it skips interim heads, parses the
// final one and applies the first framing rule that fits. Success records the end offset that
// later limits the delivered bytes, so completeness has to be reported before they are read.
constexpr std::size_t kMaxH1Response = 16 * 1024 * 1024;
}  // namespace

H1RequestParts h1_request_parts(const std::string& host, const std::string& path,
                                const HeaderList& headers_before, const HeaderList& headers_after) {
  H1RequestParts p;
  // No blank line follows here, so the head stays open for further header lines.
  p.before = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
  for (const auto& [n, v] : headers_before) p.before += n + ": " + v + "\r\n";
  for (const auto& [n, v] : headers_after) p.after += n + ": " + v + "\r\n";
  p.after += "\r\n";
  return p;
}

Result<bool> H1ResponseReader::complete(bool eof) {
  const std::string_view all = as_text(buf_);
  // A provider opens at most 16 MiB of sealed response; a host that sends more is cut off here
  // rather than filling memory until the deadline.
  if (all.size() > kMaxH1Response) return fail("response larger than 16 MiB");
  std::size_t p = 0;
  for (int interim = 0;; ++interim) {
    const std::size_t term = all.find("\r\n\r\n", p);
    if (term == std::string_view::npos) {
      // The limit applies to the unfinished head alone, counted from where the last interim
      // response ended.
      if (all.size() - p > 65536) return fail("response head too large");
      if (eof) return fail("the host closed the connection before the response head ended");
      return false;
    }
    auto head = parse_h1_head(all.substr(p, term - p));
    if (!head) return std::unexpected(head.error());
    const std::size_t body_start = term + 4;
    if (head->status < 200) {
      // Up to eight interim responses are skipped and a ninth is an error. 101 is refused because
      // it would switch the connection to another protocol.
      if (head->status == 101 || interim >= 8) {
        return fail("unexpected " + std::to_string(head->status) + " response");
      }
      p = body_start;
      continue;
    }
    status_ = head->status;
    if (status_ == 204 || status_ == 304) {
      end_ = body_start;
      return true;
    }
    // Chunked framing is tested first and so takes precedence over a Content-Length in the same
    // head.
    if (is_chunked(head->headers)) {
      auto end = chunked_end(all, body_start);
      if (!end) return std::unexpected(end.error());
      if (!*end) {
        if (eof) return fail("the host closed the connection inside the chunked body");
        return false;
      }
      end_ = **end;
      return true;
    }
    if (auto cl = find_header(head->headers, "content-length")) {
      auto n = parse_content_length(*cl);
      if (!n) return fail("bad Content-Length");
      // The head's terminator was found, so body_start lies within the buffer and the subtraction
      // cannot wrap. Bytes beyond the stated length stay out of the result.
      if (all.size() - body_start < *n) {
        if (eof) return fail("the host closed the connection before Content-Length bytes arrived");
        return false;
      }
      end_ = body_start + *n;
      return true;
    }
    // With no framing in the head, the body runs until the host closes the stream.
    if (!eof) return false;
    end_ = all.size();
    return true;
  }
}

}  // namespace qv::notary
