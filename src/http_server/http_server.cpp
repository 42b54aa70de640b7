// The server instance: listener, accept thread with the connection caps, the worker pool, the
// request queue, and an orderly stop when the instance is released.
#include "http_server/http_server.hpp"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "http_server/connection_registry.hpp"
#include "http_server/connection_worker.hpp"
#include "http_server/proxy_header_reader.hpp"
#include "http_server/request_queue.hpp"
#include "http_server/worker_pool.hpp"
#include "util/log.hpp"
#include "util/thread.hpp"

namespace qv::http {
namespace {
constexpr std::size_t kCoreWorkers = 4;
constexpr auto kRecvWait = std::chrono::milliseconds(200);
}  // namespace

struct HttpServer::Impl {
  explicit Impl(HttpServerConfig cfg)
      : config(std::move(cfg)), pool(kCoreWorkers, config.worker_idle) {}
  ~Impl();

  // Ends the accept thread, closes the listener and every open connection. Idempotent.
  void close_all();
  void accept_loop();
  // The connection step for an accepted socket: decides by the direct or the proxied path
  // whether the connection is kept (a refused one is closed) and hands a kept one to a worker.
  void take_connection(net::Fd fd, std::optional<net::SocketAddress> peer);

  // What the connection step decided for a connection it keeps.
  struct Kept {
    std::uint64_t id = 0;
    std::shared_ptr<ConnectionRecord> record;  // its per-address record; null: the rule is off
    std::string key;  // the per-address key of the record, empty without one

    // Kept without a per-address record.
    static Kept unrecorded(std::uint64_t id) { return {id, nullptr, {}}; }
  };
  // The direct path: the total cap, then the per-address rule for the peer (with the room rule
  // at a full server). None: refused.
  std::optional<Kept> decide_direct(const std::optional<net::SocketAddress>& peer,
                                    const std::shared_ptr<Socket>& socket);
  // The proxied path at accept: a trusted proxy only, and a bound on connections whose client
  // is not known yet. The per-address rule waits for the header (decide_proxied_client).
  std::optional<Kept> decide_proxied(const std::optional<net::SocketAddress>& peer);
  // The proxied path once the header named the client: the per-address rule for it.
  std::optional<Kept> decide_proxied_client(const std::optional<net::SocketAddress>& client,
                                            std::uint64_t id,
                                            const std::shared_ptr<Socket>& socket);
  // The per-address rule for a connection from `peer` (when it is on), and at a `full` server
  // the room rule. None: refused.
  std::optional<Kept> place_by_address(const net::SocketAddress& peer, std::uint64_t id,
                                       const std::shared_ptr<Socket>& socket, bool full);
  // Whether the connections open besides a newcomer fill the cap: one more is one too many.
  bool at_cap(std::uint64_t open_besides) const { return open_besides >= config.max_connections; }
  // Whether they fill twice the cap: the most a server behind a proxy takes before the room
  // rule has run, and the most the room rule keeps (evicted connections winding down).
  bool at_twice_cap(std::uint64_t open_besides) const {
    return open_besides >= 2 * config.max_connections;
  }
  // Refuses a new connection at the total cap: the warning and the counter.
  void refuse_at_cap() const;
  bool trusted_proxy(const std::optional<net::SocketAddress>& peer) const;

  // Everything one accepted connection holds against the instance, given back when its worker
  // is done with it (or when it is dropped before a worker took it).
  struct Slot {
    Slot(Impl* owner, std::uint64_t conn_id, std::string address, std::shared_ptr<Connection> c)
        : impl(owner), id(conn_id), ip(std::move(address)), conn(std::move(c)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Impl* impl;
    std::uint64_t id;
    std::string ip;  // the per-address key, set when the connection has a per-address record
    std::shared_ptr<Connection> conn;
    ~Slot() {
      {
        std::lock_guard lock(impl->live_mutex);
        impl->live.erase(id);
      }
      if (!ip.empty()) impl->registry.remove(ip, id);
      impl->open.fetch_sub(1);
    }
  };

