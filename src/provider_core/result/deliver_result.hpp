// provider_core/result (floor 4): a notary's result for one session: the result route (here), its
// checks (result_verify.hpp), the verified result handed to the fetch call (verified_result.hpp)
// and the delivered HTTP response's parsing (httpresp/). Uses: types/, keys/, session/, state/.
// Used by: routes/, sidecar's fetch call.
//
// The result route's action: reads the notary's ResultReq, admits one result per session,
// verifies it, hands the outcome to the waiting fetch call and ends the host connection.
#pragma once

#include <string>

#include "provider_core/keys/notary_keys.hpp"
#include "provider_core/types/reply.hpp"
#include "provider_core/state/route_actions.hpp"
#include "provider_core/session/session.hpp"

namespace qv::core {

inline constexpr std::string_view kResultNotExpected =
    "result not expected (not open, or already delivered)";

// 400 "bad ResultReq: {}", 404 "session closed", 409 "result not expected (not open, or
// already delivered)" or 409 "session not open" leave the session unchanged. After that the
// session reaches ResultDone exactly once: success gives ok_reply, a rejection 400 with its
// text, which the fetch call receives too.
RouteResult deliver_result(const std::string& body, Session& session, const NotaryKeySet& keys);

// The same with the clock given (whole Unix seconds), for tests.
RouteResult deliver_result_at(const std::string& body, Session& session, const NotaryKeySet& keys,
                              std::uint64_t now);

// The action for RouteActions::deliver_result.
SessionAction deliver_result_action();

}  // namespace qv::core
