// The probe mode: its command line (CLI11), the URL it asks, and the GET with libcurl.
#include "sidecar/probe.hpp"

#include <curl/curl.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/log.hpp"
#include "util/net.hpp"

namespace qv::sidecar {
namespace {

// Enough for a probe's one-line reason; the rest of a longer answer is read and dropped.
constexpr std::size_t kProbeBodyKept = 256;

// As libcurl's write callback it must return the full n even for bytes it drops, because a smaller
// count makes curl_easy_perform fail with a write error. With 200 bytes kept and 100 arriving, 56
// are appended and 100 are returned.
std::size_t keep_start(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const std::size_t n = size * count;
  if (body->size() < kProbeBodyKept) body->append(data, std::min(n, kProbeBodyKept - body->size()));
  return n;
}

// Cleans up the handle on each return path of probe_get; a null handle, when curl_easy_init
// failed, is skipped.
struct CurlEasy {
  CURL* handle = curl_easy_init();
  ~CurlEasy() {
    if (handle) curl_easy_cleanup(handle);
  }
};

}  // namespace

Result<std::string> probe_url(std::string_view target,
                              std::optional<std::string_view> metrics_listen) {
  if (target.starts_with("http://")) return std::string(target);
  if (!target.starts_with("/")) return fail("probe: give an http:// URL or a path such as /readyz");
  if (!metrics_listen || metrics_listen->empty())
    return fail("probe: a path needs QV_METRICS_LISTEN (the operator listener's address)");
  auto address = net::SocketAddress::parse(*metrics_listen);
  if (!address) return fail("probe: QV_METRICS_LISTEN: " + address.error().message());
  // IPv6 needs the brackets so that its colons are not read as the port separator; the "[::]"
  // comparison below relies on them being there already.
  std::string host = address->is_v6() ? "[" + address->ip_string() + "]" : address->ip_string();
  if (host == "0.0.0.0") host = "127.0.0.1";
  if (host == "[::]") host = "[::1]";
  return "http://" + host + ":" + std::to_string(address->port()) + std::string(target);
}

ProbeAnswer probe_get(const std::string& url, std::chrono::milliseconds timeout) {
  ProbeAnswer answer;
  curl_global_init(CURL_GLOBAL_DEFAULT);  // a one-shot process: nothing else calls libcurl
  CurlEasy curl;
  if (!curl.handle) {
    answer.error = "cannot start libcurl";
    return answer;
  }
  CURL* c = curl.handle;
  // Must not be 0, which libcurl takes as no overall deadline; run_probe's range check keeps it
  // between 1 and 600000.
  const long ms = static_cast<long>(timeout.count());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ms);
  // Keeps libcurl from using signals for its timeouts.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &keep_start);
  // Reaches keep_start as its user pointer, so answer has to stay in place until the transfer
  // ends.
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer.body);
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // The status stays 0 here even if headers had arrived, for instance when the deadline passes
    // in mid-body; run_probe takes 0 as its sign of failure. A part of the body may already be
    // kept.
    answer.error = curl_easy_strerror(rc);
    return answer;
  }
  // An HTTP error status is not a transfer error, so a 503 also gets here, with its reason in the
  // body.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

int run_probe(int argc, const char* const* argv) {
  std::string target;
  std::uint64_t timeout_ms = kProbeDefaultTimeout.count();
  CLI::App app{
      "Asks URL (or PATH on the operator listener named by QV_METRICS_LISTEN, e.g. /readyz) "
      "once; exits 0 when it answers 200, 1 otherwise (a container's health check without a "
      "shell)",
      "qv-sidecar probe"};
  app.add_option("--timeout-ms", timeout_ms, "Deadline of the whole request, in milliseconds")
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{600'000}))
      ->type_name("MS")
      ->capture_default_str();
  app.add_option("target", target, "http://HOST:PORT/PATH, or /PATH")
      ->required()
      ->type_name("URL|PATH");
  try {
    // argv[0] ("probe") counts as the program name, so parsing begins with the argument after it.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help succeeds; a usage error is a failed probe like any other.
    return app.exit(e) == 0 ? 0 : 1;
  }
  // An unset variable becomes nullopt; probe_url treats an empty one the same way, and neither
  // matters when the target is a full URL.
  const char* listen = std::getenv("QV_METRICS_LISTEN");
  auto url = probe_url(target, listen ? std::optional<std::string_view>(listen) : std::nullopt);
  if (!url) {
    std::fprintf(stderr, "%s\n", url.error().message().c_str());
    return 1;
  }
  const auto answer = probe_get(*url, std::chrono::milliseconds(timeout_ms));
  if (answer.status == 0) {
    std::fprintf(stderr, "probe: %s: %s\n", log::escape(*url).c_str(), answer.error.c_str());
    return 1;
  }
  // Without a newline, find returns npos and substr keeps the whole body. The line is escaped
  // because it comes from the other end.
  const std::string first_line = answer.body.substr(0, answer.body.find('\n'));
  std::printf("%ld %s\n", answer.status, log::escape(first_line).c_str());
  return answer.status == 200 ? 0 : 1;
}

}  // namespace qv::sidecar
