// The precomputation budget on the failure path: an allocation that fails while a
// precomputation is being set up gives its share of the budget back, so the budget never
// shrinks for good.
#include <gtest/gtest.h>

#include <new>

#include "alloc_fault.hpp"
#include "proto/tag/ot_precompute.hpp"
#include "provider_core/tag/tag1_precompute.hpp"

namespace {

using qv::core::Tag1Precomputer;
using qv::proto::tag::OtPrecomputation;

TEST(PrecomputeBudgetFault, AFailedSetUpGivesItsShareOfTheBudgetBack) {
  constexpr std::size_t kOts = 64;
  // Room for exactly one precomputation of kOts.
  Tag1Precomputer precomputer(
      {.max_running = 1, .budget_bytes = OtPrecomputation::bytes_for(kOts)});

  // The first allocation after the budget is reserved fails.
  bool threw = false;
  qv::test::arm_allocation_fault("", 1);
  try {
    (void)precomputer.start(kOts);
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  qv::test::disarm_allocation_fault();
  ASSERT_TRUE(threw);
  EXPECT_EQ(precomputer.figures().held_bytes, 0u);

  // The whole budget is there for the next session.
  auto values = precomputer.start(kOts);
  ASSERT_TRUE(values) << "the budget shrank after the failure";
  values->cancel();
}

}  // namespace