  HttpServerConfig config;
  net::Fd listener;
  net::Fd wake;
  net::SocketAddress bound;
  std::atomic<bool> closing{false};
  std::atomic<std::uint64_t> open{0};
  // An accept error is queued and not yet taken: a lasting failure keeps one error in the
  // queue, not one per retry.
  std::atomic<bool> accept_error_queued{false};
  std::uint64_t next_id = 0;  // accept thread only
  RequestQueue queue;
  ConnectionRegistry registry;
  std::mutex live_mutex;
  std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> live;
  WorkerPool pool;
  std::thread accept_thread;
};

HttpServer::Impl::~Impl() {
  close_all();
  pool.stop();
  queue.clear();
}

void HttpServer::Impl::close_all() {
  closing.store(true);
  queue.push(std::monostate{});
  if (wake) {
    std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }
  // Joined first: no connection is admitted after the sweep below.
  if (accept_thread.joinable()) accept_thread.join();
  listener.reset();
  std::vector<std::shared_ptr<Connection>> open_conns;
  {
    std::lock_guard lock(live_mutex);
    for (auto& [id, weak] : live)
      if (auto c = weak.lock()) open_conns.push_back(std::move(c));
  }
  for (auto& c : open_conns) c->close();
}

void HttpServer::Impl::accept_loop() {
  auto& log = qv::log::http();
  log.debug("Running accept thread");
  pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
  while (!closing.load()) {
    int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (fds[1].revents != 0) break;
    if (ready <= 0 || fds[0].revents == 0) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      // Nothing to accept after all, or a client that gave up before it was accepted.
      if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED ||
          err == EPROTO)
        continue;
      std::string text = net::errno_text(err);
      log.error("Error accepting new client: {}", text);
      if (!accept_error_queued.exchange(true)) queue.push(std::move(text));
      // A lasting failure (no descriptors left) must not spin: pause unless woken.
      ::poll(&fds[1], 1, 50);
      continue;
    }
    take_connection(net::Fd(fd),
                    net::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len));
  }
  log.debug("Terminating accept thread");
}

namespace {

// The peer as the JSON log layout shows it (the one layout with the field), else empty.
std::string peer_field(const std::optional<net::SocketAddress>& peer, bool json_log) {
  return peer && json_log ? peer->to_string() : std::string();
}

std::string peer_text(const std::optional<net::SocketAddress>& peer) {
  return peer ? peer->to_string() : std::string("an unknown address");
}

}  // namespace

