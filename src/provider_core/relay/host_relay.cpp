// Connecting a session to its host, the reader thread, host writes and the tls
// call.
#include "provider_core/relay/host_relay.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/metrics.hpp"
#include "util/thread.hpp"

namespace qv::core {

std::expected<HostConnection, DialError> connect_host(const Session& session) {
  std::optional<std::string> dial_address;
  if (session.dialer.dial_map) {
    auto it = session.dialer.dial_map->find(session.host);
    if (it != session.dialer.dial_map->end()) dial_address = it->second;
  }
  return dial_host(session.host, dial_address, session.dialer.connect_timeout);
}

Status start_reader(const SessionPtr& session, net::Fd reader) {
  // The body must be copyable for std::function: the handle travels behind a
  // shared holder and is closed with it if the thread does not start.
  auto holder = std::make_shared<net::Fd>(std::move(reader));
  auto thread = spawn_named(
      "qv-rx-" + session->id.substr(0, 8), [session = SessionPtr(session), holder]() mutable {
        const log::FieldScope on_session(log::kSessionField, session->id);
        try {
          read_host(session, std::move(*holder));
        } catch (const std::exception& e) {
          // The socket closed with the unwinding; waiters see the end of the stream, and the
          // session itself goes on (its close or expiry ends it).
          const auto failure = log::outside(e.what());
          log::server().error("session {}: upstream reader failed: {}", session->id, failure);
          {
            std::lock_guard lock(session->reader.mu);
            session->reader.eof = true;
          }
          session->reader.cv.notify_all();
        }
        session.reset();
      });
  if (!thread) return std::unexpected(thread.error());
  thread->detach();
  return {};
}

void read_host(SessionPtr session, net::Fd reader) {
  auto& buffer = session->reader;
  std::vector<std::uint8_t> chunk(kReaderChunk);
  for (;;) {
    {
      std::unique_lock lock(buffer.mu);
      while (buffer.bytes.size() >= kReaderHighWater && !buffer.eof) {
        buffer.cv.wait_for(lock, kReaderPause);
      }
      if (buffer.eof) break;
    }
    ssize_t n = ::recv(reader.get(), chunk.data(), chunk.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      {
        std::lock_guard lock(buffer.mu);
        buffer.eof = true;
      }
      buffer.cv.notify_all();
      break;
    }
    metrics::registry().upstream_bytes[metrics::Direction::FromHost].add(
        static_cast<std::size_t>(n));
    {
      std::lock_guard lock(buffer.mu);
      buffer.bytes.insert(buffer.bytes.end(), chunk.begin(), chunk.begin() + n);
      buffer.last_arrival = Clock::now();
    }
    buffer.cv.notify_all();
  }
  reader.reset();
  session.reset();
}

std::expected<void, RouteFailure> write_to_host(Session& session,
                                                std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(session.host_writer.mu);
  // The socket stays open while this lock is held (closing it takes the lock); a shutdown from
  // close_session may come at any time and makes the next send fail.
  const int fd = session.host_writer.socket.get();
  if (fd < 0) return route_failure(502, "connection to the host is closed");
  const auto deadline = Clock::now() + session.dialer.write_limit;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      metrics::registry().upstream_bytes[metrics::Direction::ToHost].add(
          static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return route_failure(502, fmt::format("write to host failed: {}", net::errno_text(errno)));
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLOUT, 0};
    if (left.count() <= 0 ||
        (::poll(&p, 1, static_cast<int>(left.count()) + 1) == 0 && Clock::now() >= deadline)) {
      // Part of the bytes may have gone: the stream to the host is broken either way.
      ::shutdown(fd, SHUT_RDWR);
      return route_failure(502, "write to host timed out");
    }
  }
  return {};
}

RouteResult relay_tls(Session& session, std::chrono::milliseconds wait, std::string_view body) {
  {
    std::lock_guard lock(session.state.mu);
    if (session.state.data.close_reason) return route_failure(404, "session closed");
    if (!session.state.data.fetch_record) return route_failure(409, "session not open");
  }
  std::lock_guard call(session.tls_call.mu);
  if (!body.empty()) {
    if (auto written = write_to_host(session, as_bytes(body)); !written) {
      return std::unexpected(written.error());
    }
  }

  auto& buffer = session.reader;
  std::string out;
  bool eof_mark = false;
  {
    std::unique_lock lock(buffer.mu);
    if (wait.count() > 0) {
      const auto deadline = Clock::now() + wait;
      while (buffer.bytes.empty() && !buffer.eof && Clock::now() < deadline) {
        buffer.cv.wait_until(lock, deadline);
      }
      // Let a flight of records that is still arriving join this reply.
      while (!buffer.bytes.empty() && buffer.bytes.size() < kTlsReplyLimit && !buffer.eof &&
             buffer.last_arrival && Clock::now() - *buffer.last_arrival < kCoalesceWindow) {
        buffer.cv.wait_until(lock, *buffer.last_arrival + kCoalesceWindow);
      }
    }
    const std::size_t n = std::min(buffer.bytes.size(), kTlsReplyLimit);
    out.assign(buffer.bytes.begin(), buffer.bytes.begin() + static_cast<std::ptrdiff_t>(n));
    buffer.bytes.erase(buffer.bytes.begin(), buffer.bytes.begin() + static_cast<std::ptrdiff_t>(n));
    eof_mark = buffer.eof && buffer.bytes.empty() && n == 0;
  }
  buffer.cv.notify_all();
  return bytes_reply(std::move(out), eof_mark);
}

}  // namespace qv::core
