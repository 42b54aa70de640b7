// Helpers shared by the fuzz targets: quiet loggers, the first byte's choice of case, a reader
// that splits one fuzz input into fields, and the invariant check that aborts (so libFuzzer
// records the input) when broken.
#pragma once

#include <spdlog/logger.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "proto/fetch_record.hpp"
#include "util/log.hpp"

namespace qv::fuzz {

// Inputs make the code under test log warnings by the thousand; they would only slow the run.
inline void silence_logs() {
  for (auto target : {log::kSidecarTarget, log::kServerTarget, log::kKeysTarget, log::kHttpTarget})
    log::get(target).set_level(spdlog::level::off);
}

// The whole start-up of a target that needs no state of its own: LLVMFuzzerInitialize returns it.
inline int quiet_start() {
  silence_logs();
  return 0;
}

[[noreturn]] inline void invariant_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz invariant broken at %s:%d: %s\n", file, line, what);
  std::abort();
}

#define QV_FUZZ_CHECK(cond) \
  ((cond) ? (void)0 : ::qv::fuzz::invariant_failed(#cond, __FILE__, __LINE__))

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// An input whose first byte picks one of several cases; the rest is that case's input.
struct CaseInput {
  unsigned choice = 0;  // below the number of cases
  std::span<const std::uint8_t> bytes;
  std::string_view text() const { return as_text(bytes.data(), bytes.size()); }
};

// None for an empty input.
inline std::optional<CaseInput> pick_case(const std::uint8_t* data, std::size_t size,
                                          unsigned cases) {
  if (size == 0) return std::nullopt;
  return CaseInput{data[0] % cases, {data + 1, size - 1}};
}

// Takes pieces off the front of the input: single bytes, or texts ending at a separator byte
// (the rest of the input when there is none).
class InputSplitter {
 public:
  explicit InputSplitter(std::string_view input) : rest_(input) {}
  bool empty() const { return rest_.empty(); }
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  std::string_view until(char separator) {
    auto at = rest_.find(separator);
    auto piece = rest_.substr(0, at);
    rest_.remove_prefix(at == std::string_view::npos ? rest_.size() : at + 1);
    return piece;
  }
  std::string_view rest() {
    auto piece = rest_;
    rest_ = {};
    return piece;
  }

 private:
  std::string_view rest_;
};

// A header list from lines "name\x1fvalue" separated by '\x1e'; a line without the unit
// separator is a name with an empty value.
inline proto::HeaderList header_list_from(std::string_view text) {
  proto::HeaderList list;
  InputSplitter lines(text);
  while (!lines.empty()) {
    auto line = lines.until('\x1e');
    auto sep = line.find('\x1f');
    if (sep == std::string_view::npos)
      list.emplace_back(std::string(line), std::string());
    else
      list.emplace_back(std::string(line.substr(0, sep)), std::string(line.substr(sep + 1)));
  }
  return list;
}

}  // namespace qv::fuzz
