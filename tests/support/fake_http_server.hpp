// A small HTTP/1.1 server on 127.0.0.1 for tests: answers each request with a canned reply
// (queued, computed, or a default), records every request, and can speak TLS.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::test {

struct CannedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool drop_connection = false;        // close without answering
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;

  // First header of that name (ASCII case-insensitive), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

// PEM files of a server certificate and its key.
struct TlsFiles {
  std::string cert_file;
  std::string key_file;
};

class FakeHttpServer {
 public:
  // Plain HTTP, or TLS with the given certificate when `tls` is set.
  explicit FakeHttpServer(std::optional<TlsFiles> tls = std::nullopt);
  ~FakeHttpServer();  // stops accepting and joins the server's threads (after delayed replies)
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  bool ok() const;  // listening
  std::uint16_t port() const;
  // "http://127.0.0.1:PORT" + path (or https:// with TLS).
  std::string url(std::string_view path = "/") const;

  // The reply for requests when no queued reply or handler applies (default: 200, "{}").
  void set_default_reply(CannedReply reply);
  // Replies served once each, in order, before the handler or default.
  void queue_reply(CannedReply reply);
  // Computes replies when the queue is empty.
  void set_handler(std::function<CannedReply(const RecordedRequest&)> handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Makes a self-signed certificate for 127.0.0.1 and localhost (usable as its own CA) in a new
// temporary directory; nullopt on failure.
std::optional<TlsFiles> make_self_signed_cert();

}  // namespace qv::test
