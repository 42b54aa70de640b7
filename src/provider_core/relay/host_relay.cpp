// Connecting a session to its host, the reader thread, host writes and the tls
// call.
#include "provider_core/relay/host_relay.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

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
  auto thread = spawn_named("qv-rx-" + session->id.substr(0, 8), [session, holder]() mutable {
    read_host(std::move(session), std::move(*holder));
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
  if (!session.host_writer.socket) return route_failure(502, "connection to the host is closed");
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(session.host_writer.socket.get(), bytes.data() + sent, bytes.size() - sent,
                       MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return route_failure(502, fmt::format("write to host failed: {}", net::errno_text(errno)));
    }
    sent += static_cast<std::size_t>(n);
    metrics::registry().upstream_bytes[metrics::Direction::ToHost].add(static_cast<std::size_t>(n));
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
