// Thread naming and spawning without exceptions crossing module boundaries.
#include "util/thread.hpp"

#include <pthread.h>

#include <system_error>

namespace qv {
namespace {
thread_local std::string t_full_name;
}

void set_current_thread_name(std::string_view full_name) {
  t_full_name.assign(full_name);
  std::string os_name(full_name.substr(0, 15));
  pthread_setname_np(pthread_self(), os_name.c_str());
}

const std::string& current_thread_name() {
  return t_full_name;
}

Result<std::thread> spawn_named(std::string name, std::function<void()> body) {
  try {
    return std::thread([name = std::move(name), body = std::move(body)]() mutable {
      set_current_thread_name(name);
      body();
    });
  } catch (const std::exception& e) {  // system_error, or no memory for the thread's state
    return fail(e.what());
  }
}

}  // namespace qv
