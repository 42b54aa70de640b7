// Response heads, framing and content decoding (zlib for gzip, libbrotlidec for br).
#include "notary/response_decode.hpp"

#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace qv::notary {

namespace {

constexpr std::size_t kDecodedLimit = 4 * 1024 * 1024;
constexpr std::size_t kChunkedLimit = 8 * 1024 * 1024;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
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
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

Result<Bytes> gunzip(std::span<const std::uint8_t> in) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return fail("gzip decode failed: init");
  Bytes out;
  std::uint8_t buf[65536];
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = buf;
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string msg = zs.msg ? zs.msg : (rc == Z_BUF_ERROR ? "truncated input" : "error");
      inflateEnd(&zs);
      return fail("gzip decode failed: " + msg);
    }
    out.insert(out.end(), buf, buf + (sizeof buf - zs.avail_out));
    if (out.size() > kDecodedLimit) {
      inflateEnd(&zs);
      return fail("decoded body exceeds 4 MiB");
    }
  }
  inflateEnd(&zs);
  return out;
}

Result<Bytes> unbrotli(std::span<const std::uint8_t> in) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return fail("br decode failed: init");
  Bytes out;
  std::size_t avail_in = in.size();
  const std::uint8_t* next_in = in.data();
  std::uint8_t buf[65536];
  for (;;) {
    std::size_t avail_out = sizeof buf;
    std::uint8_t* next_out = buf;
    auto rc =
        BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.insert(out.end(), buf, next_out);
    if (out.size() > kDecodedLimit) {
      BrotliDecoderDestroyInstance(st);
      return fail("decoded body exceeds 4 MiB");
    }
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    std::string msg = rc == BROTLI_DECODER_RESULT_ERROR
                          ? BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st))
                          : "truncated input";
    BrotliDecoderDestroyInstance(st);
    return fail("br decode failed: " + msg);
  }
  BrotliDecoderDestroyInstance(st);
  return out;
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
  while (line_end != std::string_view::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string_view line = head.substr(
        start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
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
  std::size_t total = 0;
  for (;;) {
    const std::size_t eol = all.find("\r\n", q);
    if (eol == std::string_view::npos) return std::optional<std::size_t>{};
    std::string_view size_text = all.substr(q, eol - q);
    size_text = trim(size_text.substr(0, size_text.find(';')));
    auto size = parse_unsigned<std::size_t>(size_text, 16);
    if (!size) return fail("bad chunk size");
    q = eol + 2;
    if (*size == 0) {
      for (;;) {
        const std::size_t t = all.find("\r\n", q);
        if (t == std::string_view::npos) return std::optional<std::size_t>{};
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

Result<Bytes> dechunk(std::string_view all, std::size_t start) {
  Bytes out;
  auto end = walk_chunks(all, start, &out);
  if (!end) return std::unexpected(end.error());
  if (!*end) return fail("truncated chunked body");
  return out;
}

Result<Bytes> decode_content(const HeaderList& headers, Bytes body) {
  const auto ce = find_header(headers, "content-encoding");
  const std::string coding = ce ? lower(trim(*ce)) : std::string();
  if (coding.empty() || coding == "identity") {
    if (body.size() > kDecodedLimit) return fail("decoded body exceeds 4 MiB");
    return body;
  }
  if (coding == "gzip" || coding == "x-gzip") return gunzip(body);
  if (coding == "br") return unbrotli(body);
  return fail("unsupported Content-Encoding " + coding);
}

Result<ParsedDelivery> parse_delivered(std::span<const std::uint8_t> delivered) {
  const std::string_view all = as_text(delivered);
  ParsedDelivery out;
  if (all.starts_with("HTTP/2 ")) {
    out.is_http2 = true;
    std::size_t eol = all.find("\r\n");
    if (eol == std::string_view::npos) return fail("unterminated status line");
    auto status = parse_unsigned<std::uint16_t>(all.substr(7, eol - 7), 10);
    if (!status || eol - 7 != 3 || *status < 200 || *status > 599) return fail("bad HTTP/2 status");
    out.status = *status;
    std::size_t p = eol + 2;
    for (;;) {
      eol = all.find("\r\n", p);
      if (eol == std::string_view::npos) return fail("unterminated header block");
      if (eol == p) break;
      const std::string_view line = all.substr(p, eol - p);
      const std::size_t colon = line.find(": ");
      if (colon == std::string_view::npos || colon == 0) return fail("bad HTTP/2 header line");
      out.headers.emplace_back(std::string(line.substr(0, colon)),
                               std::string(line.substr(colon + 2)));
      p = eol + 2;
    }
    auto body = decode_content(out.headers, Bytes(delivered.begin() + eol + 2, delivered.end()));
    if (!body) return std::unexpected(body.error());
    out.body = std::move(*body);
    return out;
  }
  std::size_t p = 0;
  for (int interim = 0;; ++interim) {
    const std::size_t term = all.find("\r\n\r\n", p);
    if (term == std::string_view::npos) return fail("response has no header terminator");
    auto head = parse_h1_head(all.substr(p, term - p));
    if (!head) return std::unexpected(head.error());
    p = term + 4;
    if (head->status < 200) {
      if (head->status == 101 || interim >= 8) {
        return fail("unexpected " + std::to_string(head->status) + " response");
      }
      continue;
    }
    out.status = head->status;
    out.headers = std::move(head->headers);
    break;
  }
  Bytes framed;
  if (out.status == 204 || out.status == 304) {
  } else if (is_chunked(out.headers)) {
    auto data = dechunk(all, p);
    if (!data) return std::unexpected(data.error());
    framed = std::move(*data);
  } else if (auto cl = find_header(out.headers, "content-length")) {
    auto n = parse_content_length(*cl);
    if (!n) return fail("bad Content-Length");
    if (all.size() - p < *n) return fail("truncated body (shorter than Content-Length)");
    framed.assign(delivered.begin() + p, delivered.begin() + p + *n);
  } else {
    framed.assign(delivered.begin() + p, delivered.end());
  }
  auto body = decode_content(out.headers, std::move(framed));
  if (!body) return std::unexpected(body.error());
  out.body = std::move(*body);
  return out;
}

}  // namespace qv::notary
