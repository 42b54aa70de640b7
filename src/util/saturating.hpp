// Unsigned arithmetic that stops at the type's maximum instead of wrapping: for deadlines and
// limits computed from outside values or operator settings.
#pragma once

#include <cstdint>
#include <limits>

namespace qv {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace qv
