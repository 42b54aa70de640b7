// Fatal error reporting: "Error: " with the chain of causes on standard error (or one JSON object
// with --log-format json), exit status 1.
#pragma once

#include <string>

#include "util/error.hpp"

namespace qv::sidecar {

// The exact text report_fatal writes in the text layout (without exiting), for tests and for
// report_fatal itself; control characters in the message and causes are escaped.
std::string format_fatal(const Error& error);

// The JSON layout's line: {"ts":…,"level":"error","target":"qv_sidecar","msg":…,"causes":[…]},
// "causes" only when there are some.
std::string format_fatal_json(const Error& error);

// Writes the error in the current log layout and ends the process with status 1.
[[noreturn]] void report_fatal(const Error& error);

}  // namespace qv::sidecar
