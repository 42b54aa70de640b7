// Buffered socket reads for heads and bodies.
#include "http_server/conn_stream.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/bytes.hpp"
#include "util/net.hpp"

namespace qv::http {

ConnStream::~ConnStream() {
  wipe(std::span<std::uint8_t>(buf_));
}

std::expected<std::size_t, ReadError> ConnStream::receive(std::uint8_t* dst, std::size_t len) {
  for (;;) {
    ssize_t n = ::recv(socket_->fd(), dst, len, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    // A zero return means the peer closed its side only because len is never zero here: fill
    // passes the whole buffer and read returns early on an empty span.
    if (n == 0) return std::unexpected(ReadError{ReadFailure::kEof});
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK)
      return std::unexpected(ReadError{ReadFailure::kTimeout, err});
    return std::unexpected(ReadError{ReadFailure::kError, err});
  }
}

std::expected<void, ReadError> ConnStream::fill() {
  if (has_buffered()) return {};
  auto n = receive(buf_.data(), buf_.size());
  // A failed receive leaves pos_ and end_ alone, so the buffer still counts as empty and a later
  // call tries the socket again.
  if (!n) return std::unexpected(n.error());
  pos_ = 0;
  end_ = *n;
  return {};
}

std::expected<std::uint8_t, ReadError> ConnStream::next_byte() {
  if (!has_buffered()) {
    auto f = fill();
    if (!f) return std::unexpected(f.error());
  }
  return buf_[pos_++];
}

std::expected<std::size_t, ReadError> ConnStream::read(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  if (!has_buffered()) {
    // Bypassing the buffer keeps byte order only because it is empty here. A 4096-byte request
    // goes through the 8192-byte buffer; one of 8192 or more does not.
    if (out.size() >= buf_.size()) return receive(out.data(), out.size());
    auto f = fill();
    if (!f) return std::unexpected(f.error());
  }
  // With 100 bytes buffered and 4096 wanted, this returns 100 without touching the socket, so
  // callers must loop for more.
  std::size_t n = std::min(out.size(), end_ - pos_);
  std::memcpy(out.data(), buf_.data() + pos_, n);
  pos_ += n;
  return n;
}

void ConnStream::set_receive_timeout(std::chrono::milliseconds timeout) {
  // A socket receive timeout of zero means wait forever, so an expired remainder becomes 1 ms. The
  // initial -1 therefore never matches, and the first call always reaches the socket.
  timeout = std::max(timeout, std::chrono::milliseconds(1));
  if (timeout == receive_timeout_) return;
  socket_->set_receive_timeout(timeout);
  receive_timeout_ = timeout;
}

IoError body_read_error(const ReadError& e) {
  switch (e.kind) {
    case ReadFailure::kEof:
      return IoError{"Connection has been closed before we received enough data"};
    case ReadFailure::kTimeout:
      return IoError{"timed out reading the request body", true};
    case ReadFailure::kError:
      break;
  }
  return IoError{net::errno_text(e.err)};
}

}  // namespace qv::http
