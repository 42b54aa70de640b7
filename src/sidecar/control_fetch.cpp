// The fetch call's steps, from the early checks to the wait for the result.
#include "sidecar/control_fetch.hpp"

#include <sys/socket.h>

#include <fmt/format.h>

#include "h2wire/fetch_prepare.hpp"
#include "provider_core/relay/host_relay.hpp"
#include "provider_core/session/session_metrics.hpp"
#include "provider_core/tag/tag1_precompute.hpp"

namespace qv::sidecar {
namespace {

using core::Clock;
using core::FetchState;
using Kind = FetchError::Kind;

std::unexpected<FetchError> error(Kind kind, std::string text = {}, std::string host = {}) {
  return std::unexpected(FetchError{kind, std::move(text), std::move(host)});
}

// Closed or already fetched, read under the state lock.
std::optional<FetchError> refusal(const core::SessionState& s) {
  // The close reason is tested first, so a session that has both fetched and closed reports Closed
  // (410), not AlreadyCalled (409).
  if (s.close_reason) return FetchError{Kind::Closed, *s.close_reason, {}};
  if (s.fetch != FetchState::NoFetch) return FetchError{Kind::AlreadyCalled, {}, {}};
  return std::nullopt;
}

// Takes the result out of the session, or gives up on a close or at the deadline. The slot is
// tested before the other two, so a result that is already there is still returned when the
// session has closed or the time is up.
FetchResult wait_for_result(core::Session& session, Clock::time_point deadline) {
  std::unique_lock lock(session.state.mu);
  for (;;) {
    auto& s = session.state.data;
    if (s.result) {
      // The result is handed out once: the explicit reset leaves the slot empty whatever the move
      // left behind.
      core::ResultSlot taken = std::move(s.result);
      s.result.reset();
      if (*taken) return std::move(**taken);
      return error(Kind::InvalidResult, std::move(taken->error()));
    }
    if (s.close_reason) return error(Kind::Closed, *s.close_reason);
    if (Clock::now() >= deadline) {
      // The state lock is released first, as close_session is called without it everywhere in this
      // code.
      lock.unlock();
      core::close_session(session, "result not delivered in time");
      return error(Kind::ResultTimeout);
    }
    // The return value is not needed: after a notify, a timeout or a spurious wakeup the loop
    // tests the result, the close reason and the clock again.
    session.state.cv.wait_until(lock, deadline);
  }
}

}  // namespace

std::string FetchError::message() const {
  switch (kind) {
    case Kind::InvalidHeaders:
      return "invalid headers: " + text;
    case Kind::AlreadyCalled:
      return "fetch was already called for this session";
    case Kind::Connect:
      return fmt::format("could not connect to {}: {}", host, text);
    case Kind::Closed:
      return "session closed: " + text;
    case Kind::ResultTimeout:
      return "timed out waiting for the notary to deliver the result";
    case Kind::InvalidResult:
      return "notary result rejected: " + text;
  }
  // Reached only when kind holds none of the six enumerators; status() and code() then fall back
  // to 500 and "internal".
  return text;
}

std::uint16_t FetchError::status() const {
  switch (kind) {
    case Kind::InvalidHeaders:
      return 400;
    case Kind::AlreadyCalled:
      return 409;
    case Kind::Connect:
    case Kind::InvalidResult:
      return 502;
    case Kind::Closed:
      return 410;
    case Kind::ResultTimeout:
      return 504;
  }
  return 500;
}

std::string_view FetchError::code() const {
  switch (kind) {
    case Kind::InvalidHeaders:
      return "invalid_headers";
    case Kind::AlreadyCalled:
      return "already_called";
    case Kind::Connect:
      return "connect";
    case Kind::Closed:
      return "closed";
    case Kind::ResultTimeout:
      return "result_timeout";
    case Kind::InvalidResult:
      return "invalid_result";
  }
  return "internal";
}

FetchResult fetch(const core::SessionPtr& session, const proto::LocalFetchReq& request) {
  core::Session& s = *session;
  {
    std::lock_guard lock(s.state.mu);
    if (auto refused = refusal(s.state.data)) return std::unexpected(std::move(*refused));
  }

  // Encoding runs without the lock and while the state is still NoFetch, so refused headers do not
  // use up the session's one fetch.
  auto record =
      h2wire::prepare_fetch(request.headers_before, request.secret, request.headers_after);
  if (!record) return error(Kind::InvalidHeaders, record.error());

  {
    // The lock was dropped for the encoding, so the check is repeated. Testing and setting
    // Connecting under one lock lets only one of two concurrent calls go on; the other gets
    // AlreadyCalled.
    std::lock_guard lock(s.state.mu);
    if (auto refused = refusal(s.state.data)) return std::unexpected(std::move(*refused));
    s.state.data.fetch = FetchState::Connecting;
  }

  auto connection = core::connect_host(s);
  if (!connection) {
    core::hint_close_cause(s, metrics::CloseReason::UpstreamFailed);
    core::close_session(s, connection.error().message);
    // The caller gets the inner text because FetchError::message() puts "could not connect to
    // {host}: " in front itself; the session's close reason takes the full message.
    return error(Kind::Connect, connection.error().inner, s.host);
  }

  {
    std::lock_guard lock(s.state.mu);
    // The session may have closed while the connect ran unlocked. The new socket is then shut down
    // here and not handed to the session.
    if (s.state.data.close_reason) {
      ::shutdown(connection->writer.get(), SHUT_RDWR);
      return error(Kind::Closed, *s.state.data.close_reason);
    }
    // Socket, record and AwaitingResult are set under one lock, so a thread that sees
    // AwaitingResult under that lock also finds the record.
    core::set_host_socket(s, std::move(connection->writer));
    s.state.data.fetch_record = std::move(*record);
    s.state.data.fetch = FetchState::AwaitingResult;
  }

  core::touch_activity(s);
  // The wait is counted from here, after the connect: with a result_wait of 30 s and a connect of
  // 5 s the handler can wait about 35 s.
  const auto deadline = Clock::now() + s.dialer.result_wait;

  if (auto started = core::start_reader(session, std::move(connection->reader)); !started) {
    core::close_session(s, "cannot spawn reader thread");
    return error(Kind::Connect, started.error().message(), s.host);
  }
  s.state.cv.notify_all();
  // The secret block is known: tag1's notary-independent half can start (in the background).
  core::start_tag1_precompute(s);

  return wait_for_result(s, deadline);
}

}  // namespace qv::sidecar
