// The request loop of the public API (qv-accept): hands admitted requests to an idle qv-req
// thread (or a new one) and writes refusals at once or through the pooled qv-reject threads;
// and the reply writer.
#include "provider_core/admission/request_loop.hpp"

#include <fmt/format.h>

#include <chrono>

#include "provider_core/admission/admission.hpp"
#include "provider_core/routes/route_label.hpp"
#include "util/log.hpp"

namespace qv::core {

namespace {

// The reply as the HTTP layer writes it: Content-Type, X-QV-EOF when eof, Retry-After 1 on 503,
// and from 400 on Connection close.
http::Response to_response(Reply reply) {
  http::Response response;
  response.status = reply.status;
  response.headers.reserve(4);
  response.headers.emplace_back("Content-Type", reply.content_type);
  if (reply.eof) response.headers.emplace_back("X-QV-EOF", "1");
  if (reply.status == 503) response.headers.emplace_back("Retry-After", "1");
  if (reply.status >= 400) response.headers.emplace_back("Connection", "close");
  response.body = std::move(reply.body);
  return response;
}

}  // namespace

void write_reply(http::Request& request, Reply reply) {
  const bool error = reply.status >= 400;
  (void)request.respond(to_response(std::move(reply)));
  if (error) request.shutdown_connection();
}

namespace {

// Owns the request until it is answered; a request dropped unanswered has its connection shut
// down by the HTTP layer. The state outlives every job: its pools are stopped first.
// The slots are given back before the request is released: its connection reads the next
// request only once the request is released, and that one must find them free.
struct RequestJob {
  RelayServerState* state;
  http::Request request;
  AdmissionGuard guard;  // released first
};

void run_request(RequestJob& job, RouteFn route_fn) {
  // The address is written out only for the JSON layout, the one that shows the field.
  const auto& peer = job.request.remote_address();
  const bool json = log::format() == log::Format::Json;
  const log::FieldScope on_peer(log::kPeerField, peer && json ? peer->to_string() : std::string());
  // A fault inside the route ends only this request: the slots are released and the
  // connection is shut down without a reply when the job is dropped.
  try {
    RouteResult result = route_fn(*job.state, job.request);
    write_reply(job.request, result ? std::move(*result) : json_error(result.error()));
  } catch (const std::exception& e) {
    log::server().error("request failed: {}", log::outside(e.what()));
  } catch (...) {
    log::server().error("request failed");
  }
}

// Counts a qv-reject thread as busy while it writes a 503.
class RejectSlot {
 public:
  explicit RejectSlot(RelayServerState& state) : state_(state) { state_.reject_threads += 1; }
  RejectSlot(const RejectSlot&) = delete;
  RejectSlot& operator=(const RejectSlot&) = delete;
  ~RejectSlot() { state_.reject_threads -= 1; }

 private:
  RelayServerState& state_;
};

void write_busy_reply(RelayServerState& state, http::Request& request) {
  RejectSlot slot(state);
  try {
    write_reply(request, json_error(503, kServerBusy));
  } catch (const std::exception& e) {
    log::server().error("503 reply failed: {}", log::outside(e.what()));
  } catch (...) {
    log::server().error("503 reply failed");
  }
}

// The warning for refusals: the first one at once, then at most one line a second saying how
// many refusals it stands for, so that a flood of refusals costs no log line each.
class RefusalLog {
 public:
  void refused(std::uint64_t max_inflight) {
    ++unreported_;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_line_) return;
    if (unreported_ == 1) {
      log::server().warn("too many requests in flight ({}), answering 503", max_inflight);
    } else {
      log::server().warn("too many requests in flight ({}), answering 503 ({} since the last line)",
                         max_inflight, unreported_);
    }
    unreported_ = 0;
    next_line_ = now + std::chrono::seconds(1);
  }

 private:
  std::uint64_t unreported_ = 0;
  std::chrono::steady_clock::time_point next_line_{};
};

void refuse(RelayServerState& state, http::Request request, RefusalLog& refusals) {
  metrics::registry().count_request(route_label(request.target()), 503);
  refusals.refused(state.config.max_inflight_requests);
  // Most refused requests are first in line on their connection and the socket takes the 503
  // at once: written here, without a thread. Others wait for their turn on a qv-reject thread.
  http::Response busy = to_response(json_error(503, kServerBusy));
  if (request.respond_now(busy)) {
    request.shutdown_connection();
    return;
  }
  auto job = [&state, request = std::move(request)]() mutable { write_busy_reply(state, request); };
  if (auto queued = state.reject_pool.run(std::move(job)); !queued) {
    // The request was released with the job: its connection is shut down without a reply.
    log::server().error("cannot hand a 503 to a reject thread: {}", queued.error().message());
  }
}

void start_request(RelayServerState& state, http::Request request, AdmissionGuard guard,
                   RouteFn route_fn) {
  // Once the route verifies the request's signature, the slots it held as an unverified
  // request (per address, per session) are given back.
  request.on_authenticated(guard.on_verified());
  auto job = [job = RequestJob{&state, std::move(request), std::move(guard)}, route_fn]() mutable {
    run_request(job, route_fn);
  };
  if (auto started = state.request_pool.run(std::move(job)); !started) {
    // The job was released: the slots are free again and the connection is shut down.
    log::server().error("cannot spawn request thread: {}", started.error().message());
  }
}

// Takes the next queue item and admits, refuses or starts it. False once shutdown is set.
bool handle_next(RelayServerState& state, RouteFn route_fn, RefusalLog& refusals) {
  http::QueueItem item = state.http->recv();
  if (auto* error = std::get_if<std::string>(&item)) {
    // The HTTP layer paces its accept retries and keeps at most one error queued: nothing to
    // wait for here, and requests queued behind the error are not held up.
    if (state.shutdown.load()) return false;
    log::server().error("accept error: {}", log::outside(*error));
    return true;
  }
  auto* request = std::get_if<http::Request>(&item);
  if (!request) return true;
  auto guard =
      take_request_slots(state, request->target(), request->headers(), request->remote_address());
  if (!guard) {
    refuse(state, std::move(*request), refusals);
    return true;
  }
  start_request(state, std::move(*request), std::move(*guard), route_fn);
  return true;
}

}  // namespace

void request_loop(std::shared_ptr<RelayServerState> state, RouteFn route_fn) {
  RefusalLog refusals;
  while (!state->shutdown.load()) {
    state->request_loop_beat.store(std::chrono::steady_clock::now().time_since_epoch().count());
    // A fault while handling one item (no memory, say) drops that item: its request, if any,
    // is released (slots given back, connection shut down) and the loop goes on.
    try {
      if (!handle_next(*state, route_fn, refusals)) break;
    } catch (const std::exception& e) {
      log::server().error("request loop: dropped a request: {}", log::outside(e.what()));
    } catch (...) {
      log::server().error("request loop: dropped a request");
    }
  }
}

}  // namespace qv::core
