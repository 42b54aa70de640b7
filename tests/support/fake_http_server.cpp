// Fake HTTP server: an accept thread hands each connection to a thread of its own, which reads
// one request (head and Content-Length body) and answers it with Connection: close.
#include "support/fake_http_server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "util/text.hpp"

namespace qv::test {
namespace {

// Runs an HTTP or HTTPS server on loopback whose answers a test chooses. The constructor binds a
// free port and starts an accept thread; each connection gets a worker that reads one request,
// records it, picks a reply and writes it. The reply settings and the recorded requests share one
// mutex, so a test may change or read them while workers run. The destructor raises the stop flag
// and joins the threads before it releases the socket and TLS context they use. A separate helper
// writes a self-signed certificate and key that the constructor can load.
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Byte stream over a socket, optionally through TLS.
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  // The TLS close message travels over the socket, so the session is shut down and freed before
  // the descriptor is closed.
  ~Conn() {
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    if (fd >= 0) ::close(fd);
  }
  long read_some(char* buf, std::size_t n) {
    if (ssl) return SSL_read(ssl, buf, static_cast<int>(n));
    return ::recv(fd, buf, n, 0);
  }
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      // On the plain path, MSG_NOSIGNAL makes a vanished peer an error return instead of a SIGPIPE
      // that would end the test process.
      long n = ssl ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                   : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
};

std::optional<RecordedRequest> read_request(Conn& c) {
  std::string buf;
  char chunk[4096];
  std::size_t head_end;
  // The blank line can be split across two reads, so the whole buffer is searched again after each
  // one.
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    long n = c.read_some(chunk, sizeof chunk);
    // The size is tested before the append, so the buffer can pass 1 MiB by at most one 4096-byte
    // chunk.
    if (n <= 0 || buf.size() > (1u << 20)) return std::nullopt;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  RecordedRequest r;
  std::string_view head(buf.data(), head_end);
  auto line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  // The target lies between the first and the last space: in "GET /a HTTP/1.1" these are at 3 and
  // 6, giving "/a". A line with fewer than two spaces is refused.
  auto sp1 = request_line.find(' ');
  auto sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 <= sp1) return std::nullopt;
  r.method = std::string(request_line.substr(0, sp1));
  r.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::size_t content_length = 0;
  std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // A value that is not a number counts as 0, and the last of several Content-Length headers
    // wins.
    if (text::equals_ignore_ascii_case(name, "content-length"))
      content_length = std::strtoull(std::string(value).c_str(), nullptr, 10);
    r.headers.emplace_back(std::move(name), std::string(value));
  }
  // Reads take whatever has arrived, so the start of the body may already be in the buffer behind
  // the head.
  r.body = buf.substr(head_end + 4);
  while (r.body.size() < content_length) {
    long n = c.read_some(chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    r.body.append(chunk, static_cast<std::size_t>(n));
  }
  // Drops bytes beyond the declared length; without a Content-Length the body ends up empty.
  r.body.resize(std::min(r.body.size(), content_length));
  return r;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (text::equals_ignore_ascii_case(n, name)) return v;
  return std::nullopt;
}

struct FakeHttpServer::Impl {
  int listen_fd = -1;
  std::uint16_t port = 0;
  SSL_CTX* ssl_ctx = nullptr;
  std::atomic<bool> stopping{false};
  std::thread thread;
  std::mutex workers_mutex;
  std::vector<std::thread> workers;
  mutable std::mutex mutex;
  CannedReply default_reply{200, "{}"};
  std::deque<CannedReply> queued;
  std::function<CannedReply(const RecordedRequest&)> handler;
  std::vector<RecordedRequest> recorded;

  // Records the request before choosing the reply, so a client that has its answer will find the
  // request in requests().
  CannedReply reply_for(const RecordedRequest& r) {
    std::function<CannedReply(const RecordedRequest&)> h;
    {
      std::lock_guard lock(mutex);
      recorded.push_back(r);
      if (!queued.empty()) {
        CannedReply c = std::move(queued.front());
        queued.pop_front();
        return c;
      }
      if (!handler) return default_reply;
      // The handler is copied and runs without the lock, so it may call requests() or
      // queue_reply() without deadlock; with several connections it can run on several threads at
      // once.
      h = handler;
    }
    return h(r);
  }

