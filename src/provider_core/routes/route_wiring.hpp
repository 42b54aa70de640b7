// Wiring of the session actions into the public router: open, tls, output and close, and the
// complete action table with the tag and result actions.
#pragma once

#include <memory>

#include "provider_core/ops/op_table.hpp"
#include "provider_core/state/route_actions.hpp"

namespace qv::core {

OpenAction open_session_action(std::shared_ptr<const OpTable> ops);
SessionAction relay_tls_action();
SessionAction session_output_action();
SessionAction close_by_notary_action();

// An action for every route of the public route table.
RouteActions make_route_actions(std::shared_ptr<const OpTable> ops);

}  // namespace qv::core
