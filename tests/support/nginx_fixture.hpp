// Test fixture: a real nginx on 127.0.0.1 speaking TLS 1.3 (HTTP/1.1 and h2), with a CA and
// server certificate made at test time, an API-key check, JSON documents, gzip and a chunked
// variant of every document under "/chunked". Ended by pid when the fixture goes away.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "util/error.hpp"

namespace qv::test {

struct NginxDocument {
  std::string path;  // request path without query, e.g. "/2/tweets/20"
  std::string body;  // served as application/json
};

struct NginxOptions {
  std::string host = "api.qv.test";  // certificate name (plus IP 127.0.0.1)
  std::string api_key;               // X-Api-Key value required on every request
  std::vector<NginxDocument> documents;
  // Also Brotli on the fly (Debian's libnginx-mod-http-brotli-filter); start fails without it.
  bool brotli = false;
};

class NginxFixture {
 public:
  static Result<std::unique_ptr<NginxFixture>> start(NginxOptions options);
  ~NginxFixture();
  NginxFixture(const NginxFixture&) = delete;
  NginxFixture& operator=(const NginxFixture&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& host() const { return options_.host; }
  const std::string& ca_file() const { return ca_file_; }
  const std::string& dir() const { return dir_; }
  std::string error_log() const;

 private:
  NginxFixture() = default;
  NginxOptions options_;
  std::string dir_;
  std::string ca_file_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> nginx_;
};

// A TCP port on 127.0.0.1 that was free a moment ago, for a server the test starts to bind:
// picked at random below the kernel's ephemeral range, so that no port-0 bind or outgoing
// connection of another process takes it first.
std::uint16_t free_loopback_port();

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout);

// Full path of a program found on PATH (or in the sbin folders), empty when missing.
std::string find_program(const std::string& name);

// Makes a CA and a server certificate for `host` and 127.0.0.1 in `dir` (ca.pem, server.pem,
// server.key) with the openssl command.
Status make_test_certificates(const std::string& dir, const std::string& host);

}  // namespace qv::test
