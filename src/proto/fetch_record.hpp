// Header lists and the request layout a fetch stores in its session: the public headers around
// the secret block, and the secret block in its HTTP/1.1 and HPACK forms.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "util/bytes.hpp"

namespace qv::proto {

// (name, value) pairs exactly as the handler sent them: case kept, no trimming, duplicates kept.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct FetchRecord {
  HeaderList headers_before;
  HeaderList headers_after;
  SecretBytes secret_h1;  // "Name: value\r\n" per secret header, 0..2048 bytes
  SecretBytes secret_h2;  // HPACK block of the secret headers, 0..2048 bytes
};

}  // namespace qv::proto
