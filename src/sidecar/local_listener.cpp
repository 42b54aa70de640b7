// The local listener's server, loop thread and stop.
#include "sidecar/local_listener.hpp"

#include <exception>
#include <variant>

#include "util/log.hpp"
#include "util/thread.hpp"

namespace qv::sidecar {

// Wraps an HTTP server in a single loop thread that feeds requests to one handler. The calls go in
// order: bind creates the server, start launches the loop, and stop ends it, also from the
// destructor. Requests are handled one at a time, so a slow handler delays those queued behind it.
Result<std::unique_ptr<LocalListener>> LocalListener::bind(const LocalListenerSettings& settings) {
  http::HttpServerConfig config;
  config.listen = {settings.listen};
  config.request_read_deadline = settings.request_read_deadline;
  config.max_connections = settings.max_connections;
  config.max_connections_per_ip = settings.max_connections_per_ip;
  config.socket_timeout = settings.socket_timeout;
  auto server = http::HttpServer::create(std::move(config));
  if (!server) return std::unexpected(server.error());
  return std::unique_ptr<LocalListener>(new LocalListener(std::move(*server)));
}

Status LocalListener::start(std::string thread_name, std::string failure_text, Handler handler) {
  auto thread = spawn_named(std::move(thread_name),
                            [this, failure_text = std::move(failure_text),
                             handler = std::move(handler)] { serve(failure_text, handler); });
  if (!thread) return std::unexpected(thread.error());
  loop_ = std::move(*thread);
  return {};
}

// An accept error waits in the queue as a string: the loop pauses a little before the next try.
void LocalListener::serve(const std::string& failure_text, const Handler& handler) {
  // An item that is neither a string nor a request falls through both tests, and the flag is
  // checked again.
  while (!shutdown_.load()) {
    try {
      http::QueueItem item = server_->recv();
      if (std::holds_alternative<std::string>(item)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (auto* request = std::get_if<http::Request>(&item)) handler(std::move(*request));
    } catch (const std::exception& e) {
      log::sidecar().error("{}: {}", failure_text, log::outside(e.what()));
    } catch (...) {
      log::sidecar().error("{}: unknown error", failure_text);
    }
  }
}

void LocalListener::stop() {
  // The flag is set before the wake-up; in the other order the loop could wake, see the flag still
  // false and block in recv again.
  shutdown_.store(true);
  server_->unblock();
  // Not joinable if start never ran or failed, or after an earlier stop.
  if (loop_.joinable()) loop_.join();
}

void LocalListener::close_connections() {
  server_->close();
}

LocalListener::~LocalListener() {
  stop();
}

net::SocketAddress LocalListener::local_address() const {
  return server_->local_address();
}

std::uint64_t LocalListener::open_connections() const {
  return server_->open_connections();
}

}  // namespace qv::sidecar
