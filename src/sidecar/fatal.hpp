// Fatal error reporting: "Error: " with the chain of causes on standard error, exit status 1.
#pragma once

#include <string>

#include "util/error.hpp"

namespace qv::sidecar {

// The exact text report_fatal writes (without exiting), for tests and for report_fatal itself.
std::string format_fatal(const Error& error);

[[noreturn]] void report_fatal(const Error& error);

}  // namespace qv::sidecar
