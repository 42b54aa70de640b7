// HTTP/2 request frames and the response frame reader.
#include "notary/h2_message.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace qv::notary {

namespace {

// Writes one HTTP/2 GET on stream 1 and decodes the server's answer. h2_request_before leaves the
// header block open and h2_request_after closes it, so only CONTINUATION bytes of the same block
// may go between the two. On the way back, feed cuts the incoming bytes into frames and on_frame
// acts on each by type. Header fragments gather in block_ until END_HEADERS, when
// on_header_block_end inflates them. Once END_STREAM sets complete_, text_form has the whole
// response to render.
constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kPriority = 0x2, kRstStream = 0x3,
                       kSettings = 0x4, kPushPromise = 0x5, kPing = 0x6, kGoaway = 0x7,
                       kWindowUpdate = 0x8, kContinuation = 0x9;
// Flag bits are read per frame type, so END_STREAM (HEADERS, DATA) and ACK (SETTINGS, PING) can
// share 0x1.
constexpr std::uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4, kPadded = 0x8,
                       kPriorityFlag = 0x20;
// The reader queues no WINDOW_UPDATE of its own, so this window has to cover the whole response;
// it equals kMaxResponse for that reason.
constexpr std::uint32_t kStreamWindow = 16 * 1024 * 1024;
constexpr std::size_t kMaxResponse = 16 * 1024 * 1024;

void put_be32(Bytes& out, std::uint32_t v) {
  // Most significant byte first: 0x00010203 is written as 00 01 02 03. The counter must be signed,
  // because the loop ends when it reaches -8.
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// HPACK integer with a 7-bit prefix; the clear top bit also marks the string as not Huffman-coded.
// 300 becomes 7f ad 01: 300 - 127 = 173, whose low seven bits are 45 (0xad with the continuation
// bit), leaving 1. Exactly 127 still needs a second byte, 7f 00.
void hpack_int7(Bytes& out, std::size_t n) {
  if (n < 127) {
    out.push_back(static_cast<std::uint8_t>(n));
    return;
  }
  out.push_back(0x7f);
  n -= 127;
  while (n >= 128) {
    out.push_back(static_cast<std::uint8_t>(0x80 | (n & 0x7f)));
    n >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(n));
}

void hpack_literal(Bytes& out, std::string_view name, std::string_view value) {
  // 0x10 is a never-indexed literal with name index 0, so the name follows as a string. It adds
  // nothing to the dynamic table, which lets separately encoded pieces of one block be joined.
  out.push_back(0x10);
  hpack_int7(out, name.size());
  // HTTP/2 requires lower-case field names. The cast keeps tolower defined for bytes above 0x7f.
  for (char c : name)
    out.push_back(static_cast<std::uint8_t>(std::tolower(static_cast<unsigned char>(c))));
  hpack_int7(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

}  // namespace

// The length field has three bytes, so a payload must stay below 2^24 bytes; the 9 header bytes
// are not counted in it.
Bytes h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
               std::span<const std::uint8_t> payload) {
  Bytes f;
  f.reserve(9 + payload.size());
  f.push_back(static_cast<std::uint8_t>(payload.size() >> 16));
  f.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  f.push_back(static_cast<std::uint8_t>(payload.size()));
  f.push_back(type);
  f.push_back(flags);
  // The top bit of the stream id is reserved and is sent as zero.
  put_be32(f, stream & 0x7fffffff);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

Bytes hpack_literal_block(const HeaderList& headers) {
  Bytes b;
  for (const auto& [n, v] : headers) hpack_literal(b, n, v);
  return b;
}

Bytes h2_request_before(const std::string& host, const std::string& path,
                        const HeaderList& headers_before) {
  // These 24 bytes must be the first on the connection, with SETTINGS as the first frame after
  // them.
  static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  Bytes out(kPreface.begin(), kPreface.end());
  Bytes settings;
  auto setting = [&](std::uint16_t id, std::uint32_t value) {
    settings.push_back(static_cast<std::uint8_t>(id >> 8));
    settings.push_back(static_cast<std::uint8_t>(id));
    put_be32(settings, value);
  };
  setting(0x2, 0);              // SETTINGS_ENABLE_PUSH
  setting(0x4, kStreamWindow);  // SETTINGS_INITIAL_WINDOW_SIZE
  auto f = h2_frame(kSettings, 0, 0, settings);
  out.insert(out.end(), f.begin(), f.end());
  Bytes increment;
  // SETTINGS changes stream windows only; the connection window starts at 65535 and grows by
  // increments. 16777216 - 65535 = 16711681 brings it to the same 16 MiB.
  put_be32(increment, kStreamWindow - 65535);
  f = h2_frame(kWindowUpdate, 0, 0, increment);
  out.insert(out.end(), f.begin(), f.end());

  Bytes block;
  // Pseudo-headers must come before all regular fields, so headers_before is appended after these
  // four.
  hpack_literal(block, ":method", "GET");
  hpack_literal(block, ":scheme", "https");
  hpack_literal(block, ":authority", host);
  hpack_literal(block, ":path", path);
  for (const auto& [n, v] : headers_before) hpack_literal(block, n, v);
  // END_STREAM has to be set here, since CONTINUATION has no such flag. Leaving out END_HEADERS
  // keeps the block open for what follows.
  f = h2_frame(kHeaders, kEndStream, 1, block);
  out.insert(out.end(), f.begin(), f.end());
  return out;
}

Bytes h2_request_after(const HeaderList& headers_after) {
  return h2_frame(kContinuation, kEndHeaders, 1, hpack_literal_block(headers_after));
}

// Owns the nghttp2 inflater. Its dynamic table carries over from one header block to the next, so
// a reader keeps a single inflater for the whole connection.
struct H2ResponseReader::Inflater {
  nghttp2_hd_inflater* hd = nullptr;
  Inflater() { nghttp2_hd_inflate_new(&hd); }
  ~Inflater() {
    if (hd) nghttp2_hd_inflate_del(hd);
  }
};

H2ResponseReader::H2ResponseReader() : inflater_(std::make_unique<Inflater>()) {}
H2ResponseReader::~H2ResponseReader() = default;

// Gives nothing until release; after that it empties the queue, so an ack is handed out once.
Bytes H2ResponseReader::take_replies() {
  if (!replies_allowed_) return {};
  return std::exchange(held_replies_, Bytes{});
}

Status H2ResponseReader::feed(std::span<const std::uint8_t> bytes) {
  // Input may be split anywhere: a partial frame header or payload stays in buf_ until a later
  // call completes it.
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  while (buf_.size() - pos_ >= 9) {
    const std::uint8_t* p = buf_.data() + pos_;
    const std::size_t len = (std::size_t{p[0]} << 16) | (std::size_t{p[1]} << 8) | p[2];
    if (len > (1u << 24)) return fail("h2 frame too large");
    if (buf_.size() - pos_ < 9 + len) break;
    const std::uint8_t type = p[3], flags = p[4];
    const std::uint32_t stream = be32(p + 5) & 0x7fffffff;
    Bytes payload(p + 9, p + 9 + len);
    pos_ += 9 + len;
    if (auto st = on_frame(type, flags, stream, payload); !st) return st;
  }
  if (pos_ > 0) {
    // Consumed frames are dropped in one go after the loop, not by shifting the buffer once per
    // frame.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  return {};
}

Status H2ResponseReader::on_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                                  std::span<const std::uint8_t> payload) {
  // A header block must be contiguous on the connection, so even frames of other streams are
  // refused while one is open.
  if (in_block_ && type != kContinuation) return fail("h2: frame inside a header block");
  auto strip_padding =
      [&](std::span<const std::uint8_t> pl) -> Result<std::span<const std::uint8_t>> {
    if (!(flags & kPadded)) return pl;
    // The first byte is the pad length and the padding sits at the end. In a 10-byte payload with
    // pad length 3, 6 data bytes remain; pad length 10 is refused here, before the subtraction
    // could wrap.
    if (pl.empty() || pl[0] >= pl.size()) return fail("h2: bad padding");
    return pl.subspan(1, pl.size() - 1 - pl[0]);
  };
  switch (type) {
    case kSettings:
      if (stream != 0 || (!(flags & kAck) && payload.size() % 6 != 0))
        return fail("h2: bad SETTINGS");
      // An ack is not itself acked, or the two sides would answer each other without end.
      if (!(flags & kAck)) {
        auto ack = h2_frame(kSettings, kAck, 0, {});
        held_replies_.insert(held_replies_.end(), ack.begin(), ack.end());
      }
      return {};
    case kPing:
      if (payload.size() != 8) return fail("h2: bad PING");
      if (!(flags & kAck)) {
        // A PING ack has to return the same 8 bytes.
        auto ack = h2_frame(kPing, kAck, 0, payload);
        held_replies_.insert(held_replies_.end(), ack.begin(), ack.end());
      }
      return {};
    case kWindowUpdate:
    case kPriority:
      return {};
    case kGoaway: {
      if (complete_) return {};
      // The payload is the last stream id, then the error code; fields missing from a short
      // payload count as 0. Last id 0 with code 0 still fails, because stream 1 was then not
      // processed.
      const std::uint32_t code = payload.size() >= 8 ? be32(payload.data() + 4) : 0;
      const std::uint32_t last = payload.size() >= 4 ? be32(payload.data()) & 0x7fffffff : 0;
      if (last >= 1 && code == 0) return {};  // graceful: stream 1 will still finish
      return fail("h2: the server sent GOAWAY (error code " + std::to_string(code) + ")");
    }
    case kRstStream:
      // A reset after the full response has arrived takes nothing away, so it is ignored.
      if (stream == 1 && !complete_) {
        const std::uint32_t code = payload.size() >= 4 ? be32(payload.data()) : 0;
        return fail("h2: the server reset the request stream (error code " + std::to_string(code) +
                    ")");
      }
      return {};
    case kPushPromise:
      return fail("h2: unexpected PUSH_PROMISE");
    case kData: {
      auto data = strip_padding(payload);
      // Padding is checked before the stream id, so malformed DATA fails on any stream.
      if (!data) return std::unexpected(data.error());
      if (stream != 1) return {};
      if (!have_final_headers_) return fail("h2: DATA before the response headers");
      data_.insert(data_.end(), data->begin(), data->end());
      // Checked after appending, so data_ can exceed the limit by at most one frame before the
      // failure; exactly 16 MiB is accepted.
      if (data_.size() > kMaxResponse) return fail("h2: response body too large");
      if (flags & kEndStream) complete_ = true;
      return {};
    }
    case kHeaders: {
      auto block = strip_padding(payload);
      if (!block) return std::unexpected(block.error());
      std::span<const std::uint8_t> frag = *block;
      if (flags & kPriorityFlag) {
        // The priority fields are 5 bytes between the pad length and the block fragment, so they
        // are cut off after the padding.
        if (frag.size() < 5) return fail("h2: bad HEADERS priority");
        frag = frag.subspan(5);
      }
      block_.assign(frag.begin(), frag.end());
      block_stream_ = stream;
      // Kept for later: the stream ends only once the block is complete, and the CONTINUATION
      // frames don't repeat the flag.
      block_end_stream_ = flags & kEndStream;
      in_block_ = true;
      if (flags & kEndHeaders) return on_header_block_end();
      return {};
    }
    case kContinuation:
      if (!in_block_ || stream != block_stream_) return fail("h2: stray CONTINUATION");
      block_.insert(block_.end(), payload.begin(), payload.end());
      if (flags & kEndHeaders) return on_header_block_end();
      return {};
    default:
      return {};  // unknown frame types are ignored
  }
}

// Inflates the whole block before looking at its stream, then sorts it into trailers, interim
// response or final response.
Status H2ResponseReader::on_header_block_end() {
  in_block_ = false;
  HeaderList fields;
  const std::uint8_t* in = block_.data();
  std::size_t left = block_.size();
  for (;;) {
    nghttp2_nv nv;
    int inflate_flags = 0;
    // A call yields at most one field and returns the bytes it consumed. The last argument says
    // that no more input follows for this block.
    const auto rv = nghttp2_hd_inflate_hd2(inflater_->hd, &nv, &inflate_flags, in, left, 1);
    if (rv < 0) return fail("h2: HPACK decoding failed");
    in += rv;
    left -= static_cast<std::size_t>(rv);
    if (inflate_flags & NGHTTP2_HD_INFLATE_EMIT) {
      // The name and value belong to the inflater and may change on its next call, so they are
      // copied.
      fields.emplace_back(std::string(reinterpret_cast<const char*>(nv.name), nv.namelen),
                          std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
    }
    if (inflate_flags & NGHTTP2_HD_INFLATE_FINAL) {
      // Required after a finished block, before the inflater can take the next one.
      nghttp2_hd_inflate_end_headers(inflater_->hd);
      break;
    }
    if (rv == 0 && left == 0) break;
  }
  block_.clear();
  if (block_stream_ != 1) return {};  // keeps the HPACK state in step; nothing else to do
  if (have_final_headers_) {          // trailers: left out of the text form
    if (block_end_stream_) complete_ = true;
    return {};
  }
  std::optional<std::uint16_t> status;
  HeaderList regular;
  for (auto& [n, v] : fields) {
    if (n == ":status") {
      std::uint16_t code = 0;
      auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), code);
      // All three tests are needed: "2x0" stops the parse early, and "20" parses fully but has the
      // wrong length.
      if (ec != std::errc() || ptr != v.data() + v.size() || v.size() != 3) {
        return fail("h2: bad :status");
      }
      status = code;
    } else if (!n.empty() && n[0] != ':') {
      regular.emplace_back(std::move(n), std::move(v));
    }
  }
  if (!status) return fail("h2: response headers without :status");
  // have_final_headers_ stays false, so the next block on stream 1 is again read as a response
  // head.
  if (*status < 200) return {};  // interim response: left out
  status_ = *status;
  headers_ = std::move(regular);
  have_final_headers_ = true;
  if (block_end_stream_) complete_ = true;
  return {};
}

// Renders whatever has arrived, so call it after complete(); before the final headers the status
// would read 0.
Bytes H2ResponseReader::text_form() const {
  std::string head = "HTTP/2 " + std::to_string(status_) + "\r\n";
  for (const auto& [n, v] : headers_) head += n + ": " + v + "\r\n";
  head += "\r\n";
  Bytes out(head.begin(), head.end());
  out.insert(out.end(), data_.begin(), data_.end());
  return out;
}

}  // namespace qv::notary
