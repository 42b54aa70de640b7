// Process flow: logging first, then options and configuration, start-up, serving until SIGINT
// or SIGTERM (SIGHUP reloads), the drain (with --drain-timeout-secs), and the orderly shutdown;
// systemd is told each step. `qv-sidecar probe` runs the probe mode instead (probe.hpp).
#include "sidecar/run_main.hpp"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "sidecar/args.hpp"
#include "sidecar/config.hpp"
#include "sidecar/drain.hpp"
#include "sidecar/fatal.hpp"
#include "sidecar/probe.hpp"
#include "sidecar/service_manager.hpp"
#include "sidecar/startup.hpp"
#include "util/heap_trim.hpp"
#include "util/log.hpp"

namespace qv::sidecar {

namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// Blocks until SIGINT or SIGTERM arrives (they are blocked in every thread) and returns it;
// each SIGHUP before that reloads and the wait goes on.
int wait_for_stop_signal(const sigset_t& set, SidecarHandle& handle) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig != SIGHUP) return sig;
    handle.reload();
  }
}

}  // namespace

int run_main(int argc, char** argv) {
  // `qv-sidecar probe ...` asks the operator listener once and exits; it starts no server.
  if (argc >= 2 && std::string_view(argv[1]) == kProbeCommand) return run_probe(argc - 1, argv + 1);
  // Before any thread exists: a flood's threads must not leave an arena each behind.
  limit_heap_arenas();
  // Writes to closed sockets must fail with an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Blocked before any thread exists, so every thread inherits the mask and only the main
  // thread's sigwait sees the stop signals.
  const sigset_t signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  log::init_logging();

  auto args = parse_args(argc, argv);
  if (!args) return args.error();
  auto log_format = log_format_from(*args);
  if (!log_format) report_fatal(log_format.error());
  log::set_format(*log_format);
  auto config = build_config(*args);
  if (!config) report_fatal(config.error());

  auto handle = start(*config);
  if (!handle) report_fatal(handle.error());
  notify_ready("serving on " + handle->public_address().to_string());
  auto watchdog = ServiceWatchdog::start([h = &*handle] { return h->request_loop_beat(); });

  const int sig = wait_for_stop_signal(signals, *handle);
  if (config->drain_timeout.count() == 0) {
    log::sidecar().info("{} received, shutting down", stop_signal_name(sig));
    notify_stopping();
  } else {
    // Until the sessions are done, the drain time is up, or a second stop signal comes. systemd
    // hears STOPPING=1 at once: the unit is on its way down from the first signal.
    log::sidecar().info("{} received", stop_signal_name(sig));
    notify_stopping();
    drain_sessions(*handle, config->drain_timeout, signals);
    log::sidecar().info("shutting down");
  }
  watchdog.reset();
  // From here a second signal ends the process at once with the default action, and SIGHUP
  // is ignored.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGHUP, SIG_IGN);
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);

  handle->shutdown();
  log::sidecar().info("shutdown complete");
  log::sidecar().flush();
  std::fflush(nullptr);
  // Threads that outlive the shutdown (a handler call still waiting for its handler) must not
  // race the destruction of static objects: leave without running it.
  std::_Exit(0);
}

}  // namespace qv::sidecar
