// The delivered response parser: the HTTP/1.x form (interim responses, chunked or length
// framing) and the HTTP/2 text form, then content decoding (gzip, Brotli) under the size limits.
#include "fuzz_support.hpp"
#include "provider_core/result/httpresp/response.hpp"
#include "util/text.hpp"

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
  // What the handler receives is text: bytes outside UTF-8 in a value became U+FFFD.
  for (const auto& [name, value] : parsed->headers) {
    QV_FUZZ_CHECK(qv::text::is_valid_utf8(name) && qv::text::is_valid_utf8(value));
  }
  // A 204 or 304 has no content, whatever Content-Encoding it names.
  if (parsed->status == 204 || parsed->status == 304) QV_FUZZ_CHECK(parsed->body.empty());
  return 0;
}
