// Opening a session: task checks, the session's creation and admission, its
// handler thread, and the wait until the handler's fetch has connected to the
// host, which yields the open reply.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "provider_core/ops/op_table.hpp"
#include "provider_core/types/reply.hpp"
#include "provider_core/types/handler_runner.hpp"
#include "provider_core/session/session.hpp"

namespace qv::core {

// What opening needs from the server: the served ops, the account id, the
// session table and the session timings.
struct OpenContext {
  const OpTable& ops;
  std::string_view account_id;
  SessionTable& table;
  std::chrono::milliseconds fetch_wait{10'000};
  std::chrono::milliseconds result_wait{30'000};
  std::chrono::milliseconds idle_limit{60'000};
  std::chrono::milliseconds connect_timeout{5'000};
  std::shared_ptr<const DialMap> dial_map;
  std::string_view session_id_prefix;  // this instance's prefix of every session id (may be empty)
};

// The open route's action: gives the open reply, or the failure of the first
// step that refused.
RouteResult open_session(const OpenContext& ctx, std::string_view body);

// The open reply document (members in their fixed order) for an open session's
// state.
std::string open_reply_json(const Session& session, const proto::FetchRecord& record);

// Body of the thread "qv-handler-" + 8 characters of the id: one handler run,
// its outcome recorded in the session, then the run slot given back.
void handler_thread(SessionPtr session, std::shared_ptr<HandlerRunner> handler,
                    HandlerRunSlot slot);

}  // namespace qv::core
