// A call that runs on a thread of its own while the session goes on with other calls, joined
// when its value is taken or when the object goes. Every call run this way is bounded by its own
// deadline, so the join is too. Where no thread can be started the call runs at once, in place.
// An exception out of the call (out of memory) ends only the call: take() throws it on the
// taking thread, as the call would have there.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace qv::notary {

template <class T>
class BackgroundCall {
 public:
  explicit BackgroundCall(std::function<T()> work) : work_(std::move(work)) {
    try {
      thread_ = std::thread([this] {
        try {
          value_.emplace(work_());
        } catch (...) {
          error_ = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      value_.emplace(work_());
    }
  }
  ~BackgroundCall() { join(); }
  BackgroundCall(const BackgroundCall&) = delete;
  BackgroundCall& operator=(const BackgroundCall&) = delete;

  // Waits for the call and hands its value over (once).
  T take() {
    join();
    if (error_) std::rethrow_exception(error_);
    return std::move(*value_);
  }

 private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::function<T()> work_;
  std::optional<T> value_;
  std::exception_ptr error_;
  std::thread thread_;  // last: started once the members it uses exist
};

}  // namespace qv::notary
