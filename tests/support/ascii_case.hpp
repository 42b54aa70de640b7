// Test support: comparing header names, which are case-insensitive ASCII.
#pragma once

#include <algorithm>
#include <cctype>
#include <string_view>

namespace qv::test {

inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace qv::test
