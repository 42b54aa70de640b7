// Test support: run a program to completion, or start one in the background and watch its
// standard error; children are ended by pid when their handle goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qv::test {

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal or timed out
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Environment changes for a child: a value sets, nullopt removes.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

ProcessResult run_process(const std::vector<std::string>& argv, const EnvChanges& env = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));

// As run_process; after each read, `watch` sees the child's pid and its standard error so far
// (to signal it once it reaches some point).
using OutputWatch = std::function<void(pid_t pid, const std::string& err)>;
ProcessResult run_process_watching(const std::vector<std::string>& argv, const EnvChanges& env,
                                   std::chrono::milliseconds timeout, const OutputWatch& watch);

// A background child with its stderr (and stdout) collected by a reader thread.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const EnvChanges& env = {});
  ~ChildProcess();  // SIGKILL if still running, then reaps it
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  // Waits until the collected stderr contains `needle`; true if seen before the timeout.
  bool wait_for_stderr(const std::string& needle,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::string stderr_text() const;
  std::string stdout_text() const;
  // Sends a signal; then wait_exit reaps the child, gives its exit code (-1 on signal) and
  // makes sure everything the child wrote has been read.
  void signal(int sig);
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  struct Impl;
  Impl* impl_;
  pid_t pid_ = -1;
};

// Path of the built qv-sidecar executable.
std::string sidecar_exe();

}  // namespace qv::test
