// The result route's action: admission under the state lock, verification without it, then the
// outcome recorded for the fetch call and the host connection ended.
#include "provider_core/result/deliver_result.hpp"

#include <sys/socket.h>

#include "proto/records.hpp"
#include "provider_core/result/result_verify.hpp"
#include "provider_core/result/verified_result.hpp"
#include "provider_core/state/relay_server_state.hpp"
#include "util/log.hpp"

namespace qv::core {
namespace {

constexpr std::string_view kVerificationFailed = "result verification failed: internal error";

// What phase 1 copies out of the session for the checks.
struct FetchCopy {
  proto::HeaderList headers_before;
  proto::HeaderList headers_after;
  std::uint64_t secret_len = 0;
  std::optional<std::string> tag1_proto;
};

}  // namespace

RouteResult deliver_result_at(const std::string& body, Session& session, const NotaryKeySet& keys,
                              std::uint64_t now) {
  // Phase 0: the body.
  auto request = proto::read_result_req(body);
  if (!request) return route_failure(400, "bad ResultReq: " + request.error());

  // Phase 1: admit one result.
  FetchCopy copy;
  {
    std::lock_guard lock(session.state.mu);
    auto& st = session.state.data;
    if (st.close_reason) return route_failure(404, "session closed");
    if (st.fetch != FetchState::AwaitingResult)
      return route_failure(409, std::string(kResultNotExpected));
    if (!st.fetch_record) return route_failure(409, "session not open");
    copy.headers_before = st.fetch_record->headers_before;
    copy.headers_after = st.fetch_record->headers_after;
    copy.secret_len = st.fetch_record->secret_h1.size();
    copy.tag1_proto = st.tag1_proto;
    st.fetch = FetchState::Verifying;
  }

  // Phase 2: verification, without any session lock.
  ResultExpectations expect;
  expect.session_id = session.id;
  expect.delivery_secret = session.delivery.secret;
  expect.task_id = session.task.task_id;
  expect.op = session.task.op;
  expect.provider = session.task.provider;
  expect.host = session.host;
  if (session.path) expect.path = *session.path;
  expect.created_unix = session.created_unix;
  expect.headers_before = &copy.headers_before;
  expect.headers_after = &copy.headers_after;
  expect.secret_len = copy.secret_len;
  if (copy.tag1_proto) expect.tag1_proto = *copy.tag1_proto;
  // A throw (out of memory while decoding a large body, say) is a failed verification: the
  // fetch must not stay at Verifying until its wait runs out.
  std::expected<VerifiedResult, std::string> verified =
      std::unexpected(std::string(kVerificationFailed));
  bool internal_error = false;
  try {
    verified = verify_result(std::move(*request), expect, keys, now);
  } catch (const std::exception& e) {
    internal_error = true;
    log::server().error("session {}: result verification failed: {}", session.id,
                        log::outside(e.what()));
  }

  // Phase 3: the outcome, for the fetch call.
  std::string rejection;
  std::string task_id;
  {
    std::lock_guard lock(session.state.mu);
    auto& st = session.state.data;
    st.fetch = FetchState::ResultDone;
    if (verified) {
      task_id = verified->proof.task_id;
      st.result = std::make_shared<const VerifiedResult>(std::move(*verified));
    } else {
      rejection = verified.error();
      st.result = std::unexpected(verified.error());
    }
  }
  session.state.cv.notify_all();
  end_host_connection(session);

  if (!verified) return route_failure(internal_error ? 500 : 400, std::move(rejection));
  log::server().info("session {} result delivered (task {})", session.id, log::outside(task_id));
  return ok_reply();
}

RouteResult deliver_result(const std::string& body, Session& session, const NotaryKeySet& keys) {
  return deliver_result_at(body, session, keys, unix_now_secs());
}

SessionAction deliver_result_action() {
  return [](RelayServerState& state, http::Request&, const std::string& body,
            const SessionPtr& session) { return deliver_result(body, *session, *state.keys); };
}

}  // namespace qv::core
