// The request loop of the public API (qv-accept): hands admitted requests to their own qv-req
// thread and refused ones to a bounded set of qv-reject threads; and the reply writer.
#include "provider_core/admission/request_loop.hpp"

#include <fmt/format.h>

#include <thread>

#include "provider_core/admission/admission.hpp"
#include "provider_core/routes/route_label.hpp"
#include "util/log.hpp"
#include "util/thread.hpp"

namespace qv::core {

void write_reply(http::Request& request, Reply reply) {
  http::Response response;
  response.status = reply.status;
  response.headers.emplace_back("Content-Type", reply.content_type);
  if (reply.eof) response.headers.emplace_back("X-QV-EOF", "1");
  if (reply.status == 503) response.headers.emplace_back("Retry-After", "1");
  const bool error = reply.status >= 400;
  if (error) response.headers.emplace_back("Connection", "close");
  response.body = std::move(reply.body);
  (void)request.respond(std::move(response));
  if (error) request.shutdown_connection();
}

namespace {

// Owns the request until it is answered; a request dropped unanswered has its connection shut
// down by the HTTP layer.
struct RequestJob {
  std::shared_ptr<RelayServerState> state;
  http::Request request;
  std::optional<AdmissionGuard> guard;
};

void run_request(RequestJob& job, RouteFn route_fn) {
  // A fault inside the route ends only this request: the slots are released and the
  // connection is shut down without a reply when the job is dropped.
  try {
    RouteResult result = route_fn(*job.state, job.request);
    write_reply(job.request, result ? std::move(*result) : json_error(result.error()));
  } catch (const std::exception& e) {
    log::server().error("request failed: {}", log::escape(e.what()));
  } catch (...) {
    log::server().error("request failed");
  }
}

// A reject thread's slot in the reject-thread counter.
struct RejectSlot {
  explicit RejectSlot(std::shared_ptr<RelayServerState> s) : state(std::move(s)) {}
  RejectSlot(const RejectSlot&) = delete;
  RejectSlot& operator=(const RejectSlot&) = delete;
  std::shared_ptr<RelayServerState> state;
  ~RejectSlot() {
    if (state) state->reject_threads.fetch_sub(1);
  }
};

void refuse(const std::shared_ptr<RelayServerState>& state, http::Request request) {
  metrics::registry().count_request(route_label(request.target()), 503);
  log::server().warn("too many requests in flight ({}), answering 503",
                     state->config.max_inflight_requests);
  if (state->reject_threads.fetch_add(1) >= kMaxRejectThreads) {
    state->reject_threads.fetch_sub(1);
    return;  // the request is released here: connection shut down without a reply
  }
  auto slot = std::make_shared<RejectSlot>(state);
  auto req = std::make_shared<std::optional<http::Request>>(std::move(request));
  auto spawned = spawn_named("qv-reject", [slot, req]() mutable {
    write_reply(**req, json_error(503, kServerBusy));
    req.reset();
    slot.reset();
  });
  if (!spawned) {
    log::server().error("cannot spawn reject thread: {}", spawned.error().message());
    return;
  }
  spawned->detach();
}

void start_request(const std::shared_ptr<RelayServerState>& state, http::Request request,
                   AdmissionGuard guard, RouteFn route_fn) {
  auto job = std::make_shared<RequestJob>(RequestJob{state, std::move(request), std::move(guard)});
  auto spawned = spawn_named("qv-req", [job, route_fn]() mutable {
    run_request(*job, route_fn);
    job.reset();  // reply written: release the request, then the slots
  });
  if (!spawned) {
    log::server().error("cannot spawn request thread: {}", spawned.error().message());
    return;
  }
  spawned->detach();
}

}  // namespace

void request_loop(std::shared_ptr<RelayServerState> state, RouteFn route_fn) {
  while (!state->shutdown.load()) {
    http::QueueItem item = state->http->recv();
    if (auto* error = std::get_if<std::string>(&item)) {
      if (state->shutdown.load()) break;
      log::server().error("accept error: {}", log::escape(*error));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    auto* request = std::get_if<http::Request>(&item);
    if (!request) continue;
    auto guard = admit(*state, request->target(), request->headers(), request->remote_address());
    if (!guard) {
      refuse(state, std::move(*request));
      continue;
    }
    start_request(state, std::move(*request), std::move(*guard), route_fn);
  }
}

}  // namespace qv::core
