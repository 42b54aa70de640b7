// The internals of a Request: the parsed head, the body reader, and the slot through which its
// single reply is written in request order on its connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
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
  using Clock = std::chrono::steady_clock;

  std::uint64_t id = 0;
  Clock::time_point opened;        // when the registry took it in
  std::shared_ptr<Socket> socket;  // able to shut the connection down
  // Set once a request on the connection was accepted (signed by a trusted notary).
  std::atomic<bool> authenticated{false};
  // An accepted request is outstanding on the connection (the connection is not idle).
  std::atomic<bool> proven_busy{false};
  // When the last accepted request's reply was written (steady clock ticks).
  std::atomic<Clock::rep> proven_at{0};

  // Whether the connection counts as authenticated at `now`: marked, and an accepted request
  // is outstanding or the last one ended at most `lapse` ago. A connection that stays idle (or
  // carries only unsigned requests) longer than that counts as unauthenticated again, so a
  // captured signed request cannot keep a connection proven for good.
  bool proven(Clock::time_point now, Clock::duration lapse) const {
    if (!authenticated.load()) return false;
    if (proven_busy.load()) return true;
    return now - Clock::time_point(Clock::duration(proven_at.load())) <= lapse;
  }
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
  // This request was accepted: the connection stays proven while it runs.
  bool proven = false;
  // Called once when the request is marked authenticated (what admission held until then).
  std::function<void()> on_authenticated;

  ReplyContext reply_context() const;
  // Drops the body reader (handing the connection's reading side back); gives whether the body
  // had been read to its end.
  bool release_body();
  // Writes the reply in turn, all of it before `deadline`; marks the request answered. A reply
  // that cannot be written in time ends the connection.
  std::expected<void, IoError> write_reply(Response& response, Socket::Deadline deadline);
  // An accepted request is done: the connection's proven time starts from now.
  void end_proven();
  // Ends the connection: every request waiting for its turn on it stops waiting.
  void end_connection();
};

}  // namespace qv::http
