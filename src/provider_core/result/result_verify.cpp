// Verification of a notary result against its session, in the fixed order of checks.
#include "provider_core/result/result_verify.hpp"

#include <openssl/evp.h>

#include <array>

#include "proto/delivery_box.hpp"
#include "proto/ed25519.hpp"
#include "proto/proof_signed.hpp"
#include "proto/proto_error.hpp"
#include "provider_core/result/httpresp/response.hpp"
#include "util/saturating.hpp"

namespace qv::core {
namespace {

// Turns a posted proof and its sealed box into a VerifiedResult, or into the text of the first
// check that fails. The signature and the signing key are settled before the box is opened, and
// the opened bytes are then held against the proof's digests, protocol and status. The helpers
// shape refusals, decode fixed-length hex and hash. Nothing is kept between calls, since the clock
// reading and the session's expectations are passed in. The opening words of a refusal matter
// outside this code, because result_check_of picks the metric from them.
std::unexpected<std::string> reject(std::string text) {
  return std::unexpected(std::move(text));
}

// result_check_of matches this prefix and reads what follows as the field name: "alpn" counts as
// Protocol, another field such as "time" as Session. A change to the wording here has to be made
// there too.
std::unexpected<std::string> mismatch(std::string_view field) {
  return reject("proof does not match the session: " + std::string(field));
}

// A 32-byte key needs exactly 64 characters. Testing the length before decoding keeps the copy
// within `out`, which stays unchanged on failure.
template <std::size_t N>
bool hex_exact(std::string_view text, std::array<std::uint8_t, N>& out) {
  if (text.size() != 2 * N) return false;
  auto bytes = hex_decode(text);
  if (!bytes) return false;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return true;
}

// OpenSSL's SHA-256 uses the CPU's SHA extensions where present (several times libsodium's
// portable code on multi-megabyte responses).
std::string sha256_hex(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1)
    return {};  // never equal to a proof's 64-digit text
  // The digests are later compared as text, so a proof has to spell its hex in the same letter
  // case as hex_encode.
  return hex_encode(digest);
}

// Step 11: the proof's claims against the session, first difference wins.
std::optional<std::string_view> first_session_mismatch(const proto::Proof& p,
                                                       const ResultExpectations& s,
                                                       std::uint64_t now) {
  if (p.v != 1) return "v";
  if (p.task_id != s.task_id) return "task_id";
  if (p.op != s.op) return "op";
  if (p.provider != s.provider) return "provider";
  if (p.host != s.host) return "host";
  if (p.method != "GET") return "method";
  // Without a fixed path in the session, the path claimed by the proof is not compared here.
  if (s.path && p.path != *s.path) return "path";
  // Allows 30 seconds of clock difference at both ends. With created_unix 1000 and now 1100, times
  // 970 to 1130 pass, while 969 and 1131 are refused. Adding to the proof's time, instead of
  // subtracting from created_unix, avoids unsigned underflow for small values.
  if (saturating_add(p.time, 30) < s.created_unix || p.time > saturating_add(now, 30))
    return "time";
  // A missing expected list counts as a mismatch, so a null pointer can never let headers pass
  // unchecked.
  if (s.headers_before == nullptr || p.headers_before != *s.headers_before) return "headers_before";
  if (s.headers_after == nullptr || p.headers_after != *s.headers_after) return "headers_after";
  if (p.secret_len != s.secret_len) return "secret_len";
  if (p.tls_version != "TLSv1_3") return "tls_version";
  return std::nullopt;
}

}  // namespace

std::expected<VerifiedResult, std::string> verify_result(proto::ResultReq&& request,
                                                         const ResultExpectations& session,
                                                         const NotaryKeySet& keys,
                                                         std::uint64_t now) {
  const proto::Proof& proof = request.proof;

  // 5-7: the signature over the rebuilt signed form.
  std::array<std::uint8_t, 32> pubkey{};
  if (!hex_exact(proof.pubkey, pubkey))
    return reject(proto::ProtoError::bad_encoding("pubkey hex32").display());
  if (!proto::ed25519_point_decodes(pubkey))
    return reject(proto::ProtoError::invalid_point("ed25519 pubkey").display());
  std::array<std::uint8_t, 64> sig{};
  if (!hex_exact(proof.sig, sig))
    return reject(proto::ProtoError::bad_encoding("signature hex64").display());
  // Built from the same proof object that the later checks read, not from the text as it was
  // posted.
  const std::string signed_form = proto::proof_signed_bytes(proof);
  if (!proto::verify_strict(pubkey, as_bytes(signed_form), sig))
    return reject(proto::ProtoError::auth_failure("bad proof signature").display());

  // 8-9: trust and epoch at one reading of the clock.
  if (!keys.is_trusted_at(pubkey, now)) return reject("proof is signed by an untrusted key");
  if (!keys.proof_epoch_matches(pubkey, proof.epoch, now))
    return reject("proof epoch does not match the signing key's epoch");

  // 10: the box. Its text is released as soon as it has been decoded.
  auto opened =
      proto::open_delivery_box(session.delivery_secret, session.session_id, request.body_box);
  // Swapping with an empty temporary hands the buffer back at once, where clear() would usually
  // keep its capacity. Result bodies may reach 24 MiB, so this matters before the response is
  // parsed.
  std::string().swap(request.body_box.ct);
  if (!opened) return reject("body_box: " + opened.error().display());
  Bytes plaintext = std::move(*opened);

  // 11: the proof against the session.
  if (auto field = first_session_mismatch(proof, session, now)) return mismatch(*field);

  // 12-13: the delivered bytes.
  if (sha256_hex(plaintext) != proof.response_sha256)
    return reject("response_sha256 does not match the delivered response");
  // Comes after the digest comparison, so bytes that differ from the proof's response_sha256 never
  // reach the parser.
  auto parsed = parse_delivered_response(as_text(plaintext));
  if (!parsed) return reject("response: " + parsed.error());

  // 14-17: consistency of protocol, body and status.
  if (proof.alpn != (parsed->is_http2 ? "h2" : "http/1.1")) return mismatch("alpn");
  // Skipped when tag1 did not run. With "h1" the right side is false, so an HTTP/2 response is
  // refused; with "h2" an HTTP/1.1 response is.
  if (session.tag1_proto && parsed->is_http2 != (*session.tag1_proto == "h2"))
    return reject("delivered response does not match the protocol announced in tag1");
  // A second digest, over the body after decoding; response_sha256 covered the whole response as
  // delivered.
  if (sha256_hex(parsed->body) != proof.body_sha256)
    return reject("body_sha256 does not match the decoded body");
  if (parsed->status != proof.status)
    return reject("proof status does not match the response status line");

  // 18.
  VerifiedResult result;
  result.headers = std::move(parsed->headers);
  result.body = std::move(parsed->body);
  result.raw = std::move(plaintext);
  result.status = parsed->status;
  // Has to follow the last comparison, because `proof` is a reference to this same object.
  result.proof = std::move(request.proof);
  return result;
}

}  // namespace qv::core
