// OpenSSL client over a pair of memory BIOs; traffic secrets come from the key-log callback.
#include "notary/tls_handshake.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sodium.h>

#include <string_view>

namespace qv::notary {

namespace {

// Drives a TLS 1.3 client handshake without a socket: feed writes host bytes into the read BIO and
// steps OpenSSL, and take_outgoing drains what OpenSSL wrote for the host. start sets up the
// context, the certificate checks and the ALPN offer and runs the first step, so a ClientHello is
// waiting when it returns. While OpenSSL runs, on_keylog stores the two application traffic
// secrets in Impl. finish turns them into record keys, takes the bytes left in both BIOs and
// clears the secrets, so it is meant to be called once, after done().
std::string openssl_errors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown TLS error" : out;
}

int keylog_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

// The SSL keeps this object's address as ex data, so the object has to stay in place while ssl
// lives. Moving the unique_ptr that owns it is fine, since that doesn't move the object.
struct TlsHandshake::Impl {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* rbio = nullptr;  // owned by ssl
  BIO* wbio = nullptr;  // owned by ssl
  SecretBytes client_secret;
  SecretBytes server_secret;

  // SSL_free also frees the two BIOs, so they aren't freed here. The early returns in start rely
  // on this destructor, which skips members that are still null.
  ~Impl() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }

  // "LABEL <client_random hex> <secret hex>"
  static void on_keylog(const SSL* ssl, const char* line) {
    auto* self = static_cast<Impl*>(SSL_get_ex_data(ssl, keylog_index()));
    if (!self) return;
    std::string_view text(line);
    const auto sp1 = text.find(' ');
    if (sp1 == std::string_view::npos) return;
    const auto sp2 = text.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return;
    const std::string_view label = text.substr(0, sp1);
    SecretBytes* target = nullptr;
    // TLS 1.3 reports its handshake secrets through the same callback; their labels match neither
    // test and are dropped.
    if (label == "CLIENT_TRAFFIC_SECRET_0") target = &self->client_secret;
    if (label == "SERVER_TRAFFIC_SECRET_0") target = &self->server_secret;
    if (!target) return;
    if (auto secret = hex_decode(text.substr(sp2 + 1))) *target = SecretBytes(std::move(*secret));
  }
};

