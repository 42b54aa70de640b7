// A listening socket on 127.0.0.1, port chosen by the system.
#include "support/loopback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv::test {

// Takes a port from the system by binding to port 0 and reading the assigned number back. Clients
// can complete their connect before accept_within is called, because the kernel queues them in the
// backlog.
LoopbackListener::LoopbackListener(int backlog) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd_, backlog);
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

int LoopbackListener::accept_within(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  // Zero is a timeout and a negative result an error; both give -1.
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return -1;
  // The caller owns the returned descriptor and must close it.
  return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

}  // namespace qv::test
