// Under ThreadSanitizer: starts the runtime's own background thread before any test runs. The
// runtime starts that thread when the program creates its first thread and keeps it to the end,
// so a test that takes the process's thread count as its baseline before its first thread would
// otherwise count one thread too many afterwards. The thread-sanitizer build links this file into
// every test executable (tests/CMakeLists.txt); elsewhere it does nothing.
#include <thread>

namespace {

bool start_sanitizer_background_thread() {
#if defined(__SANITIZE_THREAD__)
  std::thread([] {}).join();
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  std::thread([] {}).join();
#endif
#endif
  return true;
}

}  // namespace

extern "C" const bool qv_thread_sanitizer_warmed_up = start_sanitizer_background_thread();
