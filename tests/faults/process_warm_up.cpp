// Starts what a process starts only once (a sanitizer's helper thread, libcurl's global state)
// before any fault test takes its baseline of threads and descriptors.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <thread>

namespace qv::test {
namespace {

class WarmUp : public ::testing::Environment {
 public:
  void SetUp() override {
    std::thread([] {}).join();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  }
};
[[maybe_unused]] ::testing::Environment* const kWarmUp =
    ::testing::AddGlobalTestEnvironment(new WarmUp);

}  // namespace
}  // namespace qv::test
