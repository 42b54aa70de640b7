// The notary's HTTP calls to a provider's public API (libcurl): the unsigned description
// document and signed POSTs, one connection reused across calls.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "notary/notary_identity.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace qv::notary {

struct HttpReply {
  long status = 0;
  Bytes body;
  bool eof = false;  // "X-QV-EOF: 1" was present
  std::string body_text() const { return std::string(as_text(body)); }
  // The {"error": ...} text of an error reply, or the body itself.
  std::string error_text() const;
};

class SidecarClient {
 public:
  // `base_url` like "http://127.0.0.1:8787" (a trailing "/" is dropped); `source_address`, when
  // not empty, is the local IP address every call binds to. An https URL is verified against
  // `ca_file` when given, else against the system store.
  SidecarClient(std::string base_url, const NotaryIdentity& identity,
                std::string source_address = {}, std::string ca_file = {});
  ~SidecarClient();
  SidecarClient(const SidecarClient&) = delete;
  SidecarClient& operator=(const SidecarClient&) = delete;

  Result<HttpReply> get(std::string_view target, std::chrono::milliseconds timeout);
  // POST `body` to `target` (path and query, signed exactly as written here).
  Result<HttpReply> post_signed(std::string_view target, std::span<const std::uint8_t> body,
                                std::string_view content_type, std::chrono::milliseconds timeout);

 private:
  Result<HttpReply> perform(std::string_view target, bool post, std::span<const std::uint8_t> body,
                            std::string_view content_type, std::chrono::milliseconds timeout);
  std::string base_url_;
  std::string interface_;  // CURLOPT_INTERFACE form of the source address, or empty
  const NotaryIdentity& identity_;
  std::string ca_file_;
  void* curl_ = nullptr;
};

}  // namespace qv::notary
