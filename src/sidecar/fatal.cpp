// report_fatal: in the text layout one top line, then "Caused by:" with one indented cause or
// several numbered ones; in the JSON layout one JSON object. Outside values in the messages are
// escaped here, when the layout is known, so that the JSON object carries them as they were.
#include "sidecar/fatal.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "util/log.hpp"

namespace qv::sidecar {

std::string format_fatal(const Error& error) {
  std::string out = "Error: " + log::escape(error.message()) + "\n";
  const auto& causes = error.causes();
  if (!causes.empty()) {
    out += "\nCaused by:\n";
    if (causes.size() == 1) {
      out += "    " + log::escape(causes.front()) + "\n";
    } else {
      for (std::size_t i = 0; i < causes.size(); ++i) {
        out += fmt::format("{:>5}: {}\n", i, log::escape(causes[i]));
      }
    }
  }
  return out;
}

std::string format_fatal_json(const Error& error) {
  return log::json_record(std::chrono::system_clock::now(), spdlog::level::err, log::kSidecarTarget,
                          error.message(), error.causes());
}

void report_fatal(const Error& error) {
  std::string text =
      log::format() == log::Format::Json ? format_fatal_json(error) : format_fatal(error);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace qv::sidecar
