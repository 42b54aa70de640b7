// Opening a session and running its handler.
#include "provider_core/session/session_open.hpp"

#include <fmt/format.h>

#include <ctime>
#include <exception>

#include "proto/records.hpp"
#include "provider_core/ops/op_rules.hpp"
#include "provider_core/session/session_metrics.hpp"
#include "util/bytes.hpp"
#include "util/json_text.hpp"
#include "util/log.hpp"
#include "util/thread.hpp"

namespace qv::core {
namespace {

// Turns an open request's body into a running session and answers once its fetch is known.
// open_session checks the task, builds the session, takes a run slot, enters the session in the
// table and starts a detached handler thread. The request thread then sleeps in wait_for_fetch
// while handler_thread runs the handler. The two meet only in the session's state: a fetch record,
// a close reason or a stored outcome, guarded by its mutex and announced through its condition
// variable. A failed open takes the session out of the table and closes it.
constexpr std::size_t kMaxTaskIdBytes = 256;

// Waits under the state lock until the fetch has connected or the opening has failed.
RouteResult wait_for_fetch(Session& session, std::chrono::milliseconds fetch_wait) {
  // Fixed once before the loop, so early or unrelated wakeups cannot stretch the total wait.
  const auto deadline = Clock::now() + fetch_wait;
  std::unique_lock lock(session.state.mu);
  for (;;) {
    const SessionState& s = session.state.data;
    // Checked before the close reason and the outcome: a handler that fetched and has already
    // returned still gives a good open reply. The reply is built with the lock held because it
    // reads the record in place.
    if (s.fetch_record) return json_reply(open_reply_json(session, *s.fetch_record));
    if (s.close_reason) {
      // Closed by the server's shutdown, the open can be tried again (elsewhere, or once this
      // instance is back): 503, which proxies retry, unlike a 502.
      const std::uint16_t status = *s.close_reason == kShutdownReason ? 503 : 502;
      return route_failure(status, fmt::format("session closed before fetch: {}", *s.close_reason));
    }
    if (s.outcome.kind == HandlerOutcome::Kind::Failed) {
      return route_failure(502, fmt::format("handler failed before fetch: {}", s.outcome.failure));
    }
    if (s.outcome.kind == HandlerOutcome::Kind::Finished) {
      return route_failure(502, "handler finished without calling fetch");
    }
    // Comes after the state checks, so a fetch recorded just as time runs out still wins over the
    // 504.
    if (Clock::now() >= deadline) return route_failure(504, "handler did not call fetch in time");
    // Sleeping lets go of the lock, which store_outcome needs to record its result. After waking,
    // every condition is read again.
    session.state.cv.wait_until(lock, deadline);
  }
}

// Sets the outcome under the lock and wakes waiters after releasing it, so that they do not wake
// straight into a held mutex. Without the wakeup, an open whose handler ended early would sleep
// until its deadline.
void store_outcome(Session& session, HandlerOutcome outcome) {
  {
    std::lock_guard lock(session.state.mu);
    session.state.data.outcome = std::move(outcome);
  }
  session.state.cv.notify_all();
}

}  // namespace

// Reports the two secrets by length only; their bytes stay in the record. An empty h2 secret shows
// as length 0. The record is read without locking, so a caller passing one from the session's
// state must hold the state lock, as wait_for_fetch does.
std::string open_reply_json(const Session& session, const proto::FetchRecord& record) {
  json::Writer w;
  w.begin_object();
  w.key("session_id").string(session.id);
  w.key("host").string(session.host);
  w.key("headers_before");
  proto::write_header_list(w, record.headers_before);
  w.key("secret_len").number(record.secret_h1.size());
  w.key("secret_len_h2").number(record.secret_h2.size());
  w.key("headers_after");
  proto::write_header_list(w, record.headers_after);
  w.key("delivery_pubkey").string(hex_encode(session.delivery.public_key));
  w.end_object();
  return w.take();
}

// Refusals run from cheap to costly, and nothing is reserved until the whole task has passed. From
// the table insert on, each failure path has to undo the insert itself; the run slot comes back
// through its owner.
RouteResult open_session(const OpenContext& ctx, std::string_view body) {
  auto request = proto::read_open_session_req(body);
  if (!request) {
    return route_failure(400, fmt::format("bad session request: {}", request.error()));
  }
  proto::Task& task = request->task;
  // Looked up before the provider check, so an unserved op gives 404 even when the task names
  // another provider.
  const OpEntry* op = ctx.ops.find(task.op);
  if (op == nullptr) {
    return route_failure(404, fmt::format("op {} is not served by this provider", task.op));
  }
  if (task.provider != ctx.account_id)
    return route_failure(400, "task is for a different provider");
  // Counts bytes, not characters: an id of 256 bytes passes, one of 257 is refused.
  if (task.task_id.empty() || task.task_id.size() > kMaxTaskIdBytes) {
    return route_failure(400, "bad task_id");
  }
  // Must run before the session is built, which moves the op and the params out of the task.
  auto path = op_path(task.op, task.params.text);
  if (!path) return route_failure(400, fmt::format("bad params: {}", path.error()));

  // The task's strings are moved from here on; later code reads them through session->task. The
  // delivery key pair is generated anew for each session, and its public half goes out in the open
  // reply.
  SessionInit init{
      .id = new_session_id(ctx.session_id_prefix),
      .task = TaskInfo{std::move(task.task_id), std::move(task.op), std::move(task.params.text),
                       std::move(task.provider)},
      .host = op->host,
      .path = std::move(*path),
      .created_unix = static_cast<std::uint64_t>(std::time(nullptr)),
      .idle_limit = ctx.idle_limit,
      .dialer = Dialer{ctx.dial_map, ctx.result_wait, ctx.connect_timeout},
      .delivery = DeliveryKeyPair::generate(),
  };
  auto session = std::make_shared<Session>(std::move(init));

  // Taken before the insert, so an open without a free slot never appears in the table. If the
  // insert then fails, the local slot goes with the return.
  auto slot = ctx.table.acquire_handler_run();
  if (!slot) return std::unexpected(slot.error());
  if (auto inserted = ctx.table.insert(session); !inserted)
    return std::unexpected(inserted.error());
  // Counted only once the table has accepted the session, so refused opens are left out.
  count_session_opened(*session);
  const log::FieldScope on_session(log::kSessionField, session->id);

  log::server().info("session {} opened: op {} task {}", session->id,
                     log::outside(session->task.op), log::outside(session->task.task_id));

  // std::function needs a copyable body, so the move-only slot travels behind a
  // shared holder; if the thread does not start, the holder dies with the body
  // and gives the slot back.
  auto slot_holder = std::make_shared<HandlerRunSlot>(std::move(*slot));
  auto thread =
      spawn_named("qv-handler-" + session->id.substr(0, 8),
                  [session, handler = op->handler, slot_holder]() mutable {
                    handler_thread(std::move(session), std::move(handler), std::move(*slot_holder));
                  });
  // Leaves the thread's body as the only holder. If the spawn failed, this drops the last
  // reference and the slot is free before the failure is handled.
  slot_holder.reset();
  // No handler will ever run for this session, so it is removed and closed here instead of waiting
  // out fetch_wait.
  if (!thread) {
    ctx.table.remove(session->id);
    close_session(*session, "cannot spawn handler");
    return route_failure(503, fmt::format("cannot start handler: {}", thread.error().message()));
  }
  thread->detach();

  // The handler runs on after this returns; only the opening waits for it.
  RouteResult result = wait_for_fetch(*session, ctx.fetch_wait);
  if (!result) {
    log::server().warn("session {}: not opened: {}", session->id,
                       log::outside(result.error().message));
    // The handler may still be running, for example after a 504. Its thread keeps its own session
    // reference and its slot until run_handler returns, so removal here does not free either.
    ctx.table.remove(session->id);
    hint_close_cause(*session, metrics::CloseReason::HandlerFailed);
    close_session(*session, result.error().message);
  }
  return result;
}

// Owns its session reference, handler and slot by value, because it is detached and can outlive
// the open request. Each way the handler ends, by result, error or exception, becomes one stored
// outcome.
void handler_thread(SessionPtr session, std::shared_ptr<HandlerRunner> handler,
                    HandlerRunSlot slot) {
  const log::FieldScope on_session(log::kSessionField, session->id);
  HandlerOutcome outcome;
  try {
    // The lambda limits the timer to the handler call itself; storing the outcome is not measured,
    // and a throwing handler still stops the timer.
    auto run = [&] {
      metrics::ScopedTimer timed(metrics::registry().handler_call);
      return handler->run_handler(session);
    }();
    if (run) {
      outcome = HandlerOutcome::finished(std::move(*run));
    } else {
      log::server().warn("session {}: handler error: {}", session->id,
                         log::outside(run.error().display()));
      outcome = HandlerOutcome::failed(run.error().outcome_text());
    }
  } catch (...) {
    log::server().warn("session {}: handler panicked", session->id);
    // An exception is turned into a failed outcome so that it does not leave the thread body and a
    // waiting open learns of it at once.
    outcome = HandlerOutcome::failed("handler panicked");
  }
  // Stored first, so a waiting open is woken before any cleanup. The slot goes back next, ahead of
  // the session reference, so that destroying the session, if this was the last one, does not keep
  // a slot busy.
  store_outcome(*session, std::move(outcome));
  slot.release();
  session.reset();
}

}  // namespace qv::core
