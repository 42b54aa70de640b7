// sd_notify messages to systemd and the watchdog thread that feeds it.
#include "sidecar/service_manager.hpp"

#include <systemd/sd-daemon.h>

#include <exception>

#include "util/log.hpp"
#include "util/thread.hpp"

namespace qv::sidecar {

void notify_ready(const std::string& status) {
  // Each line of the message is a separate assignment, so status has to be a single line.
  const std::string message = "READY=1\nSTATUS=" + status;
  ::sd_notify(0, message.c_str());
}

void notify_stopping() {
  ::sd_notify(0, "STOPPING=1\nSTATUS=shutting down");
}

std::unique_ptr<ServiceWatchdog> ServiceWatchdog::start(Beat beat) {
  std::uint64_t usec = 0;
  // A result of 0 means no watchdog is asked of this process, and a negative one is an error; both
  // end in no thread.
  if (::sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return nullptr;
  std::unique_ptr<ServiceWatchdog> dog(new ServiceWatchdog());
  const auto timeout = std::chrono::microseconds(usec);
  // The thread holds a plain pointer to the object. That holds because the object stays at its
  // heap address when the unique_ptr moves, and the destructor joins the thread before the members
  // go.
  auto thread = spawn_named("qv-watchdog", [self = dog.get(), beat = std::move(beat), timeout] {
    try {
      self->run(beat, timeout);
    } catch (const std::exception& e) {
      log::sidecar().error("watchdog thread failed: {}", log::outside(e.what()));
    } catch (...) {
      log::sidecar().error("watchdog thread failed");
    }
  });
  if (!thread) {
    log::sidecar().error("cannot start the watchdog thread: {}", thread.error().message());
    return nullptr;
  }
  dog->thread_ = std::move(*thread);
  log::sidecar().info("watchdog on: the request loop must run at least every {} ms",
                      std::chrono::duration_cast<std::chrono::milliseconds>(timeout / 2).count());
  return dog;
}

ServiceWatchdog::~ServiceWatchdog() {
  {
    // Setting the flag under the mutex keeps the wake-up from falling between run's check of stop_
    // and its wait.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// With a timeout of 30 s it checks every 7.5 s and feeds while the beat is younger than 15 s. A
// stall is logged once, not at each check, and the checks go on, so feeding resumes if the loop
// recovers in time.
void ServiceWatchdog::run(Beat beat, std::chrono::microseconds timeout) {
  const auto period = timeout / 4;
  const auto stale_after = timeout / 2;
  bool stalled = false;
  std::unique_lock lock(mutex_);
  while (!stop_) {
    const auto age = std::chrono::steady_clock::now() - beat();
    if (age < stale_after) {
      ::sd_notify(0, "WATCHDOG=1");
      if (stalled) log::sidecar().info("the request loop runs again; watchdog fed");
      stalled = false;
    } else if (!stalled) {
      log::sidecar().error("the request loop has not run for {} ms: watchdog no longer fed",
                           std::chrono::duration_cast<std::chrono::milliseconds>(age).count());
      stalled = true;
    }
    // Waiting releases the mutex, which lets the destructor set stop_; the predicate ends the wait
    // early on a stop and ignores spurious wake-ups.
    wake_.wait_for(lock, period, [this] { return stop_; });
  }
}

}  // namespace qv::sidecar
