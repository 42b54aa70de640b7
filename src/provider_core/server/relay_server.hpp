// provider_core/server (floor 7, the top): the Relay API server as a whole: its configuration and
// its start and shutdown (here). Uses: every other folder. Used by: sidecar/.
//
// The Relay API server: owns the shared state, the bound public HTTP server and the threads
// qv-accept (admission loop) and qv-reaper (session expiry). Releasing it shuts it down:
// admission stops, every session is closed with "server shutting down", threads are joined.
#pragma once

#include <memory>
#include <thread>
#include <utility>

#include "provider_core/admission/admission.hpp"
#include "provider_core/admission/request_loop.hpp"
#include "provider_core/server/relay_server_config.hpp"
#include "provider_core/state/relay_server_state.hpp"
#include "util/error.hpp"

namespace qv::core {

class RelayServer {
 public:
  // Settings that prepare() has checked and adjusted; only prepare() makes them, so that the
  // adjustment runs once.
  class Prepared {
    friend class RelayServer;
    explicit Prepared(RelayServerSettings settings) : settings_(std::move(settings)) {}
    RelayServerSettings settings_;
  };

  // The first step of start: refuses an empty op list ("no ops registered") and applies the two
  // limit adjustments (adjust_limits, with their warnings). For a caller with more to do before
  // the listener is bound: the sidecar starts its key source in between.
  static Result<Prepared> prepare(RelayServerSettings settings);
  // Binds the public listener ("bind failed: {}"), starts qv-accept and qv-reaper and logs the
  // listening line. Everything started is stopped on failure. `route_fn` is the router; tests
  // may pass another.
  static Result<std::unique_ptr<RelayServer>> start(Prepared prepared,
                                                    std::shared_ptr<const NotaryKeySet> keys,
                                                    RouteActions actions,
                                                    RouteFn route_fn = nullptr);
  // prepare, then start.
  static Result<std::unique_ptr<RelayServer>> start(RelayServerSettings settings,
                                                    std::shared_ptr<const NotaryKeySet> keys,
                                                    RouteActions actions,
                                                    RouteFn route_fn = nullptr);
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;
  ~RelayServer();  // shutdown()

  net::SocketAddress local_address() const;
  const std::shared_ptr<RelayServerState>& state() const { return state_; }

  // Blocks until qv-accept and qv-reaper have ended (in that order).
  void wait();
  // Sets the shutdown flag, wakes the request queue, closes every session with
  // "server shutting down", lets running requests write their replies for at most 250 ms,
  // closes the public listener and every public connection, and joins every thread: qv-accept,
  // qv-reaper, and each qv-req and qv-reject thread, idle or busy. No client can hold it.
  void shutdown();
  // Starts a drain: from now on an open is answered 503 "server draining" (before its
  // signature enters the replay cache); live sessions and every other route go on.
  void begin_drain();
  // Sessions in the table (an open that has made its session counts, though still running).
  std::size_t sessions_open() const;
  // What a drain waits for: no session in the table and no open in progress.
  bool drained() const;
  // Live qv-req and qv-reject threads: idle ones end after request_thread_idle, so this falls
  // back to 0 once the server has been idle that long (tests wait for it).
  std::size_t request_threads() const;

 private:
  RelayServer() = default;
  std::shared_ptr<RelayServerState> state_;
  std::thread accept_thread_;
  std::thread reaper_thread_;
  bool shut_down_ = false;
};

}  // namespace qv::core
