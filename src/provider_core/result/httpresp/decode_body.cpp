// Content decoding of a delivered body (identity, gzip, Brotli) under the 4 MiB output limit.
// The decoders are never asked for more than the limit plus one byte, so a compression bomb
// costs at most that much memory and the time to produce it.
#include <brotli/decode.h>
#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>

#include "provider_core/result/httpresp/response.hpp"
#include "util/text.hpp"

namespace qv::core {
namespace {

// The extra byte separates a body of exactly 4 MiB, which passes, from a longer one: only the
// longer one can bring `used` to 4194305.
constexpr std::size_t kOutputCap = kMaxDecodedBody + 1;
constexpr const char* kTooLarge = "decoded body exceeds 4 MiB";

// Grows `out` geometrically towards the cap; returns the writable tail.
std::span<std::uint8_t> grow(Bytes& out, std::size_t used, std::size_t input_size) {
  // Resizes only when the buffer is full, which can move it, so a tail from an earlier call must
  // not be kept. For a 100,000-byte input the sizes run 400,000, 800,000, 1,600,000, 3,200,000,
  // then 4,194,305 instead of 6,400,000.
  if (used == out.size()) {
    std::size_t next =
        out.empty() ? std::max<std::size_t>(64 * 1024, input_size * 4) : out.size() * 2;
    out.resize(std::min(next, kOutputCap));
  }
  return std::span<std::uint8_t>(out).subspan(used);
}

std::expected<Bytes, std::string> gunzip(std::span<const std::uint8_t> in) {
  // Zeroed allocator fields make zlib use its default allocator.
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer, so a bare zlib
  // stream is an error.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK)
    return std::unexpected(std::string("gzip decode failed: cannot start the decoder"));
  // Declared only after a successful init, so every later return frees the decoder state exactly
  // once.
  struct End {
    z_stream& zs;
    ~End() { inflateEnd(&zs); }
  } end{zs};

  Bytes out;
  std::size_t used = 0;
  zs.next_in = const_cast<Bytef*>(in.data());
  std::size_t in_left = in.size();
  while (true) {
    // Must come before grow: at the cap the buffer cannot get larger and the tail would be empty.
    if (used == kOutputCap) return std::unexpected(std::string(kTooLarge));
    auto space = grow(out, used, in.size());
    // zlib counts in 32-bit units: feed and drain in pieces that fit.
    zs.avail_in = static_cast<uInt>(std::min<std::size_t>(in_left, 1u << 30));
    zs.next_out = space.data();
    zs.avail_out = static_cast<uInt>(space.size());
    uInt before_in = zs.avail_in;
    int rc = inflate(&zs, Z_NO_FLUSH);
    // inflate advances next_in itself; only the count needs carrying over, since avail_in is set
    // anew each round.
    in_left -= before_in - zs.avail_in;
    used += space.size() - zs.avail_out;
    if (rc == Z_STREAM_END) break;  // one member; anything after it is ignored
    // No progress despite free output space means the input ran out; an empty body ends here too.
    if (rc == Z_BUF_ERROR && zs.avail_out != 0) {
      return std::unexpected(std::string("gzip decode failed: unexpected end of stream"));
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return std::unexpected(
          fmt::format("gzip decode failed: {}", zs.msg != nullptr ? zs.msg : zError(rc)));
    }
    if (zs.avail_out != 0 && in_left == 0)
      return std::unexpected(std::string("gzip decode failed: unexpected end of stream"));
  }
  // Still needed after the loop: the stream can end in the very call that fills the spare byte,
  // which skips the check at the top.
  if (used > kMaxDecodedBody) return std::unexpected(std::string(kTooLarge));
  out.resize(used);
  return out;
}

std::expected<Bytes, std::string> unbrotli(std::span<const std::uint8_t> in) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr)
    return std::unexpected(std::string("br decode failed: cannot start the decoder"));
  struct Destroy {
    BrotliDecoderState* st;
    ~Destroy() { BrotliDecoderDestroyInstance(st); }
  } destroy{st};

  Bytes out;
  std::size_t used = 0;
  const std::uint8_t* next_in = in.data();
  // The whole input is offered at once, and the decoder moves next_in and avail_in forward across
  // calls.
  std::size_t avail_in = in.size();
  while (true) {
    if (used == kOutputCap) return std::unexpected(std::string(kTooLarge));
    auto space = grow(out, used, in.size());
    std::uint8_t* next_out = space.data();
    std::size_t avail_out = space.size();
    BrotliDecoderResult rc =
        BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    const std::size_t produced = space.size() - avail_out;
    used += produced;
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      if (produced == 0 && avail_out != 0)  // no progress although there was room
        return std::unexpected(std::string("br decode failed: decoder made no progress"));
      continue;
    }
    // Nothing is left to feed, so a request for more input means a truncated stream.
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT)
      return std::unexpected(std::string("br decode failed: unexpected end of stream"));
    return std::unexpected(fmt::format("br decode failed: {}",
                                       BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st))));
  }
  if (used > kMaxDecodedBody) return std::unexpected(std::string(kTooLarge));
  out.resize(used);
  return out;
}

}  // namespace

std::expected<Bytes, std::string> decode_body(const proto::HeaderList& headers,
                                              std::span<const std::uint8_t> body) {
  std::string coding;
  // Only the first such header counts, and its value is matched whole: a list such as "gzip, br"
  // is refused as unsupported.
  if (auto ce = find_header(headers, "Content-Encoding")) {
    coding = std::string(text::trim_unicode_space(*ce));
    for (char& c : coding) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  // A missing or blank header means the body is copied as it is, with the size checked before the
  // copy.
  if (coding.empty() || coding == "identity") {
    if (body.size() > kMaxDecodedBody) return std::unexpected(std::string(kTooLarge));
    return Bytes(body.begin(), body.end());
  }
  if (coding == "gzip" || coding == "x-gzip") return gunzip(body);
  if (coding == "br") return unbrotli(body);
  return std::unexpected(fmt::format("unsupported Content-Encoding {}", coding));
}

}  // namespace qv::core
