// Start-up checks; the handler URL is parsed with libcurl's URL API.
#include "sidecar/startup_checks.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <set>

#include "util/bytes.hpp"
#include "util/text.hpp"

namespace qv::sidecar {
namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Owns a string that curl_url_get allocated, which has to go back through curl_free; null is fine
// there.
struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (text::equals_ignore_ascii_case(host, "localhost")) return true;
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1)
    return (reinterpret_cast<const unsigned char*>(&v4.s_addr))[0] == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1)
    return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  return false;
}

// The host part of an HTTP request URI, nullopt when it has none, or the parser's error.
Result<std::optional<std::string>> uri_host(std::string_view url) {
  // An origin-form target ("/path") is a valid request URI without a host.
  if (url.starts_with('/')) {
    bool clean = std::none_of(url.begin(), url.end(), [](char c) {
      // Where char is signed, bytes from 0x80 up would be negative and wrongly fall under the 0x20
      // limit without the cast.
      auto u = static_cast<unsigned char>(c);
      return u <= 0x20 || u == 0x7f;
    });
    if (!clean) return fail("invalid uri character");
    return std::optional<std::string>();
  }
  std::unique_ptr<CURLU, UrlFree> handle(curl_url());
  if (!handle) return fail("out of memory");
  std::string text(url);
  // With no flags set, libcurl does not guess a scheme, so a URL that lacks one is an error.
  CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  CurlText host;
  rc = curl_url_get(handle.get(), CURLUPART_HOST, &host.text, 0);
  // A missing or empty host is a result of its own, not a parse error, so that check_handler_url
  // can word the two differently.
  if (rc == CURLUE_NO_HOST || (rc == CURLUE_OK && (!host.text || !*host.text)))
    return std::optional<std::string>();
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  return std::optional<std::string>(host.text);
}

}  // namespace

Status check_control_loopback(const net::SocketAddress& control_listen) {
  if (control_listen.is_loopback()) return {};
  return fail(fmt::format("the control API must listen on a loopback address, got {}",
                          control_listen.ip_string()));
}

Status check_handler_url(std::string_view handler_url) {
  // Puts the option's name in front of each of the three refusals: a URL that does not parse, one
  // without a host (such as "/hook"), and a host that is not loopback.
  auto refuse = [](Error e) { return std::unexpected(e.context("--handler-url")); };
  auto host = uri_host(handler_url);
  if (!host) return refuse(host.error().context(fmt::format("bad URL {}", handler_url)));
  if (!*host) return refuse(Error(fmt::format("{} has no host", handler_url)));
  if (!is_loopback_host(**host))
    return refuse(
        Error(fmt::format("{} is not a loopback URL (the handler receives the control "
                          "token; use 127.0.0.1, ::1 or localhost)",
                          handler_url)));
  return {};
}

// An empty configured token counts as none. A configured one of 15 characters is an error and is
// not replaced by a random one; a generated one is 32 random bytes, so 64 hex characters.
Result<std::string> resolve_control_token(const std::optional<std::string>& configured) {
  if (configured && !configured->empty()) {
    if (configured->size() < 16) return fail("control token must be at least 16 characters");
    return *configured;
  }
  std::array<std::uint8_t, 32> raw;
  random_fill(raw);
  std::string token = hex_encode(raw);
  // The hex text now carries the secret, so the raw bytes are erased from the stack; the returned
  // token is the caller's to wipe.
  wipe(raw);
  return token;
}

// The token comes last, so none is generated for a configuration whose addresses are refused.
Result<std::string> run_control_checks(const SidecarConfig& config) {
  if (auto ok = check_control_loopback(config.control_listen); !ok)
    return std::unexpected(ok.error());
  if (auto ok = check_handler_url(config.handler_url); !ok) return std::unexpected(ok.error());
  return resolve_control_token(config.control_token);
}

}  // namespace qv::sidecar
