// Session actions bound to the Relay API server's state.
#include "provider_core/routes/route_wiring.hpp"
#include "provider_core/routes/route_query.hpp"

#include "provider_core/relay/host_relay.hpp"
#include "provider_core/result/deliver_result.hpp"
#include "provider_core/result/result_refusal.hpp"
#include "provider_core/routes/router.hpp"
#include "provider_core/state/relay_server_state.hpp"
#include "provider_core/session/session_end.hpp"
#include "provider_core/session/session_metrics.hpp"
#include "provider_core/session/session_open.hpp"
#include "provider_core/tag/tag_routes.hpp"

namespace qv::core {

// Builds the callables that the router keeps in RouteActions and runs once its own checks have
// passed. The lambdas adapt one common signature to the session functions, handing over just the
// state, query or body these take. Two wrappers add metrics around an action: one times it, the
// other sorts refused results by cause. make_route_actions assembles the table, and what the
// closures capture there has to last as long as the actions can be called.
OpenAction open_session_action(std::shared_ptr<const OpTable> ops) {
  // The closure shares ownership of the op table, which keeps `*ops` valid for as long as the
  // action exists.
  return [ops = std::move(ops)](RelayServerState& state, http::Request&, const std::string& body) {
    const RelayServerSettings& c = state.config;
    // Filled by position, so the order here must follow OpenContext.
    OpenContext ctx{*ops,
                    c.account_id,
                    state.sessions,
                    c.fetch_wait,
                    c.result_wait,
                    c.session_idle_limit,
                    c.connect_timeout,
                    c.dial,
                    c.session_id_prefix};
    return open_session(ctx, body);
  };
}

SessionAction relay_tls_action() {
  return [](RelayServerState&, http::Request& request, const std::string& body,
            const SessionPtr& session) -> RouteResult {
    // Parsed before the relay is touched, so a bad wait_ms is answered with 400 and the posted
    // bytes are not passed on.
    auto wait = wait_ms_param(query_of(request.target()));
    if (!wait) return std::unexpected(wait.error());
    return relay_tls(*session, *wait, body);
  };
}

SessionAction session_output_action() {
  return [](RelayServerState&, http::Request& request, const std::string&,
            const SessionPtr& session) -> RouteResult {
    auto wait = wait_ms_param(query_of(request.target()));
    if (!wait) return std::unexpected(wait.error());
    return session_output(*session, *wait);
  };
}

SessionAction close_by_notary_action() {
  return [](RelayServerState& state, http::Request&, const std::string&,
            const SessionPtr& session) { return close_by_notary(state.sessions, *session); };
}

namespace {

// Times an action into `histogram`.
SessionAction timed(metrics::Histogram& histogram, SessionAction action) {
  // The histogram is held by reference and must outlive the returned action; the wrapped action is
  // owned by the closure.
  return
      [&histogram, action = std::move(action)](RelayServerState& state, http::Request& request,
                                               const std::string& body, const SessionPtr& session) {
        // Declared before the call so that its lifetime spans the whole action, early refusals
        // included.
        metrics::ScopedTimer timer(histogram);
        return action(state, request, body, session);
      };
}

// Counts a refused result by the check that refused it. A refusal after the body parsed is
// recorded in the session, which is then counted as closed for that reason.
SessionAction counting_refusals(SessionAction action) {
  return [action = std::move(action)](RelayServerState& state, http::Request& request,
                                      const std::string& body, const SessionPtr& session) {
    RouteResult result = action(state, request, body, session);
    // Failures with another status pass through uncounted.
    if (!result && result.error().status == 400) {
      const metrics::ResultCheck check = result_check_of(result.error().message);
      metrics::registry().result_refusals[check].add();
      // A text starting with "bad ResultReq" gives Request: it is counted but leaves the session's
      // close cause alone. One starting with "proof epoch" gives Epoch and sets the cause.
      if (check != metrics::ResultCheck::Request)
        hint_close_cause(*session, metrics::CloseReason::ResultRefused);
    }
    return result;
  };
}

}  // namespace

// An action left empty here would make the router answer 404 for its route.
RouteActions make_route_actions(std::shared_ptr<const OpTable> ops) {
  RouteActions actions;
  actions.open_session = open_session_action(std::move(ops));
  actions.relay_tls = relay_tls_action();
  actions.tag1 = timed(metrics::registry().tag1, tag1_action());
  actions.tag2 = tag2_action(write_to_host);
  // Counting sits inside the timing, so the measured time covers refused results and their
  // bookkeeping as well.
  actions.deliver_result =
      timed(metrics::registry().result_verify, counting_refusals(deliver_result_action()));
  actions.session_output = session_output_action();
  actions.close_by_notary = close_by_notary_action();
  return actions;
}

}  // namespace qv::core
