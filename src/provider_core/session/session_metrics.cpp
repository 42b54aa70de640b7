// Session counting: the close cause from a step's hint, the close text or the handler outcome.
#include "provider_core/session/session_metrics.hpp"

namespace qv::core {

// Keeps the session metrics balanced: the opened flag lets a session be added once, and a close is
// counted only if that flag is set. The cause is chosen from the shutdown text, then a step's
// hint, then the close text and handler outcome.
void count_session_opened(Session& session) {
  if (session.counting.opened.exchange(true)) return;
  auto& m = metrics::registry();
  m.sessions_opened.add();
  m.sessions_active.add();
}

void hint_close_cause(Session& session, metrics::CloseReason cause) {
  std::uint8_t none = 0;
  // Stored as cause plus one, since 0 means no hint; the exchange succeeds only from 0, so the
  // first hint stays.
  session.counting.cause_hint.compare_exchange_strong(none, static_cast<std::uint8_t>(cause) + 1);
}

metrics::CloseReason close_cause(const Session& session, std::string_view reason) {
  using metrics::CloseReason;
  if (reason == kShutdownReason) return CloseReason::Shutdown;
  if (auto hint = session.counting.cause_hint.load(); hint != 0)
    return static_cast<CloseReason>(hint - 1);
  if (reason == "expired") return CloseReason::Expired;
  if (reason == "result not delivered in time") return CloseReason::ResultTimeout;
  const HandlerOutcome& outcome = session.state.data.outcome;
  // Comes before the notary test, so a failed handler counts as failed even when the notary
  // closes.
  if (outcome.kind == HandlerOutcome::Kind::Failed) return CloseReason::HandlerFailed;
  if (reason == "closed by notary") {
    return outcome.kind == HandlerOutcome::Kind::Finished ? CloseReason::Completed
                                                          : CloseReason::NotaryClosed;
  }
  return CloseReason::Other;
}

void count_session_closed(Session& session, metrics::CloseReason cause) {
  if (!session.counting.opened.load()) return;
  auto& m = metrics::registry();
  m.sessions_closed[cause].add();
  m.sessions_active.sub();
  // Measured from construction, not from opening.
  m.session_duration.observe(Clock::now() - session.counting.made);
}

}  // namespace qv::core
