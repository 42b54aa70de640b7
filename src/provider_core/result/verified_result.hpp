// The accepted notary result that a session's waiting fetch call receives, and the JSON of the
// fetch call's success reply built from it.
#pragma once

#include <cstdint>
#include <string>

#include "proto/fetch_record.hpp"
#include "proto/records.hpp"
#include "util/bytes.hpp"

namespace qv::core {

struct VerifiedResult {
  proto::HeaderList headers;  // the final response's headers
  Bytes body;                 // the decoded body
  Bytes raw;                  // the whole delivered response (the box plaintext)
  // The proof as posted (v is 1 and its status equals `status` after verification): task_id,
  // op, provider, host, method, path, header lists, TLS facts, digests, pubkey, sig, time,
  // epoch, secret_len.
  proto::Proof proof;
  std::uint16_t status = 0;  // the parsed response status
};

// {"status":..,"headers":[[n,v],..],"body_b64":"..","raw_b64":"..","proof":{22 members}}
std::string fetch_success_json(const VerifiedResult& result);

}  // namespace qv::core
