// Logging: one logger per target, one line per record on standard error in the layout
// "[2026-01-01T00:00:00Z INFO  target] message" (or one JSON object per line), level filter
// from QV_LOG, colour from QV_LOG_STYLE; when standard error is the journal, each text line
// starts with its syslog priority ("<6>" info) so that the journal files it at that priority.
#pragma once

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace qv::log {

inline constexpr std::string_view kSidecarTarget = "qv_sidecar";
inline constexpr std::string_view kServerTarget = "qv_provider_core::server";
inline constexpr std::string_view kKeysTarget = "qv_provider_core::keys";
inline constexpr std::string_view kHttpTarget = "qv_http_server";

// Sets up the sink, the filter (QV_LOG, default "info"), colouring (QV_LOG_STYLE: auto,
// always, never) and the journal priority prefixes (on when stderr_is_journal()). Safe to call
// more than once; loggers made before keep working.
void init_logging();

// The logger for a target; made on first use with the current filter.
spdlog::logger& get(std::string_view target);

inline spdlog::logger& sidecar() {
  return get(kSidecarTarget);
}
inline spdlog::logger& server() {
  return get(kServerTarget);
}
inline spdlog::logger& keys() {
  return get(kKeysTarget);
}
inline spdlog::logger& http() {
  return get(kHttpTarget);
}

// Escapes control characters (and DEL), the C1 controls (U+0080..U+009F) and every byte that is
// not part of well-formed UTF-8 (as "\xNN", one per byte), so that outside text cannot forge a
// log line or drive the terminal that shows it. Other UTF-8 characters are kept.
std::string escape(std::string_view text);

// Outside text in a log message: `log::server().info("task {}", log::outside(task_id))`. The
// text layout writes it through escape(); the JSON layout writes it as it is and lets the JSON
// writer encode it, so that it decodes back to exactly the bytes logged (escaping it first would
// encode it twice: a backslash would come out doubled).
struct Outside {
  std::string_view text;
};
inline Outside outside(std::string_view text) {
  return Outside{text};
}

// Applies a filter text such as "info" or "warn,qv_provider_core::server=debug". Unknown
// parts are reported as a warning on standard error and the rest is used.
void set_filter(std::string_view filter);

// Text: the bracketed line layout above. Json: one object per line,
// {"ts":"2026-01-01T00:00:00.000Z","level":"info","target":"...","msg":"..."}, written by the
// JSON writer (bytes that are not UTF-8 become U+FFFD), never coloured.
enum class Format { Text, Json };
void set_format(Format format);
Format format();

// Fields of their own on JSON lines: while a FieldScope lives, every line its thread logs in the
// JSON layout carries `key` with `value` after "msg" (the innermost scope wins for a key; an
// empty value, an unknown client say, leaves the key out). `key` is a constant such as
// kSessionField. The text layout does not show them. Loggers write on the calling thread, so the
// scope sees every line the code inside it logs.
inline constexpr std::string_view kSessionField = "session";  // a session's id
inline constexpr std::string_view kPeerField = "peer";        // a client's address
class FieldScope {
 public:
  FieldScope(std::string_view key, std::string value);
  ~FieldScope();
  FieldScope(const FieldScope&) = delete;
  FieldScope& operator=(const FieldScope&) = delete;
};

// One JSON line as the JSON layout writes it (with its newline): ts, level, target, msg, then
// `causes` as an array when not empty, then this thread's fields. For lines written outside a
// logger (the fatal start-up error).
std::string json_record(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                        std::string_view target, std::string_view msg,
                        const std::vector<std::string>& causes = {});

// True when JOURNAL_STREAM ("DEVICE:INODE", set by systemd for a service whose output goes to
// the journal) names the file standard error is open on.
bool stderr_is_journal();

// On: each text line starts with the syslog priority of its level, "<3>" error and critical,
// "<4>" warning, "<6>" info, "<7>" debug and trace, which the journal reads and strips. JSON
// lines are never prefixed.
void set_journal_priorities(bool on);

// For tests: keep formatted lines in memory instead of writing them to standard error.
void start_capture();
void stop_capture();
std::string captured();

}  // namespace qv::log

template <>
struct fmt::formatter<qv::log::Outside> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qv::log::Outside& value, FormatContext& ctx) const {
    if (qv::log::format() == qv::log::Format::Json)
      return fmt::formatter<std::string_view>::format(value.text, ctx);
    const std::string escaped = qv::log::escape(value.text);
    return fmt::formatter<std::string_view>::format(escaped, ctx);
  }
};
