// The operator listener (--metrics-listen): its own small HTTP server instance (8 connections,
// at most 2 per client address, the usual deadlines), the thread "qv-metrics" that takes its
// requests, and the pooled threads "qv-metrics-req" that answer GET /metrics (Prometheus text)
// and GET /healthz, one request per connection at a time, each reply within a short deadline,
// so that a client that stops reading never delays another's health check. Nothing it serves
// names a secret, a token or a session.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "http_server/http_server.hpp"
#include "sidecar/operator_view.hpp"
#include "util/error.hpp"
#include "util/net.hpp"

namespace qv::sidecar {

inline constexpr std::uint64_t kMetricsMaxConnections = 8;
// Per client address: a scraper needs one connection, so one address can never hold them all,
// and at the cap a newcomer takes the place of an idle one (the HTTP layer's room rules).
inline constexpr std::uint64_t kMetricsMaxConnectionsPerIp = 2;

struct MetricsApiSettings {
  net::SocketAddress listen;
  std::chrono::milliseconds request_read_deadline{10'000};
  std::chrono::milliseconds socket_timeout{30'000};
  // A whole reply must be written within this, or its connection is closed: the replies are
  // small and the scraper and the health checker read them at once.
  std::chrono::milliseconds reply_deadline{2'000};
};

// The reply to one request: GET /metrics, and the probes GET /healthz (health, as HAProxy checks
// it), /livez (the process serves: 200 even while draining) and /readyz (new work is welcome:
// 503 before start-up is complete, while draining or stopping, and without trusted keys); 404
// for another path, 405 for another method on ours.
http::Response operator_reply(std::string_view method, std::string_view target,
                              const OperatorView& view, std::uint64_t own_connections);

class MetricsApi {
 public:
  // Binds the listener (the error is the system's message) and starts qv-metrics.
  static Result<std::unique_ptr<MetricsApi>> start(MetricsApiSettings settings,
                                                   std::shared_ptr<const OperatorView> view);
  // Stops and joins qv-metrics, closes the listener and its connections, then joins the
  // answering threads. Safe to call twice.
  void stop();
  ~MetricsApi();
  MetricsApi(const MetricsApi&) = delete;
  MetricsApi& operator=(const MetricsApi&) = delete;

  net::SocketAddress local_address() const;

  struct Shared;

 private:
  explicit MetricsApi(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace qv::sidecar
