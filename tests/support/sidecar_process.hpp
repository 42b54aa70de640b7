// Test support: the qv-sidecar executable run for real. Its environment with every QV_ variable
// removed (so the caller's cannot leak in), the addresses its start-up lines report, and a
// running instance, ended by pid when its handle goes away.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace qv::test {

// The start of the line that ends a successful start-up, and the text that ends its address.
inline constexpr const char* kControlLine = "control API on ";
inline constexpr const char* kControlAddressEnd = " (loopback only)";
// The public listening line begins with the first; its address lies between the other two.
inline constexpr const char* kRelayLine = "qv-relay/2 sidecar for ";
inline constexpr const char* kListeningOn = " listening on ";
inline constexpr const char* kListeningAddressEnd = ", ops: ";

// The names of every QV_ variable in this process's environment.
std::vector<std::string> qv_environment_names();

// Every QV_ variable of this process's environment set to be removed (so the caller's cannot
// leak in, whichever option it names), then `extra` applied.
EnvChanges clean_sidecar_env(const EnvChanges& extra = {});

// The text between `prefix` and the next occurrence of `until` in the first line containing
// `prefix`, or nullopt.
std::optional<std::string> text_after(const std::string& log, const std::string& prefix,
                                      const std::string& until);

// The port of an "ADDR:PORT" text (IPv6 in brackets); 0 when there is none.
std::uint16_t port_of(const std::string& address);

// A qv-sidecar process waited for until it serves (or gives up after `start_wait`).
struct RunningSidecar {
  // `args` follow the executable's path.
  explicit RunningSidecar(const std::vector<std::string>& args, const EnvChanges& env = {},
                          std::chrono::milliseconds start_wait = std::chrono::seconds(15));
  std::string public_url(const std::string& path = "") const {
    return "http://" + public_address + path;
  }

  ChildProcess child;
  bool serving = false;
  std::string public_address;   // as logged, e.g. "127.0.0.1:40123"
  std::string control_address;  // as logged
};

}  // namespace qv::test
