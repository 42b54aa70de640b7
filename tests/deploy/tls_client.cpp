// OpenSSL over a blocking socket with a receive timeout.
#include "tls_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace qv::test {

// Opens a TCP connection from a chosen source address, runs a verified TLS handshake over it and
// then exchanges raw HTTP bytes. The constructor returns at the first failed step it tests,
// leaving ok false, and send and read_status do nothing on such a client. The destructor therefore
// copes with a half-built state, and it closes the descriptor itself because SSL_set_fd does not
// hand over ownership.
struct TlsClient::Impl {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  bool ok = false;
  std::string buffered;
  ~Impl() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }
};

TlsClient::TlsClient(const std::string& source_ip, std::uint16_t port, const std::string& ca_file)
    : impl_(std::make_unique<Impl>()) {
  auto& s = *impl_;
  s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.fd < 0) return;
  // Bounds each blocking socket call in the handshake to 5 s, not the handshake as a whole.
  timeval tv{5, 0};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // The port stays 0, so the kernel picks one and many clients can share a source address.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source_ip.c_str(), &local.sin_addr);
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) return;
  s.ctx = SSL_CTX_new(TLS_client_method());
  if (!s.ctx || SSL_CTX_load_verify_locations(s.ctx, ca_file.c_str(), nullptr) != 1) return;
  // With peer verification on, a certificate that does not chain to ca_file fails the handshake,
  // so ok() turns false.
  SSL_CTX_set_verify(s.ctx, SSL_VERIFY_PEER, nullptr);
  // ALPN wants each name behind its length byte, here 8 for the eight characters of http/1.1. The
  // size less 1 drops the literal's closing NUL, giving 9 bytes.
  static const unsigned char kAlpn[] = "\x08http/1.1";
  SSL_CTX_set_alpn_protos(s.ctx, kAlpn, sizeof kAlpn - 1);
  s.ssl = SSL_new(s.ctx);
  if (!s.ssl) return;
  SSL_set_fd(s.ssl, s.fd);
  // The certificate is checked against this name, although the connection was made by IP address.
  SSL_set1_host(s.ssl, "localhost");
  s.ok = SSL_connect(s.ssl) == 1;
}

// Defaulted here, where Impl is complete, since unique_ptr needs the full type to delete it.
TlsClient::~TlsClient() = default;
TlsClient::TlsClient(TlsClient&&) noexcept = default;
TlsClient& TlsClient::operator=(TlsClient&&) noexcept = default;

bool TlsClient::ok() const {
  // A moved-from client has a null impl_ and counts as not ok.
  return impl_ && impl_->ok;
}

bool TlsClient::send(const std::string& bytes) {
  if (!ok()) return false;
  return SSL_write(impl_->ssl, bytes.data(), static_cast<int>(bytes.size())) ==
         static_cast<int>(bytes.size());
}

int TlsClient::read_status(std::chrono::milliseconds wait) {
  if (!ok()) return 0;
  auto& s = *impl_;
  auto until = std::chrono::steady_clock::now() + wait;
  // Each read waits at most 100 ms; the loop ends at the deadline.
  timeval tv{0, 100'000};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Bytes read before a timeout stay in buffered, so a later call can finish a partial status
  // line.
  while (s.buffered.find("\r\n") == std::string::npos) {
    if (std::chrono::steady_clock::now() >= until) return -1;
    char buf[4096];
    int n = SSL_read(s.ssl, buf, sizeof buf);
    if (n > 0) {
      s.buffered.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    int err = SSL_get_error(s.ssl, n);
    // A read that timed out is no end of the connection: go round again and let the deadline
    // decide.
    if (err == SSL_ERROR_WANT_READ ||
        (err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)))
      continue;
    // SSL_get_error consults the thread's error queue, so a leftover entry could distort the
    // result for another client.
    ERR_clear_error();
    return 0;
  }
  // "HTTP/1.1 502 Bad Gateway"
  auto space = s.buffered.find(' ');
  // For the line above, the space is at index 8 and atoi reads 502 from index 9, stopping at the
  // next space.
  int status = space == std::string::npos ? 0 : std::atoi(s.buffered.c_str() + space + 1);
  s.buffered.clear();
  return status;
}

}  // namespace qv::test
