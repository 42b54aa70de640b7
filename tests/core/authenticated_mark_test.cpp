// When a connection counts as authenticated (never evicted, never made to yield): only once a
// request on it is accepted, every check passed. The routes run in-process on requests that
// carry a connection record, so the mark can be read directly.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "http_server/request_core.hpp"
#include "provider_core/routes/router.hpp"
#include "provider_core/state/relay_server_state.hpp"
#include "support/notary_signer.hpp"

namespace {

struct MarkFixture {
  qv::test::NotarySigner notary;
  std::shared_ptr<qv::core::RelayServerState> state;

  MarkFixture() {
    qv::core::RelayServerSettings s;
    s.account_id = "provider.near";
    s.op_names = {"x.post.api.v1"};
    qv::core::RouteActions actions;
    actions.open_session = [](qv::core::RelayServerState&, qv::http::Request&, const std::string&) {
      return qv::core::RouteResult(qv::core::json_reply("{}"));
    };
    state = std::make_shared<qv::core::RelayServerState>(
        std::move(s), qv::core::NotaryKeySet::make_static({notary.public_key()}, false),
        std::move(actions));
  }

  // Routes a POST of `body` to `target` with these headers on a connection of its own; gives
  // the reply's status and whether the connection was marked authenticated.
  std::pair<int, bool> post(const std::string& target, const std::string& body,
                            const qv::test::HeaderPairs& headers) {
    auto record = std::make_shared<qv::http::ConnectionRecord>();
    auto core = std::make_unique<qv::http::RequestCore>();
    core->head.method = "POST";
    core->head.target = target;
    core->head.headers.assign(headers.begin(), headers.end());
    core->content_length = body.size();
    core->body = qv::http::memory_body(body);
    core->remote = qv::net::SocketAddress::parse_ip("10.0.0.1", 4000);
    core->record = record;
    qv::http::Request request(std::move(core));
    auto result = qv::core::route(*state, request);
    return {result ? result->status : result.error().status, record->authenticated.load()};
  }
};

TEST(AuthenticatedMark, AReplayedOpenLeavesItsConnectionUnauthenticated) {
  MarkFixture f;
  const std::string body = R"({"op":"x.post.api.v1"})";
  const auto headers = f.notary.headers("/v2/sessions", body);

  auto [status, marked] = f.post("/v2/sessions", body, headers);
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(marked) << "an accepted open proves its connection";

  // The same signed request again: its signature checks out, the replay check refuses it.
  auto [replay_status, replay_marked] = f.post("/v2/sessions", body, headers);
  EXPECT_EQ(replay_status, 409);
  EXPECT_FALSE(replay_marked) << "a replayed open must not prove its connection";

  // A wrong signature proves nothing either.
  auto forged = f.notary.headers("/v2/sessions", "{}");
  auto [forged_status, forged_marked] = f.post("/v2/sessions", body, forged);
  EXPECT_EQ(forged_status, 401);
  EXPECT_FALSE(forged_marked);
}

}  // namespace
