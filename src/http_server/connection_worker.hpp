// Serving one connection on a worker: heads, the request checks of the failure table, body
// readers, keep-alive, and the closing of the connection.
#pragma once

#include <memory>
#include <optional>

#include "http_server/connection.hpp"
#include "http_server/http_server.hpp"
#include "http_server/request_core.hpp"
#include "http_server/request_queue.hpp"

namespace qv::http {

struct ConnectionContext {
  std::shared_ptr<Connection> conn;
  std::optional<net::SocketAddress> remote;
  std::shared_ptr<ConnectionRecord> record;
  const HttpServerConfig* config = nullptr;
  RequestQueue* queue = nullptr;
};

// Reads requests until the connection ends; returns once every reply was written and the
// connection was closed down.
void serve_connection(const ConnectionContext& ctx);

}  // namespace qv::http
