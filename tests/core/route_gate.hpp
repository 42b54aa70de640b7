// A gate that routes or actions under test stop at until the test opens it, with a count of
// those waiting at it (and of the scripted routes running), so a test can hold requests in
// flight and let them go when it chooses. Every wait is bounded.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace qv::test {

class RouteGate {
 public:
  void open();
  void close();
  // Called by a route: waits until the gate opens.
  void pass();
  // Waits until `n` routes have reached the gate (at most 10 s); false otherwise.
  bool wait_waiting(std::size_t n);
  std::atomic<int> running{0};  // routes of any kind that have not returned yet

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::size_t waiting_ = 0;
};

}  // namespace qv::test
