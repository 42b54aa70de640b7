// libcurl POST with a body limit and a check of the reply text's encoding.
#include "sidecar/handler_http.hpp"

#include <curl/curl.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "util/bytes.hpp"

namespace qv::sidecar {
namespace {

// Sends one POST through a libcurl easy handle and turns the outcome into a reply or a staged
// failure. Process-wide libcurl set-up sits behind a once flag, so concurrent first calls do not
// race on it. During the transfer libcurl calls on_header and on_body, which both write to one
// CallState on http_post's stack. When the transfer ends, http_post reads those flags to pick the
// error text and stage, and checks a completed body as UTF-8.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CallState {
  std::string body;
  std::size_t limit = 0;
  int last_status = 0;  // from the latest status line
  // Set by the end of a final head or by the first body data; it decides between NoReply and
  // UnreadableBody.
  bool head_done = false;
  bool over_limit = false;
  bool out_of_memory = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<CallState*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    auto space = line.find(' ');
    // The three digits after the first space must all be present. In "HTTP/1.1 204 No Content" the
    // space is at index 8, so the size must be at least 12 and indexes 9 to 11 give 2*100 + 0*10 +
    // 4 = 204.
    if (space != std::string_view::npos && line.size() >= space + 4) {
      state->last_status =
          (line[space + 1] - '0') * 100 + (line[space + 2] - '0') * 10 + (line[space + 3] - '0');
    }
  } else if (line == "\r\n" || line == "\n") {
    // The empty line after a final (non-1xx) head ends the head.
    if (state->last_status >= 200) state->head_done = true;
  }
  // Any count other than n would make libcurl abort the transfer, so lines of no interest are
  // accepted too.
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<CallState*>(user);
  std::size_t n = size * count;
  state->head_done = true;
  // Checked before appending, so the body never grows past the limit. A body of exactly the limit
  // passes: with a limit of 10 and 6 bytes held, 4 more fit and 5 fail.
  if (state->body.size() + n > state->limit) {
    state->over_limit = true;
    return 0;  // makes libcurl stop with a write error
  }
  if (!append_or_fail(state->body, std::string_view(data, n))) {
    state->out_of_memory = true;
    return 0;  // makes libcurl stop with a write error
  }
  return n;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::expected<PostReply, PostFailure> http_post(const PostRequest& request) {
  global_init_once();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(PostFailure{PostFailure::Stage::NoReply, "curl init failed"});

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    // Append returns the head of the list, which stays the same pointer once the list has an
    // entry. Without the release first, reset would free the very list it is about to own.
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  for (const auto& [name, value] : request.headers) add_header(name + ": " + value);
  add_header("Expect:");  // no 100-continue round trip for larger bodies

  CallState state;
  state.limit = request.body_limit;
  CURL* c = easy.get();
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  // Keeps libcurl from using signals for its timeouts, which would be unsuitable in a process with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");  // the handler is local: never via a proxy
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying, so the request body must stay unchanged until the
  // perform call returns. The explicit size lets the body hold zero bytes.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // libcurl reads 0 as "no timeout": every call gets at least 1 ms.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::clamp<std::int64_t>(request.timeout.count(), 1,
                                                              std::numeric_limits<long>::max())));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &state);

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // The callbacks' own flags come first, because libcurl reports either case just as a write
    // error.
    std::string text =
        state.over_limit      ? fmt::format("reply body over {} bytes", request.body_limit)
        : state.out_of_memory ? std::string("out of memory reading the reply")
                              : (error_buffer[0] != '\0' ? std::string(error_buffer)
                                                         : std::string(curl_easy_strerror(rc)));
    // A timeout while waiting for the head gives NoReply; the same timeout halfway through the
    // body gives UnreadableBody.
    auto stage = state.head_done ? PostFailure::Stage::UnreadableBody : PostFailure::Stage::NoReply;
    return std::unexpected(PostFailure{stage, std::move(text)});
  }
  // HTTP error statuses such as 500 also arrive here, since libcurl counts them as completed
  // transfers unless told otherwise.
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (!simdjson::validate_utf8(state.body.data(), state.body.size())) {
    return std::unexpected(
        PostFailure{PostFailure::Stage::UnreadableBody, "reply body is not valid UTF-8"});
  }
  return PostReply{status, std::move(state.body)};
}

}  // namespace qv::sidecar
