// Blocking loopback HTTP client for tests.
#include "support/raw_connection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "util/text.hpp"

namespace qv::test {
namespace {

// A blocking HTTP client that shows tests the raw bytes of a connection. Received bytes go through
// need, which appends them to buffered_ until enough are there, the deadline passes or the peer
// closes; the read methods then cut what they want from the front, so surplus bytes wait for the
// next call. eof_ is set once the stream ends and stays set, though bytes already buffered can
// still be read. The free functions at the end build a request and run one exchange on a new
// connection.
constexpr std::chrono::seconds kSendDeadline{10};

// A socket whose writes give up after kSendDeadline.
net::Fd stream_socket(int family) {
  net::Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  timeval tv{};
  // On Linux this timeout bounds connect as well as send.
  tv.tv_sec = kSendDeadline.count();
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

}  // namespace

std::optional<std::string> RawReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (text::equals_ignore_ascii_case(n, name)) return v;
  }
  return std::nullopt;
}

RawConnection::RawConnection(net::Fd fd, std::chrono::milliseconds wait)
    : fd_(std::move(fd)), wait_(wait) {}

// fd_ is filled only after connect succeeds, so connected() is false after any failure on the way.
RawConnection::RawConnection(const net::SocketAddress& server, std::chrono::milliseconds wait)
    : wait_(wait) {
  net::Fd fd = stream_socket(server.family());
  if (!fd) return;
  if (::connect(fd.get(), server.raw(), server.raw_len()) != 0) return;
  fd_ = std::move(fd);
}

RawConnection::RawConnection(const net::SocketAddress& server, std::string_view source_ip,
                             std::chrono::milliseconds wait)
    : wait_(wait) {
  auto source = net::SocketAddress::parse_ip(source_ip);
  if (!source) return;
  net::Fd fd = stream_socket(server.family());
  if (!fd) return;
  // The bind has to precede connect, which would otherwise choose the source address itself. An
  // address of another family than the server's fails here and leaves the object unconnected.
  if (::bind(fd.get(), source->raw(), source->raw_len()) != 0) return;
  if (::connect(fd.get(), server.raw(), server.raw_len()) != 0) return;
  fd_ = std::move(fd);
}

