// The misbehaving RPC endpoint: one thread accepts and serves each connection in turn.
#include "support/rpc_stub.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace qv::test {
namespace {

// Serves loopback connections one at a time on its own thread, answering each in the way the
// current mode asks. The mode is atomic and the good body is guarded by a mutex, so a test can
// change both while the thread runs. Hung connections are kept in a list that belongs to the
// thread until the destructor has joined it.
void send_text(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Reads one request (head and Content-Length body) and drops it, giving up after a second.
void drain_request(int fd) {
  std::string in;
  char buf[4096];
  for (int i = 0; i < 100; ++i) {
    auto head_end = in.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::string head = in.substr(0, head_end);
      for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      auto at = head.find("content-length:");
      // 15 is the length of "content-length:", and strtoul skips the space after it. The head was
      // lowered first so that any spelling matches.
      std::size_t length =
          at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 15, nullptr, 10);
      // With the blank line at 60 and a length of 20, the request is complete at 84 bytes.
      if (in.size() >= head_end + 4 + length) return;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    in.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

RpcStub::RpcStub() {
  // Started in the body, when the members that run() uses are already initialized.
  thread_ = std::thread([this] { run(); });
}

RpcStub::~RpcStub() {
  stopping_ = true;
  // The join must come before the loop over held_, which the thread may still be appending to.
  thread_.join();
  for (int fd : held_) ::close(fd);
}

std::string RpcStub::url() const {
  return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/";
}

void RpcStub::set_good_body(std::string body) {
  std::lock_guard lock(mu_);
  good_body_ = std::move(body);
}

void RpcStub::run() {
  while (!stopping_) {
    // The short wait lets the loop notice stopping_ within about 10 ms when no client connects.
    int fd = listener_.accept_within(std::chrono::milliseconds(10));
    if (fd < 0) continue;
    ++connections_;
    serve(fd);
  }
}

void RpcStub::serve(int fd) {
  // Read once, so a set_mode during this connection affects only later ones.
  const Mode mode = mode_.load();
  if (mode == Mode::CloseAtOnce) {
    ::close(fd);
    return;
  }
  // Closing a TCP socket with unread input can reset the connection and cost the client the reply,
  // so the request is read first.
  drain_request(fd);
  switch (mode) {
    case Mode::Hang:
      // Returning here skips the shutdown and close below; the client keeps an open connection
      // that stays silent until the destructor runs.
      held_.push_back(fd);
      return;
    case Mode::GarbageBytes:
      send_text(fd, "\x15\x03\x03 not HTTP at all \xff\xfe\r\n\r\n");
      break;
    case Mode::GarbageBody: {
      // The HTTP framing is correct and the length matches; only parsing the body as JSON fails.
      const std::string body = "<html>rate limited</html> {\"result\":";
      send_text(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
      break;
    }
    case Mode::Good: {
      std::string body;
      {
        // Copied under the lock and sent after its release, so a slow client cannot block
        // set_good_body.
        std::lock_guard lock(mu_);
        body = good_body_;
      }
      send_text(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
      break;
    }
    case Mode::CloseAtOnce:
      break;
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace qv::test
