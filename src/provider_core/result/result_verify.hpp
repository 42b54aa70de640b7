// The checks that decide whether a notary's result is accepted for a session: signature, trust
// and epoch of the signing key, the delivery box, the proof against the session, the response
// digest, parsing, protocol and status consistency. A pure function over plain inputs; the
// route action deliver_result supplies them from the session and records the outcome.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "proto/fetch_record.hpp"
#include "proto/records.hpp"
#include "provider_core/keys/notary_keys.hpp"
#include "provider_core/result/verified_result.hpp"

namespace qv::core {

// What verification needs from the session (copied or borrowed at the state-lock step).
struct ResultExpectations {
  std::string_view session_id;
  std::span<const std::uint8_t> delivery_secret;  // 32 bytes
  std::string_view task_id;
  std::string_view op;
  std::string_view provider;
  std::string_view host;
  std::optional<std::string_view> path;  // present when the op fixes the request path
  std::uint64_t created_unix = 0;
  const proto::HeaderList* headers_before = nullptr;
  const proto::HeaderList* headers_after = nullptr;
  std::uint64_t secret_len = 0;                // the HTTP/1 secret block's length
  std::optional<std::string_view> tag1_proto;  // "h1" or "h2" when tag1 ran
};

// Runs the checks in their fixed order and stops at the first failure, whose text is the
// rejection (for example "proof does not match the session: time"). `now` is whole Unix
// seconds, read once by the caller. The request is consumed: its box ciphertext becomes the
// result's raw bytes without another copy.
std::expected<VerifiedResult, std::string> verify_result(proto::ResultReq&& request,
                                                         const ResultExpectations& session,
                                                         const NotaryKeySet& keys,
                                                         std::uint64_t now);

}  // namespace qv::core
