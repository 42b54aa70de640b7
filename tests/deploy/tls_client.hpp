// A blocking TLS client for the proxy tests: connects from a chosen loopback source address,
// verifies the proxy's certificate against the test CA, sends raw request bytes and reads the
// status of a reply. Every read has a deadline.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace qv::test {

class TlsClient {
 public:
  // Connects to 127.0.0.1:port from `source_ip` and completes the handshake; check ok().
  TlsClient(const std::string& source_ip, std::uint16_t port, const std::string& ca_file);
  ~TlsClient();
  TlsClient(TlsClient&&) noexcept;
  TlsClient& operator=(TlsClient&&) noexcept;

  bool ok() const;
  bool send(const std::string& bytes);
  // The status code of the next reply head; 0 when the connection ended first, -1 when nothing
  // complete arrived within `wait`.
  int read_status(std::chrono::milliseconds wait);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::test
