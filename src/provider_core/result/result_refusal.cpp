// The refusal texts of the result route mapped to the check that produced them.
#include "provider_core/result/result_refusal.hpp"

namespace qv::core {

metrics::ResultCheck result_check_of(std::string_view refusal) {
  using metrics::ResultCheck;
  constexpr std::string_view kSessionMismatch = "proof does not match the session: ";
  if (refusal.starts_with("bad ResultReq")) return ResultCheck::Request;
  if (refusal.starts_with(kSessionMismatch)) {
    return refusal.substr(kSessionMismatch.size()) == "alpn" ? ResultCheck::Protocol
                                                             : ResultCheck::Session;
  }
  if (refusal.starts_with("proof is signed by an untrusted key")) return ResultCheck::UntrustedKey;
  if (refusal.starts_with("proof epoch")) return ResultCheck::Epoch;
  if (refusal.starts_with("body_box:")) return ResultCheck::BodyBox;
  if (refusal.starts_with("response_sha256")) return ResultCheck::ResponseDigest;
  if (refusal.starts_with("response: ")) return ResultCheck::Response;
  if (refusal.starts_with("delivered response does not match the protocol"))
    return ResultCheck::Protocol;
  if (refusal.starts_with("body_sha256")) return ResultCheck::BodyDigest;
  if (refusal.starts_with("proof status")) return ResultCheck::Status;
  // The key and signature checks come first and speak of the pubkey or the signature.
  if (refusal.find("pubkey") != std::string_view::npos ||
      refusal.find("signature") != std::string_view::npos)
    return ResultCheck::Signature;
  return ResultCheck::Other;
}

}  // namespace qv::core