RawConnection RawConnection::adopt(net::Fd fd, std::chrono::milliseconds wait) {
  return RawConnection(std::move(fd), wait);
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process. A send may take only part of the bytes, so the 10 s limit applies to
    // each call, not to the whole text.
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawConnection::shutdown_write() {
  ::shutdown(fd_.get(), SHUT_WR);
}

// n is the total wanted in the buffer, not the number of further bytes. Bytes that arrived before
// a timeout or close stay buffered even when the result is false.
bool RawConnection::need(std::size_t n, std::chrono::steady_clock::time_point until) {
  while (buffered_.size() < n) {
    if (eof_ || !fd_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[65536];
    ssize_t got = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    // A reset counts as end of stream, just like an orderly close; a timeout leaves eof_ unset,
    // which is how callers tell the two apart.
    if (got <= 0) {
      eof_ = true;
      return false;
    }
    buffered_.append(buf, static_cast<std::size_t>(got));
  }
  return true;
}

std::string RawConnection::read_some(std::chrono::milliseconds wait) {
  // Asking for one more than is buffered forces a wait for new bytes: with 5 buffered, need waits
  // for 6. The result is ignored because older bytes are returned either way.
  need(buffered_.size() + 1, std::chrono::steady_clock::now() + wait);
  std::string out;
  out.swap(buffered_);
  return out;
}

// Reads and keeps whatever arrives until the peer closes or time runs out. The buffer is emptied
// in both cases, so without `seen` those bytes are lost.
bool RawConnection::closed_within(std::chrono::milliseconds wait, std::string* seen) {
  auto until = std::chrono::steady_clock::now() + wait;
  while (!eof_ && fd_ && std::chrono::steady_clock::now() < until) {
    need(buffered_.size() + 1, until);
  }
  if (seen) seen->append(buffered_);
  buffered_.clear();
  return eof_;
}

bool RawConnection::closed_by_peer() {
  if (!buffered_.empty()) return false;
  // A byte arriving means the peer did not close first; otherwise eof_ separates a close from a
  // timeout.
  if (need(1, std::chrono::steady_clock::now() + wait_)) return false;
  return eof_;
}

std::optional<std::string> RawConnection::read_until(std::string_view needle,
                                                     std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // The search restarts over the whole buffer after each read, so a needle split between two
    // reads is still found.
    auto pos = buffered_.find(needle);
    if (pos != std::string::npos) {
      std::string out = buffered_.substr(0, pos + needle.size());
      buffered_.erase(0, pos + needle.size());
      return out;
    }
    if (!need(buffered_.size() + 1, until)) return std::nullopt;
  }
}

std::optional<RawReply> RawConnection::read_reply(std::chrono::milliseconds wait,
                                                  bool head_request) {
  auto until = std::chrono::steady_clock::now() + wait;
  auto head = read_until("\r\n\r\n", wait);
  if (!head) return std::nullopt;
  RawReply reply;
  auto line_end = head->find("\r\n");
  std::string status_line = head->substr(0, line_end);
  auto sp = status_line.find(' ');
  if (sp == std::string::npos) return std::nullopt;
  reply.version = status_line.substr(0, sp);
  reply.status = std::atoi(status_line.c_str() + sp + 1);
  std::size_t pos = line_end + 2;
  // The bound leaves out the blank line that ends the head. For "HTTP/1.1 200 OK", "A: 1" and the
  // blank line the size is 25: pos starts at 17, moves to 23 after the header and stops there.
  while (pos < head->size() - 2) {
    auto end = head->find("\r\n", pos);
    std::string line = head->substr(pos, end - pos);
    pos = end + 2;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply.headers.emplace_back(line.substr(0, colon), value);
  }
  // These replies end with their head even if they carry a Content-Length; waiting for a body
  // would only run into the timeout. An interim 1xx is returned as a reply of its own, and the
  // next call reads the one after it.
  bool no_body =
      head_request || reply.status / 100 == 1 || reply.status == 204 || reply.status == 304;
  if (no_body) return reply;
  if (auto cl = reply.header("Content-Length")) {
    std::size_t n = std::strtoull(cl->c_str(), nullptr, 10);
    if (!need(n, until)) return std::nullopt;
    reply.body = buffered_.substr(0, n);
    buffered_.erase(0, n);
    return reply;
  }
  if (auto te = reply.header("Transfer-Encoding");
      te && text::equals_ignore_ascii_case(*te, "chunked")) {
    for (;;) {
      auto size_line = read_until("\r\n", wait);
      if (!size_line) return std::nullopt;
      std::size_t n = std::strtoull(size_line->c_str(), nullptr, 16);
      if (n == 0) {
        if (!read_until("\r\n", wait)) return std::nullopt;
        return reply;
      }
      // The 2 extra bytes are the line break after the chunk's data: a size line of "1a" means 26
      // bytes of body and 28 to take off the buffer.
      if (!need(n + 2, until)) return std::nullopt;
      reply.body += buffered_.substr(0, n);
      buffered_.erase(0, n + 2);
    }
  }
  // Neither length nor chunks were announced, so the body is what arrives until the server closes.
  closed_within(wait, &reply.body);
  return reply;
}

std::string build_request(std::string_view method, std::string_view target,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          std::string_view body, std::optional<std::uint64_t> content_length) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: test\r\n");
  for (const auto& [n, v] : headers) out.append(n).append(": ").append(v).append("\r\n");
  // An explicit length wins over the real one, so a test can announce more than it sends: body
  // "abc" with content_length 10 gives a header of 10 and 3 bytes.
  if (content_length) {
    out.append("Content-Length: ").append(std::to_string(*content_length)).append("\r\n");
  } else if (!body.empty()) {
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  out.append("\r\n").append(body);
  return out;
}

std::optional<RawReply> round_trip(const net::SocketAddress& address, std::string_view request,
                                   bool head_request) {
  RawConnection conn(address);
  if (!conn.connected() || !conn.send(request)) return std::nullopt;
  return conn.read_reply(head_request);
}

std::optional<std::string> round_trip_to_close(const net::SocketAddress& address,
                                               std::string_view request,
                                               std::chrono::milliseconds wait) {
  RawConnection conn(address, wait);
  if (!conn.connected() || !conn.send(request)) return std::nullopt;
  std::string seen;
  if (!conn.closed_within(wait, &seen)) return std::nullopt;
  return seen;
}

}  // namespace qv::test