void HttpServer::Impl::take_connection(net::Fd fd, std::optional<net::SocketAddress> peer) {
  const bool json_log = qv::log::format() == qv::log::Format::Json;
  const qv::log::FieldScope on_peer(qv::log::kPeerField, peer_field(peer, json_log));
  auto socket = std::make_shared<Socket>(std::move(fd));
  socket->set_receive_timeout(config.socket_timeout);
  socket->set_send_timeout(config.socket_timeout);
  int one = 1;
  ::setsockopt(socket->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  std::optional<Kept> kept =
      config.proxy_protocol ? decide_proxied(peer) : decide_direct(peer, socket);
  if (!kept) return;
  open.fetch_add(1);
  auto conn = std::make_shared<Connection>(socket);
  {
    std::lock_guard lock(live_mutex);
    live.emplace(kept->id, conn);
  }
  auto slot = std::make_unique<Slot>(this, kept->id, std::move(kept->key), conn);
  auto record = std::move(kept->record);
  auto started = pool.run([this, slot = std::move(slot), peer, record, json_log]() mutable {
    const qv::log::FieldScope on_peer(qv::log::kPeerField, peer_field(peer, json_log));
    if (config.proxy_protocol) {
      auto deadline = std::chrono::steady_clock::now() + config.request_read_deadline;
      auto client = read_proxy_header(slot->conn->stream(), deadline);
      if (!client) {
        qv::log::http().debug("closing a connection from {}: {}", peer_text(peer), client.error());
        slot->conn->socket().shutdown_both();
        return;
      }
      // LOCAL or UNKNOWN: the proxy's own connection (a health check) keeps the peer address.
      if (*client) peer = **client;
      auto placed = decide_proxied_client(peer, slot->id, slot->conn->socket_handle());
      if (!placed) {
        slot->conn->socket().shutdown_both();
        return;
      }
      record = std::move(placed->record);
      slot->ip = std::move(placed->key);
    }
    ConnectionContext ctx{slot->conn, peer, std::move(record), &config, &queue};
    serve_connection(ctx);
  });
  if (!started)
    qv::log::http().error("cannot start a connection worker: {}", started.error().message());
}

std::optional<HttpServer::Impl::Kept> HttpServer::Impl::decide_direct(
    const std::optional<net::SocketAddress>& peer, const std::shared_ptr<Socket>& socket) {
  // With the per-address rule on, a full server makes room for a newcomer from an address that
  // holds fewer unauthenticated connections than the busiest one (the registry's rule); without
  // it, or when no room can be made, the new connection is closed.
  const bool full = at_cap(open.load());
  if (full && (config.max_connections_per_ip == 0 || !peer)) {
    refuse_at_cap();
    return std::nullopt;
  }
  const std::uint64_t id = next_id++;
  if (!peer) return Kept::unrecorded(id);
  return place_by_address(*peer, id, socket, full);
}

std::optional<HttpServer::Impl::Kept> HttpServer::Impl::decide_proxied(
    const std::optional<net::SocketAddress>& peer) {
  if (!trusted_proxy(peer)) {
    qv::log::http().debug("closing a connection from {}: not a trusted proxy", peer_text(peer));
    return std::nullopt;
  }
  // Behind the PROXY protocol the client address is known only once the worker has read the
  // header, so the room rule runs there. Until then a full server still takes connections, up
  // to twice its cap (the bound the room rule keeps as well), so that a flood of slow headers
  // cannot shut out everyone else.
  const std::uint64_t open_now = open.load();
  if (at_twice_cap(open_now) || (at_cap(open_now) && config.max_connections_per_ip == 0)) {
    refuse_at_cap();
    return std::nullopt;
  }
  return Kept::unrecorded(next_id++);
}

std::optional<HttpServer::Impl::Kept> HttpServer::Impl::decide_proxied_client(
    const std::optional<net::SocketAddress>& client, std::uint64_t id,
    const std::shared_ptr<Socket>& socket) {
  if (!client) return Kept::unrecorded(id);
  // This connection is already counted in `open`.
  return place_by_address(*client, id, socket, at_cap(open.load() - 1));
}

std::optional<HttpServer::Impl::Kept> HttpServer::Impl::place_by_address(
    const net::SocketAddress& peer, std::uint64_t id, const std::shared_ptr<Socket>& socket,
    bool full) {
  if (config.max_connections_per_ip == 0) return Kept::unrecorded(id);
  auto& log = qv::log::http();
  std::string key = peer.network_key(config.ipv6_prefix_len);
  auto placement = registry.place_connection(
      key, config.max_connections_per_ip, id, socket,
      {.server_full = full,
       .room_limit = config.max_connections,
       .grace = config.room_grace,
       .address_share = config.address_share_divisor == 0
                            ? config.max_connections
                            : config.max_connections / config.address_share_divisor,
       .lapse = config.authenticated_lapse});
  if (placement.refused_full) {
    refuse_at_cap();
    return std::nullopt;
  }
  if (placement.oldest_made_room) {
    log.warn("too many open connections ({}), closing the oldest unauthenticated one",
             config.max_connections);
    if (config.counters) config.counters->evicted.add();
  } else if (placement.made_room) {
    log.warn(
        "too many open connections ({}), closing the busiest address's oldest "
        "unauthenticated one",
        config.max_connections);
    if (config.counters) config.counters->evicted.add();
  }
  for (std::size_t i = 0; i < placement.evicted; ++i)
    log.warn("too many unauthenticated connections from one address, closing the oldest");
  if (config.counters) config.counters->evicted.add(placement.evicted);
  if (!placement.record) {
    log.warn("too many open connections from one address, closing a new one");
    if (config.counters) config.counters->refused_per_ip.add();
    return std::nullopt;
  }
  return Kept{.id = id, .record = std::move(placement.record), .key = std::move(key)};
}

void HttpServer::Impl::refuse_at_cap() const {
  qv::log::http().warn("too many open connections ({}), closing a new one", config.max_connections);
  if (config.counters) config.counters->refused_at_cap.add();
}

bool HttpServer::Impl::trusted_proxy(const std::optional<net::SocketAddress>& peer) const {
  if (!peer) return false;
  for (const auto& range : config.trusted_proxies)
    if (range.contains(*peer)) return true;
  return false;
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() = default;

Result<std::unique_ptr<HttpServer>> HttpServer::create(HttpServerConfig config) {
  if (config.listen.empty()) return fail("no listen address");
  auto impl = std::make_unique<Impl>(config);
  int last_error = 0;
  for (const auto& address : impl->config.listen) {
    net::Fd fd(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
      last_error = errno;
      continue;
    }
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // A backlog above the system maximum is cut to it.
    if (::bind(fd.get(), address.raw(), address.raw_len()) != 0 ||
        ::listen(fd.get(), std::numeric_limits<int>::max()) != 0) {
      last_error = errno;
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      last_error = errno;
      continue;
    }
    auto bound = net::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    if (!bound) continue;
    impl->bound = *bound;
    impl->listener = std::move(fd);
    break;
  }
  if (!impl->listener) return fail(net::errno_text(last_error ? last_error : EINVAL));

  impl->wake = net::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->wake) return fail(net::errno_text(errno));
  if (auto s = impl->pool.start(); !s) return std::unexpected(s.error());
  Impl* raw = impl.get();
  auto thread = spawn_named("qv-http-accept", [raw] { raw->accept_loop(); });
  if (!thread) return std::unexpected(thread.error());
  impl->accept_thread = std::move(*thread);
  qv::log::http().debug("Server listening on {}", impl->bound.to_string());
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

net::SocketAddress HttpServer::local_address() const {
  return impl_->bound;
}

QueueItem HttpServer::recv() {
  QueueItem item = impl_->queue.pop(kRecvWait);
  if (std::holds_alternative<std::string>(item)) impl_->accept_error_queued.store(false);
  return item;
}

void HttpServer::unblock() {
  impl_->queue.push(std::monostate{});
}

void HttpServer::close() {
  impl_->close_all();
}

std::uint64_t HttpServer::open_connections() const {
  return impl_->open.load();
}

std::size_t HttpServer::worker_threads() const {
  return impl_->pool.worker_count();
}

}  // namespace qv::http
