// Real upstream servers from Debian packages for the interop matrix: Apache httpd, h2o,
// lighttpd (GnuTLS and wolfSSL modules) and Caddy, each started in the foreground on a free
// loopback port with its configuration, logs and pid file in one temporary folder, answering
// only requests that carry the right X-Api-Key, and ended by pid. The documents they serve and
// a small backend that answers with chunked framing (for servers that re-frame a proxied
// response) are made here too.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "util/error.hpp"

namespace qv::test {

// What every server serves, below its document root:
//   /doc.json     the small JSON document (also as doc.json.gz and doc.json.br)
//   /large.json   a document of a few MB
//   /chunked/...  the chunk document, sent with chunked framing over HTTP/1.1
// The files' modification time is kDocumentTime, so a request with If-Modified-Since set to
// it is answered 304.
inline constexpr const char* kDocPath = "/doc.json";
inline constexpr const char* kLargePath = "/large.json";
inline constexpr const char* kChunkedPath = "/chunked/chunk.json";
inline constexpr const char* kDocumentTime = "Mon, 01 Jan 2024 00:00:00 GMT";

const std::string& interop_document();
const std::string& large_document();
const std::string& chunk_document();

// A temporary folder with the test CA and server certificate for `host` and the documents
// under www/; readable by every user (Apache's and lighttpd's workers may drop privileges).
// Removed with everything in it when the value goes away.
class SiteFolder {
 public:
  static Result<std::unique_ptr<SiteFolder>> make(const std::string& host);
  ~SiteFolder();
  SiteFolder(const SiteFolder&) = delete;
  SiteFolder& operator=(const SiteFolder&) = delete;
  const std::string& dir() const { return dir_; }
  std::string www() const { return dir_ + "/www"; }
  std::string ca_file() const { return dir_ + "/ca.pem"; }
  std::string cert_file() const { return dir_ + "/server.pem"; }
  std::string key_file() const { return dir_ + "/server.key"; }

 private:
  SiteFolder() = default;
  std::string dir_;
};

// Writes the named files under dir and sets their modification time to kDocumentTime.
Status write_documents(const std::string& www, bool chunk_document_too);

// Answers every request on 127.0.0.1 with the chunk document in chunked framing when X-Api-Key
// is `api_key` (403 otherwise), one request per connection. The first chunk goes out alone and
// the rest a moment later, so a server that proxies it cannot know the length in advance.
class ChunkedBackend {
 public:
  explicit ChunkedBackend(std::string api_key);
  ~ChunkedBackend();  // stops accepting and joins the thread
  ChunkedBackend(const ChunkedBackend&) = delete;
  ChunkedBackend& operator=(const ChunkedBackend&) = delete;
  std::uint16_t port() const { return port_; }
  bool listening() const { return listen_fd_ >= 0; }

 private:
  void run();
  void serve(int fd);
  std::string api_key_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// What a server's configuration needs to know.
struct UpstreamSite {
  const SiteFolder* folder = nullptr;
  std::string host;
  std::string api_key;
  std::uint16_t backend_port = 0;  // the ChunkedBackend that /chunked/ is proxied to
};

enum class UpstreamKind { Apache, H2o, LighttpdGnutls, LighttpdWolfssl, Caddy };

// The program the kind runs, with the packages that provide it.
struct UpstreamProgram {
  std::string program;   // looked up on PATH and the sbin folders
  std::string packages;  // for the skip message
  std::string module;    // a file that must also exist (a lighttpd TLS module), or empty
};
UpstreamProgram upstream_program(UpstreamKind kind);
// Empty when the kind can run here, else what is missing.
std::string upstream_missing(UpstreamKind kind);

// One running server of `kind` for `site`, started again on another free port when it fails to
// bind one (another process took it first).
class UpstreamServer {
 public:
  static Result<std::unique_ptr<UpstreamServer>> start(UpstreamKind kind, const UpstreamSite& site);
  ~UpstreamServer();  // SIGTERM, then SIGKILL after a grace time; waits for the child
  UpstreamServer(const UpstreamServer&) = delete;
  UpstreamServer& operator=(const UpstreamServer&) = delete;
  std::uint16_t port() const { return port_; }
  std::string log() const;  // the child's standard error and the server's own error log

 private:
  UpstreamServer() = default;
  std::string log_file_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace qv::test
