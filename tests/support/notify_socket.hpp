// Test support: a stand-in for systemd's notification socket (NOTIFY_SOCKET), a Unix datagram
// socket in a temporary folder whose messages the test reads, each with a deadline.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace qv::test {

class NotifySocket {
 public:
  NotifySocket();   // ok() is false when the socket could not be made
  ~NotifySocket();  // closes the socket and removes its folder
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  // The value for NOTIFY_SOCKET.
  const std::string& path() const { return path_; }
  // The next message, or nullopt when none came within `limit`.
  std::optional<std::string> next(std::chrono::milliseconds limit);
  // Messages until one contains `needle` (true) or `limit` has passed (false); every message
  // read is appended to `seen` when given.
  bool wait_for(const std::string& needle, std::chrono::milliseconds limit,
                std::string* seen = nullptr);

 private:
  int fd_ = -1;
  std::string dir_;
  std::string path_;
};

}  // namespace qv::test
