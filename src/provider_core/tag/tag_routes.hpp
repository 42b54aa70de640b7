// provider_core/tag (floor 4): the tag1 and tag2 routes around proto/tag's computations.
// Uses: types/, session/, state/ (the action contract), proto/tag. Used by: routes/, sidecar.
//
// The tag1 and tag2 actions of the public API: the session's TagState machine around the pure
// computations (ot_receiver, tag_combine), and tag2's write of record B into the upstream
// connection under the session's tls-call lock.
//
//   None --tag1 starts--> Tag1Running --ok--> Tag1Done --tag2--> Spent
//                              \--refused--> None
// close_session sets Spent from any state and drops the secrets.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "proto/proto_error.hpp"
#include "proto/tag/ot_receiver.hpp"
#include "proto/tag/tag_secrets.hpp"
#include "provider_core/types/reply.hpp"
#include "provider_core/state/route_actions.hpp"
#include "provider_core/session/session.hpp"

namespace qv::core {

// What tag1 leaves in the session for tag2 (held by TagState::data in Tag1Done).
struct Tag1Data {
  proto::tag::TagSecrets secrets;
};

// The refusals of tag1 and tag2, as status and message.
namespace tag_failure {
RouteFailure bad_tag1_req(std::string_view reader_message);  // 400 "bad Tag1Req: {}"
RouteFailure bad_proto();                                    // 400 "tag1: proto must be h1 or h2"
RouteFailure session_closed();                               // 404 "session closed"
RouteFailure session_not_open();                             // 409 "session not open"
RouteFailure no_secret_block();                         // 409 "this session has no secret block"
RouteFailure tag1_already_done();                       // 409 "tag1 already done"
RouteFailure tag1_refused(std::string_view display);    // 400 "tag1: " + H2Error/ProtoError display
RouteFailure tag2_body_length(std::size_t expected);    // 400 "tag2 body must be {} bytes"
RouteFailure tag2_without_tag1();                       // 409 "tag2 without tag1"
RouteFailure tag2_refused(const proto::ProtoError& e);  // 400 "tag2: " + display
RouteFailure host_closed();                             // 502 "connection to the host is closed"
RouteFailure host_write_failed(std::string_view error);  // 502 "write to host failed: {}"
}  // namespace tag_failure

// Writes all bytes to the session's upstream host under its host writer lock: the relay's
// write_to_host (502 "connection to the host is closed" / "write to host failed: {}").
using HostWrite =
    std::function<std::expected<void, RouteFailure>(Session&, std::span<const std::uint8_t>)>;

// tag1: body is the Tag1Req JSON. Success: the OT points as application/octet-stream.
RouteResult tag1(Session& session, std::string_view body,
                 const proto::tag::OtOptions& options = {});

// tag2: body is e0 || e1 per OT, then the mask. Success: {"ok":true} after record B was
// written with `write_to_host` while holding the session's tls-call lock.
RouteResult tag2(Session& session, std::string_view body, const HostWrite& write_to_host);

// The two actions for RouteActions::tag1 / ::tag2.
SessionAction tag1_action();
SessionAction tag2_action(HostWrite write_to_host);

}  // namespace qv::core
