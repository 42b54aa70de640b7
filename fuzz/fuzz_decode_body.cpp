// Content decoding alone: the first input byte picks the Content-Encoding header, the rest is
// the encoded body. The output limit must hold however far the body inflates, and a body that
// decodes must decode the same way again (no state kept between calls).
#include "fuzz_support.hpp"
#include "provider_core/result/httpresp/response.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return qv::fuzz::quiet_start();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = qv::fuzz::pick_case(data, size, 8);
  if (!input) return 0;
  static const char* const kEncodings[] = {"gzip", "br",      "identity", "x-gzip",
                                           "GZIP", "deflate", "gzip, br"};
  qv::proto::HeaderList headers;
  const auto pick = input->choice;
  if (pick < 7) headers.emplace_back("Content-Encoding", kEncodings[pick]);
  const std::span<const std::uint8_t> body = input->bytes;
  auto decoded = qv::core::decode_body(headers, body);
  if (!decoded) {
    QV_FUZZ_CHECK(!decoded.error().empty());
    return 0;
  }
  QV_FUZZ_CHECK(decoded->size() <= qv::core::kMaxDecodedBody);
  if (pick == 2 || pick == 7)
    QV_FUZZ_CHECK(std::equal(decoded->begin(), decoded->end(), body.begin(), body.end()));
  auto again = qv::core::decode_body(headers, body);
  QV_FUZZ_CHECK(again && *again == *decoded);
  return 0;
}
