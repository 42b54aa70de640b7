// libcurl calls for tests, and the notary-signed POST.
#include "support/http_call.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "notary/notary_identity.hpp"
#include "support/notary_signer.hpp"
#include "util/bytes.hpp"
#include "util/text.hpp"

namespace qv::test {
namespace {

// Makes blocking HTTP calls and hands back status, body and headers, or the failure text. The two
// signed_post overloads add the notary's signature headers, json_post adds the content type, and
// http_call performs the transfer. Meanwhile libcurl passes the received data to the two
// callbacks, which append to the reply; both must return the full byte count, because any other
// value makes libcurl abort.
std::size_t collect_body(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

std::size_t collect_header(char* data, std::size_t size, std::size_t n, void* user) {
  std::string_view line(data, size * n);
  auto colon = line.find(':');
  // Status lines and the closing blank line are skipped; "X-After: 1\r\n" is stored as "X-After"
  // and "1".
  if (colon != std::string_view::npos && !line.starts_with("HTTP/")) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    static_cast<Headers*>(user)->emplace_back(std::string(line.substr(0, colon)),
                                              std::string(value));
  }
  return size * n;
}

HttpReply json_post(const std::string& url, const std::string& body, Headers headers,
                    std::chrono::milliseconds timeout) {
  headers.emplace_back("Content-Type", "application/json");
  return http_call(url, body, headers, timeout);
}

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (text::equals_ignore_ascii_case(n, name)) return v;
  }
  return std::nullopt;
}

HttpReply http_call(const std::string& url, const std::string& body, const Headers& headers,
                    std::chrono::milliseconds timeout, const std::string& method) {
  HttpReply reply;
  CURL* c = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& [n, v] : headers) list = curl_slist_append(list, (n + ": " + v).c_str());
  // An empty Expect entry stops libcurl from sending "Expect: 100-continue" with larger bodies and
  // waiting for an interim answer.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for timeouts, which do not mix with calls from several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Ignores any proxy set in the environment, so loopback calls go straight to the server.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (method == "POST") {
    // libcurl keeps only the pointer, so body must live until the transfer ends; the explicit size
    // lets it hold zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply.headers);
  CURLcode rc = curl_easy_perform(c);
  // On failure status stays 0, though body and headers may hold what arrived before, for example,
  // a timeout.
  if (rc == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  } else {
    reply.error = curl_easy_strerror(rc);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return reply;
}

HttpReply signed_post(const notary::NotaryIdentity& notary, const std::string& base_url,
                      const std::string& target, const std::string& body,
                      std::chrono::milliseconds timeout) {
  // The signature is made over the target and the body, without base_url, so exactly these two
  // strings must be sent.
  auto s = notary::sign_request(notary, target, as_bytes(body),
                                static_cast<std::uint64_t>(std::time(nullptr)));
  return json_post(
      base_url + target, body,
      {{"X-QV-Timestamp", s.timestamp}, {"X-QV-Key", s.key}, {"X-QV-Signature", s.signature}},
      timeout);
}

HttpReply signed_post(const NotarySigner& notary, const std::string& base_url,
                      const std::string& target, const std::string& body,
                      std::chrono::milliseconds timeout) {
  auto signed_headers = notary.headers(target, body);
  return json_post(base_url + target, body, Headers(signed_headers.begin(), signed_headers.end()),
                   timeout);
}

}  // namespace qv::test
