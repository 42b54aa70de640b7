// libcurl easy handle (HTTP/1.1): reply body and the X-QV-EOF header collected through
// callbacks; a call that never reached a server is sent again within its deadline.
#include "notary/sidecar_client.hpp"

#include <curl/curl.h>
#include <simdjson.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <mutex>
#include <thread>

namespace qv::notary {

namespace {

// Sends the notary's HTTP calls through one reused libcurl handle and gathers each answer into a
// reply object. Both public calls end in the same routine, which resets the handle, signs the
// request if it is a POST, and runs the transfer. While it runs, libcurl feeds the callbacks here,
// which append body bytes and watch the headers. The handle is shared state with no locking, so
// one client must not serve two threads at once.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* reply = static_cast<HttpReply*>(user);
  reply->body.insert(reply->body.end(), data, data + size * n);
  return size * n;
}

// libcurl calls this once for each header line. The line is lowercased first because header names
// ignore case.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* reply = static_cast<HttpReply*>(user);
  std::string line(data, size * n);
  for (auto& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (line.rfind("http/", 0) == 0) reply->eof = false;  // a new head (after a 100 Continue)
  if (line.rfind("x-qv-eof:", 0) == 0 && line.find('1') != std::string::npos) reply->eof = true;
  return size * n;
}

// Counts the requests libcurl is about to send in one transfer. libcurl sends a request again on
// its own when a reused connection closed before any reply: that request may have reached the
// server, so a second one in the same transfer is refused here (see "Calls sent again").
int on_prereq(void* user, char*, char*, int, int) {
  auto* sent = static_cast<int*>(user);
  return ++*sent > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

void global_init() {
  // curl_global_init must run before any handle is made, and the once flag keeps it to a single
  // call across clients and threads.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string HttpReply::error_text() const {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (!parser.parse(reinterpret_cast<const char*>(body.data()), body.size()).get(doc)) {
    std::string_view e;
    // get returns an error code, so the negation means success. A body that is not JSON or has no
    // "error" string falls through to the raw text.
    if (!doc["error"].get(e)) return std::string(e);
  }
  return body_text();
}

SidecarClient::SidecarClient(std::string base_url, const NotaryIdentity& identity,
                             std::string source_address, std::string ca_file)
    : base_url_(std::move(base_url)),
      interface_(source_address.empty() ? std::string() : "host!" + source_address),
      identity_(identity),
      ca_file_(std::move(ca_file)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  global_init();
  // A null handle is not reported here, as a constructor has no result to return; perform() turns
  // it into an error.
  curl_ = curl_easy_init();
}

SidecarClient::~SidecarClient() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

Result<HttpReply> SidecarClient::get(std::string_view target, std::chrono::milliseconds timeout) {
  return perform(target, false, {}, {}, timeout);
}

Result<HttpReply> SidecarClient::post_signed(std::string_view target,
                                             std::span<const std::uint8_t> body,
                                             std::string_view content_type,
                                             std::chrono::milliseconds timeout) {
  return perform(target, true, body, content_type, timeout);
}

bool SidecarClient::never_reached(int curl_code, int requests_sent) {
  // libcurl asks on_prereq before it writes a request's first byte, after the connection (TCP
  // and TLS) is up: with no request counted, whatever broke broke while connecting. Only the
  // failures that can pass are sent again; a certificate refused stays refused.
  if (requests_sent != 0) return false;
  switch (curl_code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:  // the TLS handshake to the proxy failed (reset, closed)
    case CURLE_SEND_ERROR:         // the connection broke during the handshake
    case CURLE_RECV_ERROR:
      return true;
    default:
      return false;
  }
}

Result<HttpReply> SidecarClient::perform(std::string_view target, bool post,
                                         std::span<const std::uint8_t> body,
                                         std::string_view content_type,
                                         std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  auto pause = kFirstRetryPause;
  int attempts = 0;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    int requests_sent = 0;
    ++attempts;
    auto reply = attempt(target, post, body, content_type,
                         std::max(left, std::chrono::milliseconds(1)), requests_sent);
    if (reply || !never_reached(reply.error().curl_code, requests_sent)) {
      if (reply) return std::move(reply->reply);
      return fail(reply.error().text);
    }
    if (Clock::now() + pause + kMinAttempt > deadline) {
      return fail(reply.error().text + " (" + std::to_string(attempts) +
                  (attempts == 1 ? " attempt)" : " attempts)"));
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kLastRetryPause);
  }
}

std::expected<SidecarClient::Attempt, SidecarClient::AttemptError> SidecarClient::attempt(
    std::string_view target, bool post, std::span<const std::uint8_t> body,
    std::string_view content_type, std::chrono::milliseconds timeout, int& requests_sent) {
  auto* curl = static_cast<CURL*>(curl_);
  if (!curl) return std::unexpected(AttemptError{"libcurl initialisation failed", -1});
  curl_easy_reset(curl);
  HttpReply reply;
  const std::string url = base_url_ + std::string(target);
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Expect:");
  if (post) {
    const auto sig =
        sign_request(identity_, target, body, static_cast<std::uint64_t>(std::time(nullptr)));
    headers = curl_slist_append(headers, ("X-QV-Timestamp: " + sig.timestamp).c_str());
    headers = curl_slist_append(headers, ("X-QV-Key: " + sig.key).c_str());
    headers = curl_slist_append(headers, ("X-QV-Signature: " + sig.signature).c_str());
    headers = curl_slist_append(headers, ("Content-Type: " + std::string(content_type)).c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS,
                     body.empty() ? "" : reinterpret_cast<const char*>(body.data()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min<std::int64_t>(timeout.count(), 5000)));
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &on_prereq);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &requests_sent);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // HTTP/1.1 even where a proxy offers h2: one call at a time per connection, as the sidecar
  // serves them (h2 through HAProxy also cost half a round trip more on some calls).
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  if (!interface_.empty()) curl_easy_setopt(curl, CURLOPT_INTERFACE, interface_.c_str());
  // The provider's proxy has its own CA, apart from the upstream host's.
  if (!ca_file_.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file_.c_str());
  const CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    std::string text = std::string(post ? "POST " : "GET ") + url + ": ";
    // A connect that fails after the request went out on a reused connection is libcurl's own
    // resend meeting a closed door: the request itself may have arrived, so it is reported (and
    // treated) as lost with the request sent, not as a connection refused.
    const bool lost_after_sending =
        rc == CURLE_ABORTED_BY_CALLBACK ||
        (requests_sent > 0 && (rc == CURLE_COULDNT_CONNECT || rc == CURLE_SSL_CONNECT_ERROR));
    text += lost_after_sending ? "connection lost with the request sent (not sent again)"
                               : curl_easy_strerror(rc);
    return std::unexpected(AttemptError{std::move(text), static_cast<int>(rc)});
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  return Attempt{std::move(reply)};
}

}  // namespace qv::notary
