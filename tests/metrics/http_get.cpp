// libcurl for one request, promtool through a temporary file, exposition lines by prefix.
#include "http_get.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/process.hpp"

namespace qv::test {
namespace {

// libcurl may deliver a body in several pieces, so each is appended. Returning anything but the
// full size would abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

HttpAnswer http_request(const std::string& url, const std::string& method,
                        std::chrono::milliseconds timeout) {
  HttpAnswer answer;
  CURL* curl = curl_easy_init();
  if (!curl) {
    answer.error = "curl_easy_init failed";
    return answer;
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Keeps libcurl from using signals for its timeouts, which is unsafe with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Ignores proxy settings from the environment, so the request goes straight to the listener.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  CURLcode rc = curl_easy_perform(curl);
  // An HTTP error status is also CURLE_OK here; only a failed transfer leaves status at 0.
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    char* type = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
    // The string belongs to the handle and must be copied before the cleanup; it is null without
    // the header.
    if (type) answer.content_type = type;
  } else {
    answer.error = curl_easy_strerror(rc);
  }
  curl_easy_cleanup(curl);
  return answer;
}

std::string promtool_complaint(const std::string& exposition) {
  TempDir dir;
  const std::string file = dir.path() + "/metrics.txt";
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // promtool starts.
  std::ofstream(file) << exposition;
  // The path arrives as $0, so the shell never parses it as code.
  auto r = run_process({"/bin/sh", "-c", "promtool check metrics < \"$0\"", file}, {},
                       std::chrono::seconds(30));
  if (r.exit_code == 0) return {};
  return "promtool exit " + std::to_string(r.exit_code) + ": " + r.out + r.err;
}

std::optional<double> sample_value(const std::string& exposition, const std::string& series) {
  std::istringstream lines(exposition);
  std::string line;
  while (std::getline(lines, line)) {
    // The space must follow directly, or a name would also match longer names and labelled series.
    if (line.size() > series.size() && line.starts_with(series) && line[series.size()] == ' ')
      return std::strtod(line.c_str() + series.size() + 1, nullptr);
  }
  return std::nullopt;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/qv-metrics-XXXXXX";
  // mkdtemp fills in the X's in place. On failure path_ stays empty and the destructor removes
  // nothing.
  if (::mkdtemp(pattern.data())) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload reports failure without throwing, as a destructor requires.
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace qv::test
