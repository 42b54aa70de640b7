// report_fatal: one top line, then "Caused by:" with one indented cause or several numbered ones.
#include "sidecar/fatal.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace qv::sidecar {

std::string format_fatal(const Error& error) {
  std::string out = "Error: " + error.message() + "\n";
  const auto& causes = error.causes();
  if (!causes.empty()) {
    out += "\nCaused by:\n";
    if (causes.size() == 1) {
      out += "    " + causes.front() + "\n";
    } else {
      for (std::size_t i = 0; i < causes.size(); ++i) {
        out += fmt::format("{:>5}: {}\n", i, causes[i]);
      }
    }
  }
  return out;
}

void report_fatal(const Error& error) {
  std::string text = format_fatal(error);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace qv::sidecar
