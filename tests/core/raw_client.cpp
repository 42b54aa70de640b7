// Blocking loopback HTTP client for tests.
#include "core/raw_client.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qv::test {

namespace {
// Speaks HTTP/1.1 as a client over one blocking socket, keeping received bytes in a buffer that
// outlives each reply. Requests go out as raw text, and each reply is cut off the front of that
// buffer, so the start of a following pipelined reply stays there for the next read. Construction
// reports failure only by leaving the connection unconnected, so callers check that before
// sending. The socket timeouts bound each single send or receive, not a whole reply.
bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

std::optional<std::string> RawReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequal(n, name)) return v;
  }
  return std::nullopt;
}

RawConnection::RawConnection(const net::SocketAddress& address, std::chrono::milliseconds timeout)
    : RawConnection(address, std::string_view(), timeout) {}

RawConnection::RawConnection(const net::SocketAddress& address, std::string_view source_ip,
                             std::chrono::milliseconds timeout) {
  net::Fd fd(::socket(address.family(), SOCK_STREAM, 0));
  if (!fd) return;
  if (!source_ip.empty()) {
    auto local = net::SocketAddress::parse_ip(source_ip, 0);
    // Binding has to come before connect to fix the source address; port 0 leaves the choice of
    // port to the kernel.
    if (!local || ::bind(fd.get(), local->raw(), local->raw_len()) != 0) return;
  }
  timeval tv{};
  // Splits milliseconds into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
  tv.tv_sec = timeout.count() / 1000;
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd.get(), address.raw(), address.raw_len()) != 0) return;
  // Only a connected socket reaches fd_, so each early return above leaves connected() false.
  fd_ = std::move(fd);
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // end the test process.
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

// End of stream, a timeout and a socket error all give false, so callers cannot tell them apart
// here.
bool RawConnection::fill() {
  char chunk[16384];
  for (;;) {
    ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<RawReply> RawConnection::read_reply(bool head_only) {
  if (!fd_) return std::nullopt;
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  std::string head = buffer_.substr(0, end);
  buffer_.erase(0, end + 4);
  RawReply reply;
  std::size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // In "HTTP/1.1 200" the code starts at offset 9 and ends at 12, the shortest line accepted.
  if (status_line.size() < 12) return std::nullopt;
  reply.status = std::stoi(status_line.substr(9, 3));
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      // For a value of spaces only, the search gives npos and the erase empties it.
      value.erase(0, value.find_first_not_of(' '));
      reply.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = next + 2;
  }
  // These replies carry no body even if a Content-Length is present; waiting for one would block
  // or swallow the next reply.
  if (head_only || reply.status == 204 || reply.status == 304 || reply.status / 100 == 1) {
    return reply;
  }
  if (auto cl = reply.header("Content-Length")) {
    const std::size_t n = std::stoull(*cl);
    while (buffer_.size() < n) {
      if (!fill()) return std::nullopt;
    }
    reply.body = buffer_.substr(0, n);
    buffer_.erase(0, n);
  } else if (auto te = reply.header("Transfer-Encoding"); te && iequal(*te, "chunked")) {
    for (;;) {
      std::size_t crlf;
      while ((crlf = buffer_.find("\r\n")) == std::string::npos) {
        if (!fill()) return std::nullopt;
      }
      // The size is hexadecimal, so "1a" means 26 bytes; parsing stops at the first non-hex
      // character, such as the ';' of an extension.
      const std::size_t size = std::stoull(buffer_.substr(0, crlf), nullptr, 16);
      buffer_.erase(0, crlf + 2);
      // The extra 2 covers the CRLF after the data. For the final zero chunk it takes the blank
      // line that ends a body without trailers.
      while (buffer_.size() < size + 2) {
        if (!fill()) return std::nullopt;
      }
      reply.body += buffer_.substr(0, size);
      buffer_.erase(0, size + 2);
      if (size == 0) break;
    }
  } else {
    while (fill()) {
    }
    reply.body = std::move(buffer_);
    buffer_.clear();
  }
  return reply;
}

// Unread buffered bytes give false without touching the socket. A timeout gives false too, and a
// byte that arrives is kept in the buffer for a later read_reply.
bool RawConnection::closed_by_peer() {
  if (!buffer_.empty()) return false;
  char c;
  for (;;) {
    ssize_t n = ::recv(fd_.get(), &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
    buffer_.push_back(c);
    return false;
  }
}

std::string build_request(std::string_view method, std::string_view target,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          std::string_view body, std::optional<std::uint64_t> content_length) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: test\r\n");
  for (const auto& [n, v] : headers) out.append(n).append(": ").append(v).append("\r\n");
  // An explicit length wins over the real body size, so a test can announce 10 bytes and send 3.
  if (content_length) {
    out.append("Content-Length: ").append(std::to_string(*content_length)).append("\r\n");
  } else if (!body.empty()) {
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  out.append("\r\n").append(body);
  return out;
}

std::optional<RawReply> round_trip(const net::SocketAddress& address, std::string_view request,
                                   bool head_only) {
  RawConnection conn(address);
  if (!conn.connected() || !conn.send(request)) return std::nullopt;
  return conn.read_reply(head_only);
}

}  // namespace qv::test
