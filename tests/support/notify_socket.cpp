// The notification socket stand-in: bind in a fresh folder, receive with poll deadlines.
#include "support/notify_socket.hpp"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace qv::test {

// Receives datagrams on a Unix socket in its own folder. The constructor sets fd_ last, so any
// early return leaves ok() false while the destructor still finds the paths to remove. Reading
// consumes messages: those wait_for passes over are not seen by a later next.
NotifySocket::NotifySocket() {
  char tmpl[] = "/tmp/qv-notify-XXXXXX";
  if (!::mkdtemp(tmpl)) return;
  dir_ = tmpl;
  path_ = dir_ + "/notify";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit too, so a path of exactly the buffer's size is refused.
  if (path_.size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) ::close(fd_);
  // Closing the socket leaves its file behind, and rmdir removes only an empty folder.
  if (!path_.empty()) ::unlink(path_.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
}

std::optional<std::string> NotifySocket::next(std::chrono::milliseconds limit) {
  if (fd_ < 0) return std::nullopt;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
  char buf[4096];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  // An empty datagram gives an empty string, which differs from nullopt.
  return std::string(buf, static_cast<std::size_t>(n));
}

bool NotifySocket::wait_for(const std::string& needle, std::chrono::milliseconds limit,
                            std::string* seen) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (int i = 0; i < 100000; ++i) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    // Each read gets only the time left, so a stream of other messages cannot extend the limit.
    auto message = next(std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
    if (!message) return false;
    if (seen) *seen += *message + "\n";
    if (message->find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace qv::test
