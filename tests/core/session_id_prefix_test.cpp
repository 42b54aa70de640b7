// Session ids of an instance with a prefix: the prefix first, the rest still random, the format
// unchanged.
#include <gtest/gtest.h>

#include <set>

#include "provider_core/session/session.hpp"

namespace {

TEST(SessionIdPrefix, StartsWithThePrefixAndStaysRandomHex) {
  for (std::string prefix : {"", "0", "a1", "f0e", "beef"}) {
    SCOPED_TRACE(prefix);
    std::set<std::string> seen;
    std::set<char> next_digits;
    for (int i = 0; i < 64; ++i) {
      auto id = qv::core::new_session_id(prefix);
      EXPECT_TRUE(qv::core::is_session_id(id)) << id;
      EXPECT_TRUE(id.starts_with(prefix)) << id;
      seen.insert(id);
      next_digits.insert(id[prefix.size()]);
    }
    EXPECT_EQ(seen.size(), 64u);
    // The digit after the prefix is random too (64 draws of 16 values: far more than 1).
    EXPECT_GT(next_digits.size(), 1u);
  }
}

}  // namespace
