// The notary's TLS 1.3 handshake with the upstream host, run by OpenSSL over memory BIOs so
// that the bytes can travel through any relay. Once it completes, the traffic secrets taken
// from the key log become record protections the notary drives itself.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "notary/tls_record.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace qv::notary {

// The name the proof gives to this client's TLS configuration.
inline constexpr const char* kTlsProfile = "qv-notary-openssl-tls13-aesgcm";

struct TlsClientOptions {
  std::string host;               // SNI and the name the certificate must match
  std::string alpn = "http/1.1";  // "http/1.1" or "h2"
  std::string ca_file;            // empty: the system store
  bool insecure = false;          // skip certificate verification (tests only)
};

// What the handshake settled, for the proof.
struct TlsSessionInfo {
  std::string version;      // "TLSv1_3"
  std::string cipher;       // IANA name
  std::string alpn;         // negotiated protocol, empty when the server chose none
  std::string cert_sha256;  // SHA-256 of the host's leaf certificate (DER), lower-case hex
};

// The connection after the handshake: both directions' protection and the bytes that arrived
// after the server's handshake flight.
struct TlsConnection {
  TlsSessionInfo info;
  RecordProtection client_write;
  RecordProtection server_read;
  Bytes pending_out;  // the client Finished (and anything else OpenSSL still had to send)
  Bytes pending_in;   // host bytes OpenSSL had not read
};

class TlsHandshake {
 public:
  static Result<std::unique_ptr<TlsHandshake>> start(const TlsClientOptions& options);
  ~TlsHandshake();
  TlsHandshake(const TlsHandshake&) = delete;
  TlsHandshake& operator=(const TlsHandshake&) = delete;

  // Hands the host's bytes to OpenSSL and advances the handshake.
  Status feed(std::span<const std::uint8_t> from_host);
  // Bytes OpenSSL wants sent to the host now.
  Bytes take_outgoing();
  bool done() const { return done_; }
  // After done(): the keys and the leftovers. The handshake object is spent afterwards.
  Result<TlsConnection> finish();

 private:
  struct Impl;
  explicit TlsHandshake(std::unique_ptr<Impl> impl);
  Status step();
  std::unique_ptr<Impl> impl_;
  bool done_ = false;
};

}  // namespace qv::notary
