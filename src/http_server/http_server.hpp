// The HTTP/1.1 server layer used by both APIs: connection limits with per-address eviction of
// unauthenticated connections, head/body deadlines and size limits, a request queue, and replies
// written in request order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/cidr.hpp"
#include "util/error.hpp"
#include "util/metrics.hpp"
#include "util/net.hpp"

namespace qv::http {

struct HttpServerConfig {
  std::vector<net::SocketAddress> listen;
  std::chrono::milliseconds request_read_deadline{10'000};
  std::uint64_t max_connections = 512;
  std::uint64_t max_connections_per_ip = 0;  // 0: the per-address rule is off
  // At the total cap, when no address holds two more unauthenticated connections than a
  // newcomer's, the oldest unauthenticated connection open at least this long is closed to let
  // the newcomer in (with the per-address rule on).
  // Short: a flood that reconnects faster than the cap fills in this time keeps every
  // connection younger, and then nothing can yield.
  std::chrono::milliseconds room_grace{100};
  // With the per-address rule on, no address holds more than this share of max_connections,
  // authenticated connections included (these are never evicted, but once an address holds
  // its share it gets no more): max(max_connections_per_ip, max_connections / this).
  std::uint64_t address_share_divisor = 4;
  // An authenticated connection counts as unauthenticated again once no accepted request has
  // run on it for this long: the longest poll of an honest notary (30 s).
  std::chrono::milliseconds authenticated_lapse{30'000};
  // IPv6 clients are counted by their network of this many bits (1 to 128) for every
  // per-address rule; IPv4 clients by their address.
  unsigned ipv6_prefix_len = 64;
  // Idle limit of a connection waiting for a request, and the socket send/receive timeout.
  // Fixed at 30 s in the program; tests may shorten it.
  std::chrono::milliseconds socket_timeout{30'000};
  // Extra workers beyond the first 4 end after this long without work.
  std::chrono::milliseconds worker_idle{3'000};
  // PROXY protocol: every connection must come from a trusted proxy and open with a v1 or v2
  // header, read under the head deadline; the client address it names replaces the peer address
  // (per-address cap, request remote address). Anything else is closed without a reply.
  bool proxy_protocol = false;
  std::vector<net::Cidr> trusted_proxies;
  // Refused and evicted connections are counted here when set (the public API's metrics).
  metrics::ConnectionCounters* counters = nullptr;
};

using Header = std::pair<std::string, std::string>;

// A read error from a body reader. `timeout` is set for deadline errors.
struct IoError {
  std::string message;
  bool timeout = false;
};

// Body source of a Response whose length is unknown: fills the buffer, returns the number of
// bytes written, 0 at the end.
using BodyStream = std::function<std::expected<std::size_t, IoError>(std::span<std::uint8_t>)>;

struct Response {
  std::uint16_t status = 200;
  std::vector<Header> headers;
  std::variant<std::string, BodyStream> body;  // known length, or a stream of unknown length
};

struct ConnectionRecord;  // shared state of one connection (authenticated flag, socket handle)
struct RequestCore;       // the rest of a request's internals
class Socket;             // one accepted TCP socket

// Ends a request's body read from another thread: the reading side of its connection is shut
// down, so a waiting read sees the end of the stream at once while a reply can still be
// written. Empty (does nothing) for a request without a socket handle.
class BodyInterrupt {
 public:
  BodyInterrupt() = default;
  explicit BodyInterrupt(std::shared_ptr<Socket> socket) : socket_(std::move(socket)) {}
  explicit operator bool() const { return socket_ != nullptr; }
  void operator()() const;

 private:
  std::shared_ptr<Socket> socket_;
};

class Request {
 public:
  Request(Request&&) noexcept;
  Request& operator=(Request&&) noexcept;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  // Released without a reply: the connection is shut down (or an empty 500 is written when
  // there is no socket handle).
  ~Request();

  const std::string& method() const;
  const std::string& target() const;  // exactly as sent (path and query)
  int version_major() const;
  int version_minor() const;
  const std::vector<Header>& headers() const;
  // First header with this name (ASCII case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
  const std::optional<net::SocketAddress>& remote_address() const;
  std::optional<std::uint64_t> body_length() const;  // from Content-Length
  bool continue_pending() const;

  // Reads body bytes into `buf` (sends the 100 interim reply first when pending); 0 at the end.
  std::expected<std::size_t, IoError> read_body(std::span<std::uint8_t> buf);
  // Sends the interim 100 reply if continue is pending; clears the flag.
  std::expected<void, IoError> send_continue();
  // Wraps the body reader in a deadline reader ("request body deadline exceeded").
  void set_body_deadline(std::chrono::steady_clock::time_point deadline);
  // Marks the request accepted: its connection counts as authenticated while the request runs
  // and for the configured lapse after its reply (no effect without a connection record); then
  // runs the hook given to on_authenticated, once.
  void mark_authenticated();
  // A hook for mark_authenticated (admission gives back what an unverified request held).
  void on_authenticated(std::function<void()> hook);
  // A handle that may end this request's body read from another thread.
  BodyInterrupt body_interrupt() const;
  // Shuts the connection down in both directions; replies still waiting for their turn on it
  // give up at once.
  void shutdown_connection();
  // Writes the single reply, in request order on the connection, and consumes the request. The
  // whole reply, its wait for its turn included, has the socket timeout as its deadline: after
  // that the connection is closed.
  std::expected<void, IoError> respond(Response response);
  // The same with a deadline of the caller's for the whole reply, its wait for its turn
  // included (a listener whose replies are small and must not be held by a client that stops
  // reading).
  std::expected<void, IoError> respond(Response response,
                                       std::chrono::steady_clock::time_point deadline);
  // Writes the reply now, without waiting, when no earlier reply on the connection is still
  // outstanding (a socket that cannot take all of it at once ends the connection), and gives
  // true. False, with the request and the response unchanged, when an earlier reply is pending.
  bool respond_now(Response& response);

  explicit Request(std::unique_ptr<RequestCore> core);

 private:
  std::unique_ptr<RequestCore> core_;
};

// What recv hands out: a request, an accept error text, or nothing (timeout / wake marker).
using QueueItem = std::variant<std::monostate, Request, std::string>;

class HttpServer {
 public:
  // Binds the first listen address that can be bound, starts the worker pool and the accept
  // thread. The error is the system's message (for "bind failed: {}").
  static Result<std::unique_ptr<HttpServer>> create(HttpServerConfig config);
  ~HttpServer();  // sets the closing flag, unblocks, stops the accept thread and the workers

  net::SocketAddress local_address() const;
  // Next queue item, waiting at most 200 ms. At most one accept error waits in the queue at a
  // time, however long accepting keeps failing.
  QueueItem recv();
  // Pushes a wake marker so that a waiting recv returns at once.
  void unblock();
  // Stops accepting, closes the listener and every open connection: a reply being written, a
  // reply waiting for its turn and a body read end at once with an error, whatever the client
  // does. The queue and the workers stay until the instance is released. Safe to call twice.
  void close();
  // Open connections now (for tests and load reports).
  std::uint64_t open_connections() const;
  // Live connection worker threads (for tests: extra workers end after worker_idle).
  std::size_t worker_threads() const;

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::http
