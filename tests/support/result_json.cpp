// The result route's body, written with the project's JSON writer.
#include "support/result_json.hpp"

#include "proto/proof_signed.hpp"
#include "support/notary_signer.hpp"
#include "util/bytes.hpp"
#include "util/json_text.hpp"

namespace qv::test {

// Signs a proof in place and renders it with its body box as one JSON object. result_json does no
// signing itself, so sign_proof has to run first, after the proof's other fields are filled in.
void sign_proof(const NotarySigner& notary, proto::Proof& p) {
  p.pubkey = notary.public_key_hex();
  p.sig = hex_encode(notary.sign(proto::proof_signed_bytes(p)));
}

std::string result_json(const proto::Proof& p, const proto::BodyBox& b) {
  json::Writer w;
  w.begin_object().key("proof");
  proto::write_proof(w, p);
  w.key("body_box").begin_object();
  w.key("epk").string(b.epk).key("nonce").string(b.nonce).key("ct").string(b.ct);
  w.end_object().end_object();
  return w.take();
}

}  // namespace qv::test
