// Telling systemd (a Type=notify unit) how the sidecar is doing: ready once it serves, stopping
// when the orderly shutdown begins, and a watchdog fed only while the request loop runs. When
// systemd did not start the process (no NOTIFY_SOCKET, no WATCHDOG_USEC) nothing is sent and no
// thread is started.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qv::sidecar {

// READY=1 with STATUS=`status`: every listener is bound and the notary keys are loaded.
void notify_ready(const std::string& status);
// STOPPING=1: the orderly shutdown has begun.
void notify_stopping();

// The "qv-watchdog" thread: while systemd asks for a watchdog (WatchdogSec=, passed as
// WATCHDOG_USEC for this process), it sends WATCHDOG=1 every quarter of that time, but only
// while the latest beat is younger than half of it; a request loop that stalls stops the pings
// and systemd ends and restarts the service. Destroying it stops and joins the thread.
class ServiceWatchdog {
 public:
  using Beat = std::function<std::chrono::steady_clock::time_point()>;

  // Null when systemd asks for no watchdog, or when the thread cannot start (logged).
  static std::unique_ptr<ServiceWatchdog> start(Beat beat);

  ServiceWatchdog(const ServiceWatchdog&) = delete;
  ServiceWatchdog& operator=(const ServiceWatchdog&) = delete;
  ~ServiceWatchdog();

 private:
  ServiceWatchdog() = default;
  void run(Beat beat, std::chrono::microseconds timeout);

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace qv::sidecar
