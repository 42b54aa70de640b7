// Runs a server process to its serving point, then terminates it with SIGTERM.
#include "support/serving_process.hpp"

#include <signal.h>

namespace qv::test {

ProcessResult run_until_serving(const std::vector<std::string>& argv, const EnvChanges& env,
                                const std::string& serving_line,
                                std::chrono::milliseconds timeout) {
  bool terminated = false;
  return run_process_watching(argv, env, timeout, [&](pid_t pid, const std::string& err) {
    if (!terminated && err.find(serving_line) != std::string::npos) {
      terminated = true;
      kill(pid, SIGTERM);
    }
  });
}

}  // namespace qv::test
