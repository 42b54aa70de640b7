// tag1's computation: encrypt record B with the notary's keystream and run one OT (receiver
// side, Ristretto255) per ciphertext bit. The OTs are independent and are spread over worker
// threads; the split never changes the result for a given random source.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "proto/proto_error.hpp"
#include "proto/tag/tag_secrets.hpp"
#include "util/bytes.hpp"

namespace qv::proto::tag {

enum class RecordProtocol : std::uint8_t { H1, H2 };

// Fills `out` (64 bytes per OT) with the random bytes of OTs first_ot, first_ot + 1, ...
// The default draws from the OS; tests pass a deterministic source keyed by OT index.
using OtRandomSource = std::function<void(std::size_t first_ot, std::span<std::uint8_t> out)>;

class OtPrecomputation;

struct OtOptions {
  unsigned workers = 0;   // threads including the caller's; 0: one per core
  OtRandomSource random;  // empty: the OS random source
  // Values drawn ahead for this session (same random source), or null. Only a call that gets
  // past every input check takes values from it; each chunk it takes is wiped after use.
  OtPrecomputation* precomputed = nullptr;
};

struct Tag1Output {
  Bytes reply;  // enc(B_0) || enc(B_1) || ...: the tag1 reply body
  TagSecrets secrets;
};

// Refusals (ProtoError): session id and record-B shape (BadLength/BadEncoding), keystream
// length and hex, ot_a hex, ot_a not a canonical Ristretto255 encoding or the identity.
ProtoResult<Tag1Output> ot_receiver(std::string_view session_id,
                                    std::span<const std::uint8_t> record_b, RecordProtocol protocol,
                                    std::string_view keystream_hex, std::string_view ot_a_hex,
                                    const OtOptions& options = {});

// Worker count used when OtOptions::workers is 0.
unsigned default_ot_workers(std::size_t n_ot);

}  // namespace qv::proto::tag
