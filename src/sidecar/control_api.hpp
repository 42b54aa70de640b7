// The control API: the loopback HTTP server on which the local handler asks for its session's
// fetch. Its own HTTP server instance (1024 connections, no per-address rule), the accept loop
// thread "qv-control" with at most 128 requests in flight, one "qv-control-req" thread per
// request, and the request handling in its fixed order (the token check first).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http_server/http_server.hpp"
#include "sidecar/handler_registry.hpp"
#include "util/error.hpp"
#include "util/net.hpp"

namespace qv::sidecar {

inline constexpr std::uint64_t kControlMaxConnections = 1024;
inline constexpr std::uint64_t kControlMaxInFlight = 128;
inline constexpr std::uint64_t kControlBodyLimit = 262144;
inline constexpr std::string_view kControlPath = "/local/fetch";
inline constexpr std::string_view kControlTokenHeader = "X-QV-Control-Token";

struct ControlApiSettings {
  net::SocketAddress listen;
  std::string token;  // secret: compared in constant time, never logged
  std::chrono::milliseconds request_read_deadline{10'000};
  // The HTTP layer's idle limit and socket timeout (30 s in the program; tests may shorten it).
  std::chrono::milliseconds socket_timeout{30'000};
};

// One control request, answered in order: token, path, method, declared length, body, body
// format, registry lookup, then the fetch.
void handle_control_request(http::Request& request, std::string_view token,
                            const HandlerRegistry& registry);

class ControlApi {
 public:
  // Binds the control server ("control bind failed: {}" is the caller's wording around the
  // system error). The loop is not running yet: call start().
  static Result<std::unique_ptr<ControlApi>> bind(ControlApiSettings settings,
                                                  std::shared_ptr<HandlerRegistry> registry);
  // Starts the thread "qv-control"; the error is the system's message.
  Status start();
  // Sets the stop flag, wakes the request queue and joins qv-control. Request threads still
  // running finish on their own (they share the server's state).
  void stop();
  ~ControlApi();

  ControlApi(const ControlApi&) = delete;
  ControlApi& operator=(const ControlApi&) = delete;

  net::SocketAddress local_address() const;
  // Control requests being handled now.
  std::uint64_t in_flight() const;
  // Connections open on the control listener now.
  std::uint64_t open_connections() const;

  struct Shared;

 private:
  explicit ControlApi(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace qv::sidecar
