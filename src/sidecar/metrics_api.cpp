// The operator listener's routes (metrics and probes), answered off its loop thread, one
// request per connection at a time. Replies are small; each has the listener's short reply deadline.
#include "sidecar/metrics_api.hpp"

#include "sidecar/connection_turns.hpp"
#include "sidecar/local_listener.hpp"

namespace qv::sidecar {

struct MetricsApi::Shared {
  std::unique_ptr<LocalListener> listener;
  std::shared_ptr<const OperatorView> view;
  std::unique_ptr<ConnectionTurns> turns;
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
  constexpr std::string_view kFailure = "metrics listener: cannot answer a request";
  // The raw pointer: the turns live in `shared`, which must not own itself.
  auto* raw = shared.get();
  shared->turns = std::make_unique<ConnectionTurns>(
      ConnectionTurnsSettings{.thread_name = "qv-metrics-req",
                              .max_threads = kMetricsMaxConnections,
                              .failure_text = std::string(kFailure)},
      [raw, deadline = settings.reply_deadline](http::Request&& request) {
        (void)request.respond(operator_reply(request.method(), request.target(), *raw->view,
                                             raw->listener->open_connections()),
                              std::chrono::steady_clock::now() + deadline);
      });
  auto started = shared->listener->start(
      "qv-metrics", std::string(kFailure),
      [raw](http::Request&& request) { raw->turns->submit(std::move(request)); });
  if (!started) return std::unexpected(started.error());
  return api;
}

void MetricsApi::stop() {
  shared_->listener->stop();
  // A reply still being written ends here rather than at its deadline.
  shared_->listener->close_connections();
  shared_->turns->stop();
}

MetricsApi::~MetricsApi() {
  stop();
}

net::SocketAddress MetricsApi::local_address() const {
  return shared_->listener->local_address();
}

}  // namespace qv::sidecar
