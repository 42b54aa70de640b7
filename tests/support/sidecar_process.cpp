// The qv-sidecar executable started for tests, and what its start-up lines say.
#include "support/sidecar_process.hpp"

#include <unistd.h>

#include <charconv>

namespace qv::test {
namespace {

std::vector<std::string> with_executable(const std::vector<std::string>& args) {
  std::vector<std::string> argv{sidecar_exe()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

std::vector<std::string> qv_environment_names() {
  std::vector<std::string> names;
  // `environ` may itself be null, for instance after clearenv(), hence the check ahead of the
  // first entry.
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    // "QV_A=1" gives "QV_A"; an entry without '=' is taken whole, since substr clamps npos.
    if (text.starts_with("QV_")) names.emplace_back(text.substr(0, text.find('=')));
  }
  return names;
}

EnvChanges clean_sidecar_env(const EnvChanges& extra) {
  EnvChanges env;
  for (const auto& name : qv_environment_names()) env[name] = std::nullopt;
  // Applied after the removals so that a QV_ variable named in `extra` wins over its own removal.
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

std::optional<std::string> text_after(const std::string& log, const std::string& prefix,
                                      const std::string& until) {
  auto at = log.find(prefix);
  if (at == std::string::npos) return std::nullopt;
  at += prefix.size();
  auto end = log.find(until, at);
  auto line_end = log.find('\n', at);
  // A match beyond the line's end doesn't count. In a last line without a newline, line_end is
  // npos, the largest value, so a match there is still accepted.
  if (end == std::string::npos || end > line_end) return std::nullopt;
  return log.substr(at, end - at);
}

std::uint16_t port_of(const std::string& address) {
  // The last colon is used because IPv6 addresses contain others: "[::1]:8080" gives 8080.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return 0;
  std::uint16_t port = 0;
  const char* first = address.data() + colon + 1;
  const char* last = address.data() + address.size();
  auto [end, ec] = std::from_chars(first, last, port);
  // The whole rest must be a number that fits 16 bits: "80x", "70000" and an empty port all give
  // 0.
  return ec == std::errc() && end == last ? port : 0;
}

RunningSidecar::RunningSidecar(const std::vector<std::string>& args, const EnvChanges& env,
                               std::chrono::milliseconds start_wait)
    : child(with_executable(args), env) {
  // Output can arrive in pieces, so the address's closing text is awaited too; otherwise the log
  // might be read with half an address. If the first wait fails, the second is skipped.
  serving = child.wait_for_stderr(kControlLine, start_wait) &&
            child.wait_for_stderr(kControlAddressEnd, std::chrono::seconds(5));
  const std::string log = child.stderr_text();
  const auto relay_line = log.find(kRelayLine);
  // Searching from the relay line on keeps an earlier " listening on " from being taken for the
  // public address.
  if (relay_line != std::string::npos) {
    public_address =
        text_after(log.substr(relay_line), kListeningOn, kListeningAddressEnd).value_or("");
  }
  control_address = text_after(log, kControlLine, kControlAddressEnd).value_or("");
}

}  // namespace qv::test
