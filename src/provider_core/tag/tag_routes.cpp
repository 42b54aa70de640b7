// tag1/tag2 actions: state checks and transitions under the session's state lock, the point
// arithmetic outside it, and record B's write inside the tls-call lock.
#include "provider_core/tag/tag_routes.hpp"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <utility>

#include "h2wire/fetch_prepare.hpp"
#include "proto/records.hpp"
#include "proto/tag/tag_combine.hpp"
#include "provider_core/tag/tag1_precompute.hpp"
#include "util/bytes.hpp"
#include "util/log.hpp"

namespace qv::core {

namespace tag_failure {
RouteFailure bad_tag1_req(std::string_view reader_message) {
  return {400, "bad Tag1Req: " + std::string(reader_message)};
}
RouteFailure bad_proto() {
  return {400, "tag1: proto must be h1 or h2"};
}
RouteFailure session_closed() {
  return {404, "session closed"};
}
RouteFailure session_not_open() {
  return {409, "session not open"};
}
RouteFailure no_secret_block() {
  return {409, "this session has no secret block"};
}
RouteFailure tag1_already_done() {
  return {409, "tag1 already done"};
}
RouteFailure tag1_refused(std::string_view display) {
  return {400, "tag1: " + std::string(display)};
}
RouteFailure tag2_body_length(std::size_t expected) {
  return {400, fmt::format("tag2 body must be {} bytes", expected)};
}
RouteFailure tag2_without_tag1() {
  return {409, "tag2 without tag1"};
}
RouteFailure tag2_refused(const proto::ProtoError& e) {
  return {400, "tag2: " + e.display()};
}
RouteFailure host_closed() {
  return {502, "connection to the host is closed"};
}
RouteFailure host_write_failed(std::string_view error) {
  return {502, "write to host failed: " + std::string(error)};
}
}  // namespace tag_failure

// Works in three steps: parse the body and claim the tag1 slot under the state lock, run
// ot_receiver with no lock held, then lock again to store the secrets and build the reply. The
// session can change between the two locked parts, so whatever the first one checked may no longer
// hold in the second.
RouteResult tag1(Session& session, std::string_view body, const proto::tag::OtOptions& options) {
  auto req = proto::read_tag1_req(body);
  if (!req) return std::unexpected(tag_failure::bad_tag1_req(req.error()));
  if (req->proto != "h1" && req->proto != "h2") return std::unexpected(tag_failure::bad_proto());
  const auto protocol =
      req->proto == "h1" ? proto::tag::RecordProtocol::H1 : proto::tag::RecordProtocol::H2;

  // Both are declared outside the locked block because the computation needs them after the lock
  // is let go.
  SecretBytes record_b;
  std::shared_ptr<proto::tag::OtPrecomputation> precomputed;
  {
    std::lock_guard lock(session.state.mu);
    auto& st = session.state.data;
    // Closing is tested before everything else, so a closed session answers 404 here whatever its
    // phase or fetch record says.
    if (st.close_reason) return std::unexpected(tag_failure::session_closed());
    if (!st.fetch_record) return std::unexpected(tag_failure::session_not_open());
    if (st.fetch_record->secret_h1.empty()) return std::unexpected(tag_failure::no_secret_block());
    if (st.tag.phase != TagPhase::None) return std::unexpected(tag_failure::tag1_already_done());
    auto built = h2wire::record_b(*st.fetch_record, req->proto);
    if (!built) return std::unexpected(tag_failure::tag1_refused(built.error().display()));
    record_b = std::move(*built);
    // Claiming the phase before the lock is released is what keeps tag1 single: a second request
    // arriving during the computation finds Tag1Running and gets 409.
    st.tag.phase = TagPhase::Tag1Running;
    // A copy of the reference, not a move: it keeps the values alive through the unlocked
    // computation even if the session drops its own, and leaves them with the session if this
    // attempt is refused.
    precomputed = st.tag1_precomputed;
  }

  // Every way out that does not reach Tag1Done (a refusal, or a throw: out of memory, a failing
  // random source) puts Tag1Running back to None, so that tag1 can be tried again. A close
  // during the computation has already made the state Spent; it stays so.
  struct UndoTag1Running {
    Session& session;
    ~UndoTag1Running() {
      std::lock_guard lock(session.state.mu);
      auto& phase = session.state.data.tag.phase;
      if (phase == TagPhase::Tag1Running) phase = TagPhase::None;
    }
  } undo{session};

  // Tells two failures apart: an empty optional means the computation threw and gives a 500, while
  // a held error is a refusal of the request and gives a 400.
  std::optional<proto::ProtoResult<proto::tag::Tag1Output>> attempt;
  try {
    attempt = proto::tag::ot_receiver(session.id, record_b.bytes(), protocol, req->keystream,
                                      req->ot_a, with_precomputed(options, precomputed.get()));
  } catch (const std::exception& e) {
    log::server().error("session {}: tag1 computation failed: {}", session.id,
                        log::outside(e.what()));
  }
  // Wiping here, ahead of the checks on the outcome, covers the thrown, refused and successful
  // cases alike.
  record_b.clear();
  if (!attempt) return std::unexpected(RouteFailure{500, "tag1 failed: internal error"});
  auto& computed = *attempt;

  // Must stay declared after undo. Locals are destroyed in reverse order, so this lock is released
  // before the destructor of undo locks the same mutex; the other way round the thread would lock
  // it twice.
  std::lock_guard lock(session.state.mu);
  auto& st = session.state.data;
  if (!computed) return std::unexpected(tag_failure::tag1_refused(computed.error().display()));
  // Checked a second time because the session may have been closed while no lock was held; storing
  // the secrets now would put them back into a closed session.
  if (st.close_reason) return std::unexpected(tag_failure::session_closed());
  spend_precomputed(st, precomputed);
  auto data = std::make_shared<Tag1Data>();
  data->secrets = std::move(computed->secrets);
  // Has to follow the move above, which replaces the whole secrets object and would overwrite a
  // seq set earlier.
  data->secrets.seq = req->seq;
  st.tag.data = std::move(data);
  // Set once the data is in place, so a failed allocation above still leaves Tag1Running for undo
  // to reset.
  st.tag.phase = TagPhase::Tag1Done;
  st.tag1_proto = req->proto;
  return bytes_reply(std::string(as_text(computed->reply)));
}

RouteResult tag2(Session& session, std::string_view body, const HostWrite& write_to_host) {
  std::shared_ptr<Tag1Data> data;
  {
    std::lock_guard lock(session.state.mu);
    auto& st = session.state.data;
    // The expected length follows from the sizes tag1 stored, so it can only be checked in
    // Tag1Done. A body of the wrong length is refused before anything is consumed, and tag2 can be
    // sent again.
    if (st.tag.phase == TagPhase::Tag1Done && st.tag.data) {
      const std::size_t expected = st.tag.data->secrets.sizes.tag2_body_bytes();
      if (body.size() != expected) return std::unexpected(tag_failure::tag2_body_length(expected));
    }
    if (st.close_reason) return std::unexpected(tag_failure::session_closed());
    if (st.tag.phase != TagPhase::Tag1Done || !st.tag.data) {
      return std::unexpected(tag_failure::tag2_without_tag1());
    }
    // Moving the data out and setting Spent under one lock lets a single tag2 have the secrets; a
    // concurrent second one gets 409.
    data = std::move(st.tag.data);
    st.tag.phase = TagPhase::Spent;
  }

  // From here the secrets are consumed: every outcome leaves the state Spent.
  auto record = proto::tag::tag_combine(std::move(data->secrets), as_bytes(body));
  data.reset();
  if (!record) return std::unexpected(tag_failure::tag2_refused(record.error()));

  // Taken only after the combination is done, so the arithmetic does not hold up other users of
  // this lock. The state lock is not held during the write, which may block on the network.
  std::lock_guard tls_call(session.tls_call.mu);
  auto written = write_to_host(session, record->bytes());
  if (!written) return std::unexpected(written.error());
  return ok_reply();
}

SessionAction tag1_action() {
  return [](RelayServerState&, http::Request&, const std::string& body, const SessionPtr& session) {
    return tag1(*session, body);
  };
}

SessionAction tag2_action(HostWrite write_to_host) {
  return [write = std::move(write_to_host)](RelayServerState&, http::Request&,
                                            const std::string& body, const SessionPtr& session) {
    return tag2(*session, body, write);
  };
}

}  // namespace qv::core
