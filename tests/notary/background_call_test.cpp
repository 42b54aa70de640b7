// The notary's calls beside the session's own: the value comes back to the taking thread, the
// call runs on another thread, and an exception out of the call reaches the taker instead of
// ending the process.
#include "notary/background_call.hpp"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <thread>

namespace {

using qv::notary::BackgroundCall;

TEST(BackgroundCall, HandsTheValueOverAndRunsBesideTheCaller) {
  const auto caller = std::this_thread::get_id();
  BackgroundCall<std::thread::id> call([] { return std::this_thread::get_id(); });
  EXPECT_NE(call.take(), caller);
}

TEST(BackgroundCall, AnExceptionOfTheCallReachesTheTaker) {
  BackgroundCall<int> call([]() -> int { throw std::bad_alloc(); });
  EXPECT_THROW((void)call.take(), std::bad_alloc);
  // Not taken: it is joined when it goes, and its exception is dropped with it.
  BackgroundCall<int> dropped([]() -> int { throw std::runtime_error("dropped"); });
}

}  // namespace
