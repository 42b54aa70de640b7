// The delivered response parser: the HTTP/1.x form (interim responses, chunked or length
// framing) and the HTTP/2 text form, then content decoding (gzip, Brotli) under the size limits.
#include "fuzz_support.hpp"
#include "provider_core/result/httpresp/response.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return qv::fuzz::quiet_start();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = qv::core::parse_delivered_response(qv::fuzz::as_text(data, size));
  if (!parsed) {
    QV_FUZZ_CHECK(!parsed.error().empty());
    return 0;
  }
  // Interim responses are skipped or refused, never returned.
  QV_FUZZ_CHECK(parsed->status >= 200 && parsed->status <= 599);
  QV_FUZZ_CHECK(parsed->body.size() <= qv::core::kMaxDecodedBody);
  return 0;
}
