// Test HTTP server standing in for the local handler.
#include "support/fake_handler.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "util/text.hpp"

namespace qv::test {
namespace {

// Runs a small HTTP/1.1 server on loopback that hands each parsed request to a test's callback and
// sends back the reply it returns. One thread accepts connections and starts a worker for each; a
// worker reads one request, answers it and closes. mu_ guards the worker list and the open
// descriptors, which the destructor uses to wake blocked workers. Sending loops over partial
// writes, and MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE that would
// kill the test.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Sleeps in small steps so that a stopping server is not held up.
void sleep_unless(const std::atomic<bool>& stopping, std::chrono::milliseconds total) {
  auto end = std::chrono::steady_clock::now() + total;
  while (!stopping.load() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Returns nullopt when the peer closes or fails before the head or the announced body is complete;
// the body length comes from Content-Length alone.
std::optional<FakeRequest> read_request(int fd) {
  std::string data;
  char buf[4096];
  std::size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    data.append(buf, static_cast<std::size_t>(n));
  }
  FakeRequest req;
  std::string head = data.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  // For "POST /handle HTTP/1.1" the spaces are at 4 and 12, so the target is the 7 characters from
  // index 5.
  auto sp1 = first.find(' ');
  auto sp2 = first.find(' ', sp1 + 1);
  req.method = first.substr(0, sp1);
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  std::size_t content_length = 0;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    // The head was cut before its final CRLF, so the last header line has no terminator of its
    // own.
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (text::equals_ignore_ascii_case(name, "content-length"))
        content_length = std::stoul(value);
      req.headers.emplace_back(std::move(name), std::move(value));
    }
    pos = end + 2;
  }
  // The reads for the head may already have taken in part of the body, so the loop below fetches
  // only the rest.
  req.body = data.substr(head_end + 4);
  while (req.body.size() < content_length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    req.body.append(buf, static_cast<std::size_t>(n));
  }
  return req;
}

}  // namespace

std::optional<std::string> FakeRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (text::equals_ignore_ascii_case(n, name)) return v;
  }
  return std::nullopt;
}

FakeHandler::FakeHandler(Callback callback) : callback_(std::move(callback)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel for a free port, which getsockname reads back after the bind.
  addr.sin_port = 0;
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 256);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters. Joining the acceptor first means no new worker can appear, and shutting down
// the open sockets wakes workers blocked in recv. The joins happen outside the lock because each
// worker takes mu_ to finish.
FakeHandler::~FakeHandler() {
  stopping_ = true;
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::string FakeHandler::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeHandler::accept_loop() {
  while (!stopping_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms timeout bounds how long the loop takes to notice stopping_.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Held across both steps, so the descriptor is listed before its worker can try to erase it.
    std::lock_guard lock(mu_);
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeHandler::serve(int fd) {
  if (auto req = read_request(fd)) {
    ++seen_;
    // Runs without the lock, so callbacks for several connections may overlap and must guard what
    // they share.
    FakeReply reply = callback_(*req);
    if (!reply.drop) {
      sleep_unless(stopping_, reply.head_delay);
      std::string head = "HTTP/1.1 " + std::to_string(reply.status) +
                         " X\r\nContent-Type: " + reply.content_type +
                         "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                         "\r\nConnection: close\r\n\r\n";
      if (reply.body_stall) {
        // An odd size puts the extra byte in the second part: 13 bytes go out as 6, then 7.
        std::size_t half = reply.body.size() / 2;
        if (send_all(fd, head) && send_all(fd, std::string_view(reply.body).substr(0, half))) {
          sleep_unless(stopping_, *reply.body_stall);
          send_all(fd, std::string_view(reply.body).substr(half));
        }
      } else {
        send_all(fd, head + reply.body);
      }
    }
  }
  // Closing and erasing under one lock keeps the destructor from shutting down a descriptor number
  // that has since been reused.
  std::lock_guard lock(mu_);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
}

}  // namespace qv::test
