// Control API: its listener, the request threads and request handling.
#include "sidecar/control_api.hpp"

#include <fmt/format.h>

#include "proto/records.hpp"
#include "sidecar/control_fetch.hpp"
#include "sidecar/local_listener.hpp"
#include "util/bytes.hpp"
#include "util/json_text.hpp"
#include "util/log.hpp"
#include "util/thread.hpp"

namespace qv::sidecar {

struct ControlApi::Shared {
  std::unique_ptr<LocalListener> listener;
  std::string token;
  std::shared_ptr<HandlerRegistry> registry;
  std::atomic<std::uint64_t> in_flight{0};

  ~Shared() { wipe(token); }
};

namespace {

void respond_json(http::Request& request, std::uint16_t status, std::string body) {
  http::Response response;
  response.status = status;
  response.headers.emplace_back("Content-Type", "application/json");
  response.body = std::move(body);
  (void)request.respond(std::move(response));
}

void respond_error(http::Request& request, std::uint16_t status, std::string_view message,
                   std::string_view kind) {
  json::Writer w;
  w.begin_object().key("error").string(message).key("kind").string(kind).end_object();
  respond_json(request, status, w.take());
}

// Reads at most limit + 1 bytes; none when the read fails or the body is over the limit. The body
// holds the secret headers: it is read into a block sized from the declared length where there
// is one, grows without leaving copies behind, and is wiped on every failure.
std::optional<std::string> read_limited_body(http::Request& request, std::size_t limit) {
  std::string body;
  if (auto declared = request.body_length(); declared && *declared <= limit) {
    body.reserve(static_cast<std::size_t>(*declared));
  }
  std::uint8_t buf[16384];
  for (;;) {
    auto n = request.read_body(buf);
    if (!n) {
      wipe(body);
      return std::nullopt;
    }
    if (*n == 0) return body;
    append_wiping(body, as_text(std::span<const std::uint8_t>(buf, *n)));
    wipe(std::span<std::uint8_t>(buf, *n));
    if (body.size() > limit) {
      wipe(body);
      return std::nullopt;
    }
  }
}

// Gives the in-flight slot back when the request thread is done (or never started).
class InFlightSlot {
 public:
  explicit InFlightSlot(std::shared_ptr<ControlApi::Shared> shared) : shared_(std::move(shared)) {}
  InFlightSlot(InFlightSlot&& o) noexcept : shared_(std::move(o.shared_)) { o.shared_.reset(); }
  InFlightSlot(const InFlightSlot&) = delete;
  InFlightSlot& operator=(const InFlightSlot&) = delete;
  InFlightSlot& operator=(InFlightSlot&&) = delete;
  ~InFlightSlot() {
    if (shared_) shared_->in_flight.fetch_sub(1);
  }

 private:
  std::shared_ptr<ControlApi::Shared> shared_;
};

struct ControlJob {
  http::Request request;
  InFlightSlot slot;
};

// One request off the queue gets its own thread. A failure here (out of memory, say) is
// logged by the listener's loop, which goes on with the next request.
void serve_one(const std::shared_ptr<ControlApi::Shared>& shared, http::Request request) {
  if (shared->in_flight.fetch_add(1) >= kControlMaxInFlight) {
    shared->in_flight.fetch_sub(1);
    log::sidecar().warn("control API: too many requests in flight, closing one");
    return;  // released unanswered: the HTTP layer shuts the connection down
  }
  InFlightSlot slot{shared};  // gives the count back on every path, a throw included
  auto job = std::make_shared<ControlJob>(ControlJob{std::move(request), std::move(slot)});
  auto thread = spawn_named("qv-control-req", [job, shared]() mutable {
    try {
      handle_control_request(job->request, shared->token, *shared->registry);
    } catch (const std::exception& e) {
      // What the request held was released by the unwinding; answer it if it was not
      // answered yet (a second reply is refused by the HTTP layer).
      log::sidecar().error("control request failed: {}", log::outside(e.what()));
      try {
        respond_error(job->request, 500, "internal error", "internal");
      } catch (const std::exception&) {
        // Out of memory again: the request goes unanswered and its connection is shut down.
      }
    }
    job.reset();
  });
  if (!thread) {
    log::sidecar().error("cannot spawn control thread");
    return;  // the job dies with the body: unanswered, slot given back
  }
  thread->detach();
}

}  // namespace

void handle_control_request(http::Request& request, std::string_view token,
                            const HandlerRegistry& registry) {
  std::string_view given = request.header(kControlTokenHeader).value_or(std::string_view{});
  if (!equal_ct(as_bytes(given), as_bytes(token))) {
    return respond_error(request, 401, "missing or wrong control token", "unauthorized");
  }
  if (request.target() != kControlPath) {
    return respond_error(request, 404, "unknown path", "not_found");
  }
  if (request.method() != "POST") return respond_error(request, 405, "POST only", "method");
  if (auto declared = request.body_length(); declared && *declared > kControlBodyLimit) {
    return respond_error(request, 413, "request too large", "too_large");
  }
  auto body = read_limited_body(request, kControlBodyLimit);
  if (!body) {
    return respond_error(request, 400, "unreadable or too large body", "bad_request");
  }
  auto fetch_request = proto::read_local_fetch_req(*body);
  wipe(*body);
  if (!fetch_request) {
    return respond_error(request, 400, "bad body: " + fetch_request.error(), "bad_request");
  }
  core::SessionPtr session = registry.lookup(fetch_request->session_id);
  if (!session) {
    return respond_error(request, 404, "no running handler for this session_id", "unknown_session");
  }
  FetchResult result = fetch(session, *fetch_request);
  if (!result) {
    return respond_error(request, result.error().status(), result.error().message(),
                         result.error().code());
  }
  respond_json(request, 200, core::fetch_success_json(**result));
}

Result<std::unique_ptr<ControlApi>> ControlApi::bind(ControlApiSettings settings,
                                                     std::shared_ptr<HandlerRegistry> registry) {
  auto listener = LocalListener::bind({.listen = settings.listen,
                                       .request_read_deadline = settings.request_read_deadline,
                                       .max_connections = kControlMaxConnections,
                                       .socket_timeout = settings.socket_timeout});
  if (!listener) return std::unexpected(listener.error());
  auto shared = std::make_shared<Shared>();
  shared->listener = std::move(*listener);
  shared->token = std::move(settings.token);
  wipe(settings.token);
  shared->registry = std::move(registry);
  return std::unique_ptr<ControlApi>(new ControlApi(std::move(shared)));
}

Status ControlApi::start() {
  return shared_->listener->start(
      "qv-control", "control API: cannot take a request",
      [shared = shared_](http::Request&& request) { serve_one(shared, std::move(request)); });
}

void ControlApi::stop() {
  shared_->listener->stop();
}

ControlApi::~ControlApi() {
  stop();
}

net::SocketAddress ControlApi::local_address() const {
  return shared_->listener->local_address();
}

std::uint64_t ControlApi::in_flight() const {
  return shared_->in_flight.load();
}

std::uint64_t ControlApi::open_connections() const {
  return shared_->listener->open_connections();
}

}  // namespace qv::sidecar