  void serve(int fd) {
    Conn c;
    c.fd = fd;
    // Each blocking read or write gives up after five seconds, so a silent client cannot hold up
    // the destructor's join for good.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (ssl_ctx) {
      c.ssl = SSL_new(ssl_ctx);
      SSL_set_fd(c.ssl, fd);
      if (SSL_accept(c.ssl) != 1) {
        ERR_clear_error();
        return;
      }
    }
    auto req = read_request(c);
    if (!req) return;
    CannedReply reply = reply_for(*req);
    // The delay applies to dropped connections too: 200 ms with drop_connection closes without an
    // answer after 200 ms.
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    if (reply.drop_connection) return;
    std::string out = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
        reply.status, reason(reply.status), reply.content_type, reply.body.size());
    out += reply.body;
    c.write_all(out);
  }

  void run() {
    while (!stopping.load()) {
      pollfd p{listen_fd, POLLIN, 0};
      // Waking every 20 ms lets the loop notice the stop flag even when nobody connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(workers_mutex);
      workers.emplace_back([this, fd] { serve(fd); });
    }
  }

  void join_all() {
    // With the accept thread gone, no worker can be added while the list is joined. A server that
    // failed to start has no thread to join.
    if (thread.joinable()) thread.join();
    std::lock_guard lock(workers_mutex);
    for (auto& w : workers) w.join();
    workers.clear();
  }
};

// Setup failures are not thrown: listen_fd stays at -1 and ok() returns false.
FakeHttpServer::FakeHttpServer(std::optional<TlsFiles> tls) : impl_(std::make_unique<Impl>()) {
  if (tls) {
    impl_->ssl_ctx = SSL_CTX_new(TLS_server_method());
    if (!impl_->ssl_ctx ||
        SSL_CTX_use_certificate_chain_file(impl_->ssl_ctx, tls->cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl_->ssl_ctx, tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1)
      return;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is left at zero so the system picks a free one, which getsockname then reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 64) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  // The socket is stored before the thread starts, because run() reads listen_fd without a lock.
  impl_->listen_fd = fd;
  impl_->port = ntohs(addr.sin_port);
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

FakeHttpServer::~FakeHttpServer() {
  impl_->stopping.store(true);
  impl_->join_all();
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
  if (impl_->ssl_ctx) SSL_CTX_free(impl_->ssl_ctx);
}

bool FakeHttpServer::ok() const {
  return impl_->listen_fd >= 0;
}
std::uint16_t FakeHttpServer::port() const {
  return impl_->port;
}

std::string FakeHttpServer::url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", impl_->ssl_ctx ? "https" : "http", impl_->port, path);
}

void FakeHttpServer::set_default_reply(CannedReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->default_reply = std::move(reply);
}

void FakeHttpServer::queue_reply(CannedReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->queued.push_back(std::move(reply));
}

void FakeHttpServer::set_handler(std::function<CannedReply(const RecordedRequest&)> handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded.size();
}

std::optional<TlsFiles> make_self_signed_cert() {
  char dir_template[] = "/tmp/qv-test-cert-XXXXXX";
  if (!::mkdtemp(dir_template)) return std::nullopt;
  TlsFiles files{std::string(dir_template) + "/cert.pem", std::string(dir_template) + "/key.pem"};

  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  bool ok = key && cert;
  if (ok) {
    // The value 2 encodes X.509 version 3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("qv test"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // Clients check an IP address against the IP entry and not the DNS one, so both are listed;
    // CA:TRUE lets a test trust the certificate as its own authority.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      // X509_add_ext stores a copy, so the extension is freed in every round; freeing null is
      // allowed.
      ok = ok && ext && X509_add_ext(cert, ext, -1) == 1;
      X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers the fields and extensions set above.
    ok = ok && X509_sign(cert, key, EVP_sha256()) > 0;
  }
  if (ok) {
    FILE* c = std::fopen(files.cert_file.c_str(), "w");
    FILE* k = std::fopen(files.key_file.c_str(), "w");
    ok = c && k && PEM_write_X509(c, cert) == 1 &&
         PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (c) std::fclose(c);
    if (k) std::fclose(k);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) return std::nullopt;
  return files;
}

}  // namespace qv::test
