// The operator listener's routes (metrics and probes), answered on its loop thread. Replies are
// small; every write has the HTTP layer's socket deadline.
#include "sidecar/metrics_api.hpp"

#include "sidecar/local_listener.hpp"

namespace qv::sidecar {

struct MetricsApi::Shared {
  std::unique_ptr<LocalListener> listener;
  std::shared_ptr<const OperatorView> view;
};

namespace {

http::Response text_reply(std::uint16_t status, std::string_view content_type, std::string body) {
  http::Response response;
  response.status = status;
  response.headers.emplace_back("Content-Type", std::string(content_type));
  response.headers.emplace_back("Cache-Control", "no-store");
  response.body = std::move(body);
  return response;
}

}  // namespace

http::Response operator_reply(std::string_view method, std::string_view target,
                              const OperatorView& view, std::uint64_t own_connections) {
  constexpr std::string_view kPlain = "text/plain; charset=utf-8";
  const std::string_view path = target.substr(0, target.find('?'));
  if (path != "/metrics" && path != "/healthz" && path != "/livez" && path != "/readyz")
    return text_reply(404, kPlain, "not found");
  if (method != "GET") {
    auto response = text_reply(405, kPlain, "GET only");
    response.headers.emplace_back("Allow", "GET");
    return response;
  }
  // Liveness: answering at all is the proof; a drain or a lost key set is no reason to restart.
  if (path == "/livez") return text_reply(200, kPlain, "ok");
  if (path == "/healthz" || path == "/readyz") {
    auto reason = path == "/healthz" ? view.unhealthy_reason() : view.not_ready_reason();
    return reason ? text_reply(503, kPlain, std::move(*reason)) : text_reply(200, kPlain, "ok");
  }
  ScrapeValues values = view.scrape_values();
  values.connections_metrics = own_connections;
  return text_reply(200, kMetricsContentType, metrics_text(metrics::registry(), values));
}

Result<std::unique_ptr<MetricsApi>> MetricsApi::start(MetricsApiSettings settings,
                                                      std::shared_ptr<const OperatorView> view) {
  auto listener = LocalListener::bind({.listen = settings.listen,
                                       .request_read_deadline = settings.request_read_deadline,
                                       .max_connections = kMetricsMaxConnections,
                                       .max_connections_per_ip = kMetricsMaxConnectionsPerIp,
                                       .socket_timeout = settings.socket_timeout});
  if (!listener) return std::unexpected(listener.error());
  auto shared = std::make_shared<Shared>();
  shared->listener = std::move(*listener);
  shared->view = std::move(view);
  std::unique_ptr<MetricsApi> api(new MetricsApi(shared));
  auto started = shared->listener->start(
      "qv-metrics", "metrics listener: cannot answer a request", [shared](http::Request&& request) {
        (void)request.respond(operator_reply(request.method(), request.target(), *shared->view,
                                             shared->listener->open_connections()));
      });
  if (!started) return std::unexpected(started.error());
  return api;
}

void MetricsApi::stop() {
  shared_->listener->stop();
}

MetricsApi::~MetricsApi() {
  stop();
}

net::SocketAddress MetricsApi::local_address() const {
  return shared_->listener->local_address();
}

}  // namespace qv::sidecar
