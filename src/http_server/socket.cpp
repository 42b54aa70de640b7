// Socket operations of an accepted connection: shutdown, timeouts and complete writes.
#include "http_server/socket.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace qv::http {
namespace {

// Runs the socket side of a connection: shutdowns, kernel timeouts, and gathered writes that
// either finish or report an error. Both send_all overloads end in one sendmsg loop. With a
// deadline it sends without blocking and sleeps in wait_writable when the socket is full; without
// one it may block in the kernel, for as long as the send timeout allows. Timeouts below 1 ms are
// raised to 1 ms, and 1500 ms becomes 1 s plus 500000 us.
timeval to_timeval(std::chrono::milliseconds timeout) {
  auto ms = std::max<std::int64_t>(timeout.count(), 1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return tv;
}

// Waits until the socket can take more bytes or the deadline passes; false on the deadline.
bool wait_writable(int fd, Socket::Deadline deadline) {
  for (;;) {
    // Rounded up, so 0.4 ms left still waits 1 ms instead of counting as expired.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLOUT, 0};
    // The 60 s cap keeps the count within poll's int; the loop then measures the remaining time
    // afresh.
    const int wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    const int ready = ::poll(&pfd, 1, wait_ms);
    if (ready > 0) return true;  // writable, or an error the next send reports
    if (ready < 0 && errno != EINTR) return true;
  }
}

}  // namespace

void Socket::shutdown_both() noexcept {
  ::shutdown(fd_.get(), SHUT_RDWR);
}

void Socket::shutdown_read() noexcept {
  ::shutdown(fd_.get(), SHUT_RD);
}

void Socket::shutdown_write() noexcept {
  ::shutdown(fd_.get(), SHUT_WR);
}

void Socket::set_receive_timeout(std::chrono::milliseconds timeout) noexcept {
  timeval tv = to_timeval(timeout);
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void Socket::set_send_timeout(std::chrono::milliseconds timeout) noexcept {
  timeval tv = to_timeval(timeout);
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::expected<void, IoError> Socket::send_all(std::span<const iovec> pieces, Deadline deadline) {
  const bool bounded = deadline != kNoDeadline;
  // A copy, since partial writes change base and length below and the caller's pieces are const.
  std::vector<iovec> rest(pieces.begin(), pieces.end());
  std::size_t first = 0;
  while (first < rest.size()) {
    if (rest[first].iov_len == 0) {
      ++first;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = rest.data() + first;
    msg.msg_iovlen = std::min<std::size_t>(rest.size() - first, IOV_MAX);
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; otherwise SIGPIPE could end
    // the process.
    ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL | (bounded ? MSG_DONTWAIT : 0));
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        if (bounded && wait_writable(fd_.get(), deadline)) continue;
        return std::unexpected(IoError{"timed out writing the response", true});
      }
      return std::unexpected(IoError{net::errno_text(err)});
    }
    auto left = static_cast<std::size_t>(n);
    // For pieces of 10 and 20 bytes with 15 sent, the first is passed over, and the second then
    // starts 5 bytes in with 15 left.
    while (first < rest.size() && left >= rest[first].iov_len) {
      left -= rest[first].iov_len;
      ++first;
    }
    if (first < rest.size()) {
      rest[first].iov_base = static_cast<char*>(rest[first].iov_base) + left;
      rest[first].iov_len -= left;
    }
  }
  return {};
}

std::expected<void, IoError> Socket::send_all(std::string_view bytes, Deadline deadline) {
  iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
  return send_all(std::span<const iovec>(&piece, 1), deadline);
}

}  // namespace qv::http
