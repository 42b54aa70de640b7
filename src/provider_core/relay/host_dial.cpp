// Resolving and connecting to an upstream host with a per-address time limit.
#include "provider_core/relay/host_dial.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>

namespace qv::core {
namespace {

// Resolves an upstream host and opens a blocking TCP connection to it, handed back as two
// descriptors for one socket. dial_host picks the target text, splits it, resolves it and runs
// connect_one on the addresses in order until one succeeds. The time limit applies to each address
// separately, so three silent addresses can take three times the limit, plus the name lookup.
// Errors carry both a full message naming the host and the bare cause.
struct Target {
  std::string host;
  std::string port;
};

// Splits "host:port" / "[v6]:port"; a text without a port gets 443.
Target split_target(std::string_view text) {
  // "[::1]:8443" gives host "::1" and port "8443"; the brackets are dropped because getaddrinfo
  // expects the bare address.
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close != std::string_view::npos) {
      std::string host(text.substr(1, close - 1));
      std::string_view rest = text.substr(close + 1);
      if (!rest.empty() && rest.front() == ':') return {host, std::string(rest.substr(1))};
      return {host, std::to_string(kDefaultHostPort)};
    }
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return {std::string(text), std::to_string(kDefaultHostPort)};
  }
  return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

struct AddrInfoDeleter {
  void operator()(addrinfo* p) const { freeaddrinfo(p); }
};

// Non-blocking connect bounded by `timeout`; the socket is blocking again on success.
std::expected<net::Fd, std::string> connect_one(const addrinfo& ai,
                                                std::chrono::milliseconds timeout) {
  net::Fd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
  if (!fd) return std::unexpected(net::errno_text(errno));
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect still under way; other errors are
    // final for this address.
    if (errno != EINPROGRESS) return std::unexpected(net::errno_text(errno));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Recomputed on each pass so that a signal interrupting poll doesn't restart the full
      // timeout. Stopping at zero also keeps a negative value, which means "wait forever", away
      // from poll.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(net::errno_text(ETIMEDOUT));
      pollfd p{fd.get(), POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return std::unexpected(net::errno_text(errno));
      if (r == 0) return std::unexpected(net::errno_text(ETIMEDOUT));
      // A socket turns writable when the connect fails as well as when it succeeds; only SO_ERROR
      // tells the two apart.
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) return std::unexpected(net::errno_text(err));
      break;
    }
  }
  // Clears just the one flag and keeps the rest. A socket left non-blocking would return EAGAIN at
  // once instead of waiting up to the send timeout set in dial_host.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(net::errno_text(errno));
  }
  return fd;
}

std::string address_text(const addrinfo& ai) {
  auto addr = net::SocketAddress::from_sockaddr(ai.ai_addr, ai.ai_addrlen);
  return addr ? addr->to_string() : std::string("?");
}

}  // namespace

// The override changes only where the connection goes; dial_host's messages still name `host`.
std::string dial_target(std::string_view host, const std::optional<std::string>& dial_address) {
  if (dial_address) return *dial_address;
  return fmt::format("{}:{}", host, kDefaultHostPort);
}

std::expected<HostConnection, DialError> dial_host(std::string_view host,
                                                   const std::optional<std::string>& dial_address,
                                                   std::chrono::milliseconds connect_timeout) {
  const std::string target = dial_target(host, dial_address);
  auto connect_failure = [&](std::string inner) {
    return std::unexpected(
        DialError{fmt::format("could not connect to {}: {}", host, inner), inner});
  };

  const Target parts = split_target(target);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* raw = nullptr;
  int rc = ::getaddrinfo(parts.host.c_str(), parts.port.c_str(), &hints, &raw);
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
  if (rc != 0) {
    // For EAI_SYSTEM the real cause is in errno, so it is read before other calls can change it.
    std::string why = rc == EAI_SYSTEM ? net::errno_text(errno) : std::string(gai_strerror(rc));
    return connect_failure(fmt::format("resolve {}: {}", target, why));
  }
  if (!list) return connect_failure("no addresses");

  // Each failed address overwrites this, so the caller sees the last address's error only.
  std::string last_error = "no addresses";
  net::Fd connected;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    auto fd = connect_one(*ai, connect_timeout);
    if (fd) {
      connected = std::move(*fd);
      break;
    }
    last_error = fmt::format("{}: {}", address_text(*ai), fd.error());
  }
  if (!connected) return connect_failure(last_error);

  // The results of both socket options are ignored, as the connection works without them.
  int one = 1;
  (void)::setsockopt(connected.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval send_timeout{static_cast<time_t>(kHostSendTimeout.count()), 0};
  (void)::setsockopt(connected.get(), SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);

  // Both descriptors share one open socket: options and shutdown affect both, while closing one
  // leaves the connection up until the other is closed too.
  int second = ::fcntl(connected.get(), F_DUPFD_CLOEXEC, 0);
  if (second < 0) {
    // Saved before shutdown, which may overwrite errno.
    std::string why = net::errno_text(errno);
    ::shutdown(connected.get(), SHUT_RDWR);
    return std::unexpected(
        DialError{fmt::format("could not set up the connection to {}: {}", host, why), why});
  }
  return HostConnection{std::move(connected), net::Fd(second)};
}

}  // namespace qv::core
