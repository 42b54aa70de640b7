// The exact bytes a notary's proof signature covers: compact JSON of the first 21 proof
// members in canonical order, with the proof's own fixed escaping (not a general JSON writer's).
#pragma once

#include <string>

#include "proto/records.hpp"

namespace qv::proto {

// Rebuilt from the parsed values, never from the posted text.
std::string proof_signed_bytes(const Proof& proof);

// Appends `text` in double quotes with the signed form's escaping: \" \\ \b \t \n \f \r, other
// bytes below 0x20 as \u00xx (lower-case hex), everything else (0x7F, non-ASCII, "/") copied.
void append_signed_text(std::string& out, std::string_view text);

}  // namespace qv::proto
