// Test support: the body a notary posts to a session's result route (a signed proof and the box
// that holds the response for the provider), and the proof's signature by a test notary.
#pragma once

#include <string>

#include "proto/records.hpp"

namespace qv::test {

class NotarySigner;

// Sets the proof's pubkey to the notary's and signs the proof's signed bytes.
void sign_proof(const NotarySigner& notary, proto::Proof& proof);

// {"proof":{...},"body_box":{"epk":...,"nonce":...,"ct":...}}
std::string result_json(const proto::Proof& proof, const proto::BodyBox& box);

}  // namespace qv::test
