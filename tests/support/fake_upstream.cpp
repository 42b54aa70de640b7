// The recording upstream host of the session-flow tests.
#include "support/fake_upstream.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace qv::test {

using namespace std::chrono_literals;

// Runs a loopback host whose background thread accepts a connection, appends its bytes to a buffer
// until it ends, then accepts the next. Test threads share the descriptor and buffer with it under
// one mutex and wait on a condition variable that is signalled after each change. Destruction sets
// the stop flag, shuts the socket down to wake a blocked read, and joins before closing the
// descriptor.
FakeUpstream::FakeUpstream() {
  thread_ = std::thread([this] { accept_loop(); });
}

FakeUpstream::~FakeUpstream() {
  stopping_ = true;
  {
    std::lock_guard lock(mu_);
    if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
  }
  thread_.join();
  if (conn_fd_ >= 0) ::close(conn_fd_);
}

void FakeUpstream::accept_loop() {
  // One connection at a time: accept, then read it until it ends.
  while (!stopping_) {
    int fd = listener_.accept_within(20ms);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mu_);
      // The previous descriptor stays open until here, so a test can still send after the peer has
      // finished sending.
      if (conn_fd_ >= 0) ::close(conn_fd_);
      conn_fd_ = fd;
      received_.clear();
      ++connections_;
    }
    cv_.notify_all();
    char buf[65536];
    for (;;) {
      // Read without the lock, so send() and close() can work on the connection while this thread
      // is blocked.
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      {
        std::lock_guard lock(mu_);
        received_.append(buf, static_cast<std::size_t>(n));
      }
      cv_.notify_all();
    }
  }
}

bool FakeUpstream::wait_connected(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return conn_fd_ >= 0; });
}

std::string FakeUpstream::wait_received(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // A timeout is not reported: the caller gets whatever arrived, possibly fewer than n bytes.
  cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
  return received_;
}

void FakeUpstream::send(std::string_view bytes) {
  std::lock_guard lock(mu_);
  while (!bytes.empty()) {
    ssize_t n = ::send(conn_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void FakeUpstream::close() {
  std::lock_guard lock(mu_);
  if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_WR);
}

void FakeUpstream::reset() {
  std::lock_guard lock(mu_);
  if (conn_fd_ < 0) return;
  linger l{1, 0};
  ::setsockopt(conn_fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::shutdown(conn_fd_, SHUT_RDWR);
}

}  // namespace qv::test
