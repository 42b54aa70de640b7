// The notary's HTTP/1.1 calls to a provider's public API (libcurl): the unsigned description
// document and signed POSTs, one connection per client reused across calls (a session runs two
// clients to have two calls out at once), and the rule for sending a call again.
//
// Calls sent again. A call is sent again only when it provably never reached a server: no byte
// of the request had been written, and the connection was refused, or connecting (TCP, or TLS to
// the provider's proxy) timed out, or the TLS handshake to the proxy failed (reset or closed
// before it was done). Then the call is sent again (signed anew) after 50, 100, 200, 400, 500,
// 500 ... ms, while the call's own deadline allows. A certificate that fails verification is not
// a reason to try again.
// That covers a proxy that has just died while its public address moves to the other proxy
// (refused for about a second, or a handshake cut off by the dying process), or a restart. A call
// whose request may have been written is never sent again, whatever happened next (a reset, a
// closed connection, a timeout): its error ends the call. libcurl's own resend of a request on a
// reused connection that closed before any reply is refused too.
//
// What the protocol allows a notary after a reset, call by call, when the request may have
// reached the sidecar:
// - the description document (GET): ask again, it changes nothing;
// - the open: the same signed open is refused 409 by the replay cache if it arrived, so a notary
//   may only open a new session (a new request, signed anew); the first one, if it was opened,
//   ends by its idle limit;
// - tls: never again. Its upload may have been written to the upstream host and the host's bytes
//   it returned are gone from the relay; the TLS stream is lost and so is the session;
// - tag1 and tag2: never again (a second one is answered 409 "tag1 already done" or "tag2
//   without tag1"); the session is lost;
// - result: never again (409 "result not expected"); ask output instead, which answers once the
//   result was delivered and the handler has run;
// - output: ask again, it is read-only;
// - close: ask again; 404 "unknown or expired session" then means it is closed.
// qv-notary and run_session follow the first rule only: a session whose call failed after its
// request may have arrived fails, naming the step.
#pragma once

#include <chrono>
#include <expected>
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
  struct Attempt {
    HttpReply reply;
  };
  struct AttemptError {
    std::string text;
    int curl_code = 0;
  };
  static constexpr std::chrono::milliseconds kFirstRetryPause{50};
  static constexpr std::chrono::milliseconds kLastRetryPause{500};
  // A call is sent again only when at least this much of its deadline is left after the pause.
  static constexpr std::chrono::milliseconds kMinAttempt{100};
  // True when a failed attempt never reached a server: refused, not connected in time or the
  // TLS handshake failed, with no request handed to the connection.
  static bool never_reached(int curl_code, int requests_sent);

  std::expected<Attempt, AttemptError> attempt(std::string_view target, bool post,
                                               std::span<const std::uint8_t> body,
                                               std::string_view content_type,
                                               std::chrono::milliseconds timeout,
                                               int& requests_sent);
  Result<HttpReply> perform(std::string_view target, bool post, std::span<const std::uint8_t> body,
                            std::string_view content_type, std::chrono::milliseconds timeout);
  std::string base_url_;
  std::string interface_;  // CURLOPT_INTERFACE form of the source address, or empty
  const NotaryIdentity& identity_;
  std::string ca_file_;
  void* curl_ = nullptr;
};

}  // namespace qv::notary
