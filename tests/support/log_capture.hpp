// Test support: the project's log lines captured for as long as a LogCapture lives.
#pragma once

#include <string>
#include <string_view>

#include "util/log.hpp"

namespace qv::test {

class LogCapture {
 public:
  LogCapture() { log::start_capture(); }
  ~LogCapture() { log::stop_capture(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() const { return log::captured(); }
  bool has(std::string_view needle) const { return text().find(needle) != std::string::npos; }
};

}  // namespace qv::test
