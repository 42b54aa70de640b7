// Client side of the start-up tests: HTTP calls with libcurl, a plain listening socket, and
// the addresses the running sidecar logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::startuptest {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  long status = 0;  // 0: no reply
  std::string body;
  Headers headers;
};

// One HTTP call ("GET" sends no body).
HttpReply http_call(const std::string& method, const std::string& url, const std::string& body,
                    const Headers& headers,
                    std::chrono::milliseconds timeout = std::chrono::seconds(15));

// A TCP socket listening on 127.0.0.1 with an ephemeral port; connections wait in its backlog.
class Listener {
 public:
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A connected TCP socket to 127.0.0.1:port that writes raw bytes; closed on destruction.
class RawSocket {
 public:
  explicit RawSocket(std::uint16_t port);
  ~RawSocket();
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;
  bool send(const std::string& bytes);

 private:
  int fd_ = -1;
};

// The text between `prefix` and the next occurrence of `until` in the first line containing
// `prefix`, or nullopt.
std::optional<std::string> text_after(const std::string& log, const std::string& prefix,
                                      const std::string& until);

// The port of an "ADDR:PORT" text (IPv6 in brackets); 0 when there is none.
std::uint16_t port_of(const std::string& address);

// Names (comm) of the process's threads.
std::vector<std::string> thread_names(int pid);

}  // namespace qv::startuptest
