// The body the Relay API sends with a refusal, {"error":"<message>"}, for comparing whole
// bodies in the core tests.
#pragma once

#include <string>
#include <string_view>

namespace qv::test {

inline std::string error_body(std::string_view message) {
  return "{\"error\":\"" + std::string(message) + "\"}";
}

}  // namespace qv::test
