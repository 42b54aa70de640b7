// Response heads and framing.
#include "notary/response_decode.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace qv::notary {

namespace {

// Parses HTTP/1.x response heads and finds where a chunked body ends, working on text already
// received. The head parser fills a header list, and the header helpers then search that list to
// tell how the body is framed. The chunk walker keeps no state between calls: it starts again from
// the given offset and reports an end, a need for more bytes, or an error. The constant below caps
// the chunk data of one body at 8388608 bytes.
constexpr std::size_t kChunkedLimit = 8 * 1024 * 1024;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char above 127 can be.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return lower(a) == lower(b);
}

template <class T>
std::optional<T> parse_unsigned(std::string_view s, int base) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v{};
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // Trailing characters and overflow both give nullopt, so "12a" is refused, and so is "70000" for
  // a 16-bit result.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<H1Head> parse_h1_head(std::string_view head) {
  H1Head out;
  std::size_t line_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, line_end);
  const std::size_t sp1 = status_line.find(' ');
  const std::string_view version = status_line.substr(0, sp1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    return fail("bad status line: " + std::string(status_line));
  }
  std::optional<std::uint16_t> code;
  if (sp1 != std::string_view::npos) {
    // For "HTTP/1.1 200 OK" the spaces are at 8 and 12, so the code is the three characters from
    // 9. Without a second space the rest of the line is the code, so a missing reason phrase is
    // accepted.
    const std::size_t sp2 = status_line.find(' ', sp1 + 1);
    code = parse_unsigned<std::uint16_t>(
        status_line.substr(sp1 + 1,
                           sp2 == std::string_view::npos ? std::string_view::npos : sp2 - sp1 - 1),
        10);
  }
  if (!code || *code < 100 || *code > 599) {
    return fail("bad status code in " + std::string(status_line));
  }
  out.status = *code;
  // Each pass takes the line after the last CRLF. A head that still ended in CRLF would give an
  // empty last line, which fails for lack of a colon.
  while (line_end != std::string_view::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string_view line = head.substr(
        start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    // Splitting at the first colon keeps later ones in the value, as in "Host: a:80".
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail("bad header line: " + std::string(line));
    out.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                             std::string(trim(line.substr(colon + 1))));
  }
  return out;
}

std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

bool is_chunked(const HeaderList& headers) {
  auto te = find_header(headers, "transfer-encoding");
  if (!te) return false;
  std::string_view v = *te;
  // The last listed coding decides, so "gzip, chunked" counts as chunked and "chunked, gzip" does
  // not.
  const std::size_t comma = v.rfind(',');
  const std::string_view last = comma == std::string_view::npos ? v : v.substr(comma + 1);
  return iequals(trim(last), "chunked");
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  return parse_unsigned<std::uint64_t>(trim(value), 10);
}

namespace {

// Walks the chunked body; `out` collects the data when given.
Result<std::optional<std::size_t>> walk_chunks(std::string_view all, std::size_t q, Bytes* out) {
  // With q at 0, "3\r\nabc\r\n0\r\n\r\n" moves q to 3, 6, 8 and 11, and the result is 13. An empty
  // optional means the input stops too early, while an error means that more bytes cannot help.
  std::size_t total = 0;
  for (;;) {
    const std::size_t eol = all.find("\r\n", q);
    if (eol == std::string_view::npos) return std::optional<std::size_t>{};
    std::string_view size_text = all.substr(q, eol - q);
    // A chunk extension is cut off first, so "1a;x=1" reads as hex 1a, 26 bytes.
    size_text = trim(size_text.substr(0, size_text.find(';')));
    auto size = parse_unsigned<std::size_t>(size_text, 16);
    if (!size) return fail("bad chunk size");
    q = eol + 2;
    if (*size == 0) {
      for (;;) {
        const std::size_t t = all.find("\r\n", q);
        if (t == std::string_view::npos) return std::optional<std::size_t>{};
        // Compared before q moves on: a CRLF right at q is the blank line that ends the trailer,
        // and other lines are skipped.
        const bool empty = t == q;
        q = t + 2;
        if (empty) return std::optional<std::size_t>{q};
      }
    }
    if (all.size() - q < *size + 2) return std::optional<std::size_t>{};
    if (out) out->insert(out->end(), all.begin() + q, all.begin() + q + *size);
    total += *size;
    q += *size;
    if (all.substr(q, 2) != "\r\n") return fail("chunk not followed by CRLF");
    q += 2;
    if (total > kChunkedLimit) return fail("chunked body too large");
  }
}

}  // namespace

Result<std::optional<std::size_t>> chunked_end(std::string_view all, std::size_t start) {
  return walk_chunks(all, start, nullptr);
}

}  // namespace qv::notary
