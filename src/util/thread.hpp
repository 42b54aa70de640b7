// Named threads: the OS name is cut to Linux's 15 bytes, the full name is kept for logs.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "util/error.hpp"

namespace qv {

// Sets the calling thread's name (truncated for the OS) and remembers the full one.
void set_current_thread_name(std::string_view full_name);

// The full name given to set_current_thread_name on this thread, or "" if none.
const std::string& current_thread_name();

// Starts a thread that first names itself. Failure to start is an error value (the system's
// message), never an exception.
Result<std::thread> spawn_named(std::string name, std::function<void()> body);

}  // namespace qv
