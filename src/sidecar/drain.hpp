// The drain between the first stop signal and the shutdown: new opens are refused, open
// sessions are given time to finish, and the wait ends early on a second stop signal.
#pragma once

#include <signal.h>

#include <chrono>
#include <string_view>

#include "sidecar/startup.hpp"

namespace qv::sidecar {

// "SIGINT" or "SIGTERM" (the stop signals' names in the logs).
std::string_view stop_signal_name(int sig);

// Begins the drain on `handle` and returns when no session is open any more, when `limit` has
// passed, or when one of `stop_signals` (blocked in every thread) arrives. Logs how many
// sessions were open at the start, and how many finished and how many are left for the
// shutdown to close.
void drain_sessions(SidecarHandle& handle, std::chrono::seconds limit,
                    const sigset_t& stop_signals);

}  // namespace qv::sidecar