TlsHandshake::TlsHandshake(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsHandshake::~TlsHandshake() = default;

Result<std::unique_ptr<TlsHandshake>> TlsHandshake::start(const TlsClientOptions& options) {
  if (options.alpn != "http/1.1" && options.alpn != "h2")
    return fail("ALPN must be http/1.1 or h2");
  auto impl = std::make_unique<Impl>();
  impl->ctx = SSL_CTX_new(TLS_client_method());
  if (!impl->ctx) return fail("TLS context: " + openssl_errors());
  SSL_CTX_set_min_proto_version(impl->ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(impl->ctx, TLS1_3_VERSION);
  // Only AES-GCM: the record B tag is built from GHASH shares.
  if (SSL_CTX_set_ciphersuites(impl->ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384") != 1) {
    return fail("TLS cipher suites: " + openssl_errors());
  }
  SSL_CTX_set_session_cache_mode(impl->ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_keylog_callback(impl->ctx, &Impl::on_keylog);
  if (options.insecure) {
    SSL_CTX_set_verify(impl->ctx, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(impl->ctx, SSL_VERIFY_PEER, nullptr);
    const int loaded = options.ca_file.empty() ? SSL_CTX_set_default_verify_paths(impl->ctx)
                                               : SSL_CTX_load_verify_locations(
                                                     impl->ctx, options.ca_file.c_str(), nullptr);
    if (loaded != 1) return fail("cannot load CA certificates: " + openssl_errors());
  }

  impl->ssl = SSL_new(impl->ctx);
  if (!impl->ssl) return fail("TLS connection: " + openssl_errors());
  // This must come before the first SSL_do_handshake: on_keylog stores nothing when the slot is
  // empty, and finish would then fail for lack of secrets.
  SSL_set_ex_data(impl->ssl, keylog_index(), impl.get());
  impl->rbio = BIO_new(BIO_s_mem());
  impl->wbio = BIO_new(BIO_s_mem());
  // Until SSL_set_bio hands them over, the BIOs have no other owner, so if just one was allocated
  // it is freed here.
  if (!impl->rbio || !impl->wbio) {
    if (impl->rbio) BIO_free(impl->rbio);
    if (impl->wbio) BIO_free(impl->wbio);
    return fail("TLS memory BIO allocation failed");
  }
  BIO_set_mem_eof_return(impl->rbio, -1);  // an empty read BIO means "want more", not EOF
  SSL_set_bio(impl->ssl, impl->rbio, impl->wbio);
  SSL_set_connect_state(impl->ssl);

  // SNI only for names: RFC 6066 forbids IP literals in server_name. The certificate must name
  // the host: a DNS name, or for an IP literal an IP address entry.
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(options.host.c_str());
  const bool is_ip = ip != nullptr;
  if (ip) ASN1_OCTET_STRING_free(ip);
  if (!is_ip && SSL_set_tlsext_host_name(impl->ssl, options.host.c_str()) != 1) {
    return fail("TLS SNI: " + openssl_errors());
  }
  if (!options.insecure) {
    const int ok =
        is_ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(impl->ssl), options.host.c_str())
              : SSL_set1_host(impl->ssl, options.host.c_str());
    if (ok != 1) return fail("TLS host check: " + openssl_errors());
  }
  Bytes alpn;
  // The ALPN wire form puts a length byte before each name: "h2" becomes 02 68 32.
  alpn.push_back(static_cast<std::uint8_t>(options.alpn.size()));
  alpn.insert(alpn.end(), options.alpn.begin(), options.alpn.end());
  // Unlike most OpenSSL setters, SSL_set_alpn_protos returns 0 on success.
  if (SSL_set_alpn_protos(impl->ssl, alpn.data(), static_cast<unsigned>(alpn.size())) != 0) {
    return fail("TLS ALPN: " + openssl_errors());
  }

  std::unique_ptr<TlsHandshake> hs(new TlsHandshake(std::move(impl)));
  if (auto st = hs->step(); !st) return std::unexpected(st.error());
  return hs;
}

// Runs the handshake as far as the buffered bytes allow. Needing more input or output counts as
// success with done_ still false, so callers tell progress from completion by done(), not by the
// status.
Status TlsHandshake::step() {
  // SSL_get_error also looks at the thread's error queue, so a stale entry there would turn a
  // plain want-read into a failure.
  ERR_clear_error();
  const int rc = SSL_do_handshake(impl_->ssl);
  if (rc == 1) {
    done_ = true;
    return {};
  }
  const int err = SSL_get_error(impl_->ssl, rc);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return {};
  const long verify = SSL_get_verify_result(impl_->ssl);
  if (verify != X509_V_OK) {
    return fail(std::string("TLS handshake: certificate verification failed: ") +
                X509_verify_cert_error_string(verify));
  }
  return fail("TLS handshake: " + openssl_errors());
}

// Host bytes that OpenSSL leaves unread when the handshake ends stay in rbio, and finish returns
// them as pending_in. Once done_ is set, further input is refused.
Status TlsHandshake::feed(std::span<const std::uint8_t> from_host) {
  if (done_) return fail("TLS handshake already complete");
  if (!from_host.empty() &&
      BIO_write(impl_->rbio, from_host.data(), static_cast<int>(from_host.size())) !=
          static_cast<int>(from_host.size())) {
    return fail("TLS read buffer write failed");
  }
  return step();
}

Bytes TlsHandshake::take_outgoing() {
  Bytes out(static_cast<std::size_t>(BIO_ctrl_pending(impl_->wbio)));
  if (!out.empty()) {
    const int n = BIO_read(impl_->wbio, out.data(), static_cast<int>(out.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  return out;
}

Result<TlsConnection> TlsHandshake::finish() {
  if (!done_) return fail("TLS handshake not complete");
  SSL* ssl = impl_->ssl;
  if (SSL_version(ssl) != TLS1_3_VERSION) return fail("the host did not negotiate TLS 1.3");
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  if (!cipher) return fail("no cipher negotiated");
  auto suite = cipher_suite_from_name(SSL_CIPHER_standard_name(cipher));
  if (!suite) return std::unexpected(suite.error());
  if (impl_->client_secret.empty() || impl_->server_secret.empty()) {
    return fail("TLS traffic secrets were not reported by the key log");
  }
  auto ck = derive_traffic_keys(*suite, impl_->client_secret.bytes());
  if (!ck) return std::unexpected(ck.error());
  auto sk = derive_traffic_keys(*suite, impl_->server_secret.bytes());
  if (!sk) return std::unexpected(sk.error());

  TlsConnection c;
  c.info.version = "TLSv1_3";
  c.info.cipher = suite->name;
  const unsigned char* alpn = nullptr;
  unsigned alpn_len = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
  if (alpn) c.info.alpn.assign(reinterpret_cast<const char*>(alpn), alpn_len);
  // SSL_get0_peer_certificate adds no reference, so cert isn't freed. i2d_X509 allocates the
  // buffer because der starts out null, and that one has to be freed.
  if (X509* cert = SSL_get0_peer_certificate(ssl)) {
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    if (len > 0) {
      std::uint8_t digest[32];
      unsigned dlen = 0;
      EVP_Digest(der, static_cast<std::size_t>(len), digest, &dlen, EVP_sha256(), nullptr);
      c.info.cert_sha256 = hex_encode({digest, 32});
      OPENSSL_free(der);
    }
  }
  c.client_write = RecordProtection(*suite, std::move(*ck));
  c.server_read = RecordProtection(*suite, std::move(*sk));
  // The client's Finished is still in wbio unless the caller drained it after the last feed. It
  // has to reach the host before any record sealed with client_write.
  c.pending_out = take_outgoing();
  // server_read starts at sequence 0, so these leftovers, which may hold session tickets, have to
  // be opened first and in arrival order.
  c.pending_in.resize(static_cast<std::size_t>(BIO_ctrl_pending(impl_->rbio)));
  if (!c.pending_in.empty()) {
    const int n = BIO_read(impl_->rbio, c.pending_in.data(), static_cast<int>(c.pending_in.size()));
    c.pending_in.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  impl_->client_secret.clear();
  impl_->server_secret.clear();
  return c;
}

}  // namespace qv::notary
