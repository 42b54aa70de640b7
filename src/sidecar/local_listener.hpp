// A small HTTP listener for the sidecar's own APIs (control and operator): it owns its HTTP
// server instance (with the per-address rule when a cap per address is set), the loop thread that
// takes requests off the server's queue and hands each one to the caller's handler, and their stop.
// A failure with one request is logged once and the loop goes on with the next.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "http_server/http_server.hpp"
#include "util/error.hpp"
#include "util/net.hpp"

namespace qv::sidecar {

struct LocalListenerSettings {
  net::SocketAddress listen;
  std::chrono::milliseconds request_read_deadline{10'000};
  std::uint64_t max_connections = 8;
  // Connections per client address (0: no per-address rule). With it, a full listener also
  // makes room for a newcomer (the HTTP layer's room rules), so nobody holds every connection.
  std::uint64_t max_connections_per_ip = 0;
  std::chrono::milliseconds socket_timeout{30'000};
};

class LocalListener {
 public:
  // Takes one request off the queue; it may answer it or move it elsewhere.
  using Handler = std::function<void(http::Request&&)>;

  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;

  // Binds the HTTP server; the error is the system's message. The loop is not running yet.
  static Result<std::unique_ptr<LocalListener>> bind(const LocalListenerSettings& settings);
  // Starts the loop thread `thread_name` handing each request to `handler`. A request that
  // fails is logged as "<failure_text>: <what>" and the loop goes on. The error is the
  // system's message.
  Status start(std::string thread_name, std::string failure_text, Handler handler);
  // Sets the stop flag, wakes the request queue and joins the loop. Safe to call twice.
  void stop();
  // Closes the listening socket and every open connection (a reply being written ends at
  // once). For after stop(), when no reply is still owed.
  void close_connections();
  ~LocalListener();

  // The bound address, and the connections open on it now.
  net::SocketAddress local_address() const;
  std::uint64_t open_connections() const;

 private:
  explicit LocalListener(std::unique_ptr<http::HttpServer> server) : server_(std::move(server)) {}
  void serve(const std::string& failure_text, const Handler& handler);

  std::unique_ptr<http::HttpServer> server_;
  std::atomic<bool> shutdown_{false};
  std::thread loop_;
};

}  // namespace qv::sidecar
