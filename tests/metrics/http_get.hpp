// Test helpers for the operator listener: a one-shot HTTP request with libcurl, promtool over
// an exposition text, and reading one sample's value out of an exposition.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace qv::test {

struct HttpAnswer {
  long status = 0;  // 0 when the request failed
  std::string body;
  std::string content_type;
  std::string error;
};

HttpAnswer http_request(const std::string& url, const std::string& method = "GET",
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

// `promtool check metrics` over `exposition`: empty when accepted, else promtool's complaint.
std::string promtool_complaint(const std::string& exposition);

// The value of the sample written exactly as `series` (name plus labels as written, e.g.
// qv_sessions_closed_total{reason="completed"}), when present.
std::optional<double> sample_value(const std::string& exposition, const std::string& series);

// A fresh directory under TMPDIR (or /tmp), removed with everything in it when released.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace qv::test
