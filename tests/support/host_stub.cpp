// The scripted upstream host of the fault tests.
#include "support/host_stub.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv::test {

using namespace std::chrono_literals;

// Runs a scripted loopback host on one thread that loops over accepting, resetting and reading,
// with short timeouts so that flags set by tests are soon noticed. Tests send directly under the
// mutex, but a reset is only requested through an atomic flag and carried out by the loop, which
// then signals the waiting caller.
HostStub::HostStub() {
  thread_ = std::thread([this] { run(); });
}

HostStub::~HostStub() {
  stopping_ = true;
  // Join first: until the thread has ended it may still be using the descriptor closed below.
  thread_.join();
  if (conn_fd_ >= 0) ::close(conn_fd_);
}

void HostStub::run() {
  // One thread does everything with the descriptors, so a reset never races a read.
  while (!stopping_) {
    int fd;
    {
      std::lock_guard lock(mu_);
      fd = conn_fd_;
    }
    if (fd < 0) {
      int accepted = listener_.accept_within(10ms);
      if (accepted < 0) continue;
      {
        std::lock_guard lock(mu_);
        conn_fd_ = accepted;
        received_.clear();
        peer_closed_ = false;
        was_reset_ = false;
      }
      cv_.notify_all();
      continue;
    }
    // exchange() takes the request and clears it in one step, so one request resets one
    // connection.
    if (reset_requested_.exchange(false)) {
      std::lock_guard lock(mu_);
      linger l{1, 0};
      ::setsockopt(conn_fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::close(conn_fd_);
      conn_fd_ = -1;
      was_reset_ = true;
      cv_.notify_all();
      // Keep serving: the next fetch may connect again.
      continue;
    }
    // A socket at end of stream always polls readable, so sleep rather than spin. The descriptor
    // is kept, which lets a test still send or reset; only a reset makes room for another accept.
    if (peer_closed_) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    // The 10 ms limit bounds how long a stop or a reset request waits on a silent peer.
    if (::poll(&p, 1, 10) <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    std::lock_guard lock(mu_);
    if (n <= 0) {
      peer_closed_ = true;
    } else {
      received_.append(buf, static_cast<std::size_t>(n));
    }
    cv_.notify_all();
  }
}

bool HostStub::wait_connected(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return conn_fd_ >= 0; });
}

std::string HostStub::wait_received(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
  return received_;
}

void HostStub::send(std::string_view bytes) {
  std::lock_guard lock(mu_);
  while (conn_fd_ >= 0 && !bytes.empty()) {
    ssize_t n = ::send(conn_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void HostStub::reset() {
  reset_requested_ = true;
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, 5s, [&] { return was_reset_; });
}

bool HostStub::wait_peer_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return peer_closed_; });
}

}  // namespace qv::test
