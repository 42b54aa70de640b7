// When a shrinking pool gives freed heap memory back: after a batch of ended threads, when the
// pool is back at its base, and, while work keeps it above its base, once endings have settled.
#include "util/heap_trim.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace qv {
namespace {

using std::chrono::milliseconds;

// One step of a pool's life: a thread ending with `live` left, or a job finishing.
struct TrimStep {
  bool thread_end;
  std::size_t live;  // thread ends only
  int at_ms;
  bool trims;
};

struct TrimCase {
  std::string name;
  std::vector<TrimStep> steps;
};

TEST(ShrinkTrim, TrimsAfterABatchAtTheBaseAndOnceEndingsHaveSettled) {
  constexpr std::size_t kBase = 2;
  const std::vector<TrimCase> cases = {
      {"a batch of four endings above the base",
       {{true, 9, 0, false}, {true, 8, 1, false}, {true, 7, 2, false}, {true, 6, 3, true}}},
      {"back at the base after one ending", {{true, 3, 0, false}, {true, 2, 1, true}}},
      {"the tail above the base, trimmed by a job once settled",
       {{true, 5, 0, false},
        {false, 0, 500, false},   // endings not settled yet
        {false, 0, 1000, true},   // settled: the tail is trimmed
        {false, 0, 1500, false},  // nothing ended since
        {false, 0, 5000, false}}},
      {"a later ending restarts the settle time",
       {{true, 5, 0, false},
        {true, 4, 900, false},
        {false, 0, 1000, false},
        {false, 0, 1900, true}}},
      {"jobs alone never trim", {{false, 0, 0, false}, {false, 0, 10000, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShrinkTrim trim(4, milliseconds(1000));
    const auto t0 = ShrinkTrim::Clock::now();
    std::size_t expected_trims = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const TrimStep& s = c.steps[i];
      const auto at = t0 + milliseconds(s.at_ms);
      const bool trimmed =
          s.thread_end ? trim.thread_ended(s.live, kBase, at) : trim.job_finished(at);
      EXPECT_EQ(trimmed, s.trims) << "step " << i;
      expected_trims += s.trims ? 1 : 0;
    }
    EXPECT_EQ(trim.trims(), expected_trims);
  }
}

}  // namespace
}  // namespace qv
