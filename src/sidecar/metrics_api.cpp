// The operator listener's loop and its two routes. Replies are small and written on the loop
// thread; every write has the HTTP layer's socket deadline.
#include "sidecar/metrics_api.hpp"

#include <atomic>
#include <exception>

#include "util/log.hpp"
#include "util/thread.hpp"

namespace qv::sidecar {

struct MetricsApi::Shared {
  std::unique_ptr<http::HttpServer> server;
  std::shared_ptr<const OperatorView> view;
  std::atomic<bool> shutdown{false};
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

void serve_operator(MetricsApi::Shared& shared) {
  while (!shared.shutdown.load()) {
    http::QueueItem item = shared.server->recv();
    if (std::holds_alternative<std::string>(item)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    auto* request = std::get_if<http::Request>(&item);
    if (!request) continue;
    (void)request->respond(operator_reply(request->method(), request->target(), *shared.view,
                                          shared.server->open_connections()));
  }
}

}  // namespace

http::Response operator_reply(std::string_view method, std::string_view target,
                              const OperatorView& view, std::uint64_t own_connections) {
  constexpr std::string_view kPlain = "text/plain; charset=utf-8";
  const std::string_view path = target.substr(0, target.find('?'));
  if (path != "/metrics" && path != "/healthz") return text_reply(404, kPlain, "not found");
  if (method != "GET") {
    auto response = text_reply(405, kPlain, "GET only");
    response.headers.emplace_back("Allow", "GET");
    return response;
  }
  if (path == "/healthz") {
    auto reason = view.unhealthy_reason();
    return reason ? text_reply(503, kPlain, std::move(*reason)) : text_reply(200, kPlain, "ok");
  }
  ScrapeValues values = view.scrape_values();
  values.connections_metrics = own_connections;
  return text_reply(200, kMetricsContentType, metrics_text(metrics::registry(), values));
}

Result<std::unique_ptr<MetricsApi>> MetricsApi::start(MetricsApiSettings settings,
                                                      std::shared_ptr<const OperatorView> view) {
  http::HttpServerConfig config;
  config.listen = {settings.listen};
  config.request_read_deadline = settings.request_read_deadline;
  config.max_connections = kMetricsMaxConnections;
  config.max_connections_per_ip = 0;
  config.socket_timeout = settings.socket_timeout;
  auto server = http::HttpServer::create(std::move(config));
  if (!server) return std::unexpected(server.error());
  auto shared = std::make_shared<Shared>();
  shared->server = std::move(*server);
  shared->view = std::move(view);
  std::unique_ptr<MetricsApi> api(new MetricsApi(shared));
  auto thread = spawn_named("qv-metrics", [shared] {
    try {
      serve_operator(*shared);
    } catch (const std::exception& e) {
      log::sidecar().error("metrics listener stopped: {}", log::escape(e.what()));
    } catch (...) {
      log::sidecar().error("metrics listener stopped");
    }
  });
  if (!thread) return std::unexpected(thread.error());
  api->loop_ = std::move(*thread);
  return api;
}

void MetricsApi::stop() {
  shared_->shutdown.store(true);
  shared_->server->unblock();
  if (loop_.joinable()) loop_.join();
}

MetricsApi::~MetricsApi() {
  stop();
}

net::SocketAddress MetricsApi::local_address() const {
  return shared_->server->local_address();
}

}  // namespace qv::sidecar
