// The drain's wait: whether sessions are left is read every 50 ms, in between the stop signals
// are waited for with sigtimedwait. The sessions made meanwhile are read from the opened-sessions
// counter.
#include "sidecar/drain.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "util/log.hpp"
#include "util/metrics.hpp"

namespace qv::sidecar {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPoll = std::chrono::milliseconds(50);

// Waits up to `wait` for a stop signal; gives it, or 0 when none came.
int wait_for_signal(const sigset_t& signals, std::chrono::nanoseconds wait) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(secs.count());
  ts.tv_nsec = static_cast<long>((wait - secs).count());
  const int sig = sigtimedwait(&signals, nullptr, &ts);
  return sig > 0 ? sig : 0;  // EAGAIN (time up) or EINTR: no signal
}

}  // namespace

std::string_view stop_signal_name(int sig) {
  return sig == SIGINT ? "SIGINT" : "SIGTERM";
}

void drain_sessions(SidecarHandle& handle, std::chrono::seconds limit,
                    const sigset_t& stop_signals) {
  handle.begin_drain();
  const std::size_t at_start = handle.sessions_open();
  const std::uint64_t opened_before = metrics::registry().sessions_opened.value();
  log::sidecar().info("draining: {} sessions open, waiting up to {} s", at_start, limit.count());
  const auto deadline = Clock::now() + limit;
  while (!handle.drained()) {
    const auto now = Clock::now();
    if (now >= deadline) {
      log::sidecar().info("drain time of {} s is up", limit.count());
      break;
    }
    const auto wait = std::min<std::chrono::nanoseconds>(kPoll, deadline - now);
    const int sig = wait_for_signal(stop_signals, wait);
    if (sig == SIGHUP) {
      handle.reload();  // a reload during the drain leaves the drain as it is
    } else if (sig != 0) {
      log::sidecar().info("{} received, ending the drain", stop_signal_name(sig));
      break;
    }
  }
  // Sessions made during the drain came from opens already past the drain check.
  const std::uint64_t made = metrics::registry().sessions_opened.value() - opened_before;
  const std::size_t left = handle.sessions_open();
  const std::uint64_t total = at_start + made;
  const std::uint64_t finished = total > left ? total - left : 0;
  log::sidecar().info("drain ended: {} sessions finished, {} left to close", finished, left);
}

}  // namespace qv::sidecar
