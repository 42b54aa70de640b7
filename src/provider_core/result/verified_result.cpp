// The fetch success reply's JSON.
#include "provider_core/result/verified_result.hpp"

#include "util/json_text.hpp"

namespace qv::core {

// Writes an accepted result as one JSON object with a fixed key order. Body and raw response go
// out as base64, because they may hold bytes that JSON text cannot carry.
std::string fetch_success_json(const VerifiedResult& result) {
  std::string body_b64 = base64_encode(result.body);
  std::string raw_b64 = base64_encode(result.raw);
  json::Writer w;
  w.begin_object();
  w.key("status").number(result.status);
  w.key("headers");
  proto::write_header_list(w, result.headers);
  w.key("body_b64").string(body_b64);
  w.key("raw_b64").string(raw_b64);
  w.key("proof");
  proto::write_proof(w, result.proof);
  w.end_object();
  return w.take();
}

}  // namespace qv::core
