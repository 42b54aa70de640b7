// The local handler as a separate process that a test can kill mid-call: this test executable
// started again with QV_FAULT_HANDLER_MODE set. It serves /handle on a loopback port and, in
// "fetch" mode, calls /local/fetch for the session before it waits; in "hang" mode it only
// waits; in "half" mode it writes the reply head and half of the body, then stalls. It never
// completes a /handle reply on its own.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "support/process.hpp"

namespace qv::test {

class HandlerProcess {
 public:
  enum class Mode { Hang, Fetch, HalfReply };
  // nullptr when the process did not come up.
  static std::unique_ptr<HandlerProcess> start(Mode mode);

  const std::string& url() const { return url_; }
  pid_t pid() const { return child_->pid(); }
  // True once the process has received a /handle call (in "half" mode: and has written half of
  // its reply).
  bool wait_handle_received(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // SIGKILL, then reaps it.
  void kill();
  std::string log() const { return child_->stderr_text(); }

 private:
  std::unique_ptr<test::ChildProcess> child_;
  Mode mode_ = Mode::Hang;
  std::string url_;
};

}  // namespace qv::test
