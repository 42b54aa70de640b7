// The internals of a Request: the parsed head, the body reader, and the slot through which its
// single reply is written in request order on its connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "http_server/body_readers.hpp"
#include "http_server/connection.hpp"
#include "http_server/head_parser.hpp"
#include "http_server/http_server.hpp"
#include "http_server/response_writer.hpp"

namespace qv::http {

// Shared by the registry, the connection's worker and every request read from the connection.
struct ConnectionRecord {
  std::uint64_t id = 0;
  std::chrono::steady_clock::time_point opened;  // when the registry took it in
  std::shared_ptr<Socket> socket;                // able to shut the connection down
  std::atomic<bool> authenticated{false};
};

struct RequestCore {
  RequestCore() = default;
  RequestCore(const RequestCore&) = delete;
  RequestCore& operator=(const RequestCore&) = delete;
  // Without a reply: the connection is shut down (an empty 500 is written when there is no
  // socket handle).
  ~RequestCore();

  RequestHead head;
  std::optional<net::SocketAddress> remote;
  std::optional<std::uint64_t> content_length;
  bool continue_pending = false;
  bool keep_alive = true;
  std::unique_ptr<BodyReader> body;
  std::shared_ptr<Connection> conn;       // where the reply is written
  std::uint64_t seq = 0;                  // position of this request on its connection
  std::shared_ptr<Socket> socket_handle;  // may be absent
  std::shared_ptr<ConnectionRecord> record;
  // The socket timeout: caps the body reader's receive timeout and bounds a whole reply, from
  // the start of the wait for its turn to its last byte.
  std::chrono::milliseconds receive_timeout_cap{30'000};
  bool replied = false;

  ReplyContext reply_context() const;
  // Drops the body reader (handing the connection's reading side back); gives whether the body
  // had been read to its end.
  bool release_body();
  // Writes the reply in turn, all of it before `deadline`; marks the request answered. A reply
  // that cannot be written in time ends the connection.
  std::expected<void, IoError> write_reply(Response& response, Socket::Deadline deadline);
  // Ends the connection: every request waiting for its turn on it stops waiting.
  void end_connection();
};

}  // namespace qv::http
