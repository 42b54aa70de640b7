// The Relay API server settings the core tests start from: listening on 127.0.0.1 with port 0,
// one operation name and no per-address limits. Each test then sets the limits it is about.
#pragma once

#include "provider_core/server/relay_server.hpp"

namespace qv::test {

inline core::RelayServerSettings loopback_settings() {
  core::RelayServerSettings s;
  s.account_id = "provider.near";
  s.op_names = {"x.post.api.v1"};
  s.http.listen = {*net::SocketAddress::parse("127.0.0.1:0")};
  s.max_open_requests_per_ip = 0;
  s.http.max_connections_per_ip = 0;
  return s;
}

}  // namespace qv::test
