// Session actions bound to the Relay API server's state.
#include "provider_core/routes/route_wiring.hpp"
#include "provider_core/routes/route_query.hpp"

#include "provider_core/relay/host_relay.hpp"
#include "provider_core/result/deliver_result.hpp"
#include "provider_core/routes/router.hpp"
#include "provider_core/server/relay_server_state.hpp"
#include "provider_core/session/session_end.hpp"
#include "provider_core/session/session_open.hpp"
#include "provider_core/tag/tag_routes.hpp"

namespace qv::core {

OpenAction open_session_action(std::shared_ptr<const OpTable> ops) {
  return [ops = std::move(ops)](RelayServerState& state, http::Request&, const std::string& body) {
    const RelayServerSettings& c = state.config;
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

RouteActions make_route_actions(std::shared_ptr<const OpTable> ops) {
  RouteActions actions;
  actions.open_session = open_session_action(std::move(ops));
  actions.relay_tls = relay_tls_action();
  actions.tag1 = tag1_action();
  actions.tag2 = tag2_action(write_to_host);
  actions.deliver_result = deliver_result_action();
  actions.session_output = session_output_action();
  actions.close_by_notary = close_by_notary_action();
  return actions;
}

}  // namespace qv::core
