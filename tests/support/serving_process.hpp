// Test support: run the sidecar until it is serving, then stop it with SIGTERM and collect
// everything it wrote; a run that ends on its own (a refusal) is collected the same way.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace qv::test {

// The line that ends a successful start-up.
inline constexpr const char* kServingLine = "control API on ";

// Runs argv; once its standard error contains `serving_line`, sends SIGTERM. Returns when the
// process has ended and both output pipes are closed (or kills it after `timeout`).
ProcessResult run_until_serving(const std::vector<std::string>& argv, const EnvChanges& env = {},
                                const std::string& serving_line = kServingLine,
                                std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace qv::test
