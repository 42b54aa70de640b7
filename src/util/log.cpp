// Logging set-up: our own sink writes the fixed line layout, so the format does not depend on
// spdlog's pattern language.
#include "util/log.hpp"

#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "util/json_text.hpp"
#include "util/text.hpp"

namespace qv::log {
namespace {

// How a level is written: its name in the text layout (five wide), that name's colour, the
// syslog priority prefix the journal reads at the start of a line, and its name in the JSON
// layout. Indexed by spdlog's level; critical is written as error, and off (never logged) as
// blanks.
struct LevelStyle {
  std::string_view name, colour, priority, json_name;
};
constexpr std::array<LevelStyle, 7> kLevelStyles = {{
    {"TRACE", "\x1b[35m", "<7>", "trace"},
    {"DEBUG", "\x1b[34m", "<7>", "debug"},
    {"INFO ", "\x1b[32m", "<6>", "info"},
    {"WARN ", "\x1b[33m", "<4>", "warn"},
    {"ERROR", "\x1b[31m", "<3>", "error"},
    {"ERROR", "\x1b[31m", "<3>", "error"},
    {"     ", "\x1b[31m", "<3>", "error"},
}};
// The table is indexed by the numeric level, so its row order must match spdlog's numbering; a
// renumbering there stops the build here.
static_assert(spdlog::level::trace == 0 && spdlog::level::critical == 5 && spdlog::level::off == 6);

// A level outside the table falls back to the last row instead of reading past the array.
const LevelStyle& level_style(spdlog::level::level_enum lvl) {
  const auto index = static_cast<std::size_t>(lvl);
  return kLevelStyles[index < kLevelStyles.size() ? index : kLevelStyles.size() - 1];
}

// The fields of this thread's live FieldScopes, outermost first.
thread_local std::vector<std::pair<std::string_view, std::string>> t_fields;

// Read by the Outside formatter on every formatted line, so an atomic rather than the sink's lock.
std::atomic<Format> g_format{Format::Text};

// Appends the UTC time as "2026-01-01T00:00:00Z", or with milliseconds as
// "2026-01-01T00:00:00.000Z".
void append_utc_stamp(std::string& out, std::chrono::system_clock::time_point time,
                      bool with_millis) {
  std::time_t secs = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[40];
  // The count excludes the terminator, so the suffix written at stamp + n replaces it and
  // continues the same string.
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  if (with_millis) {
    // The remainder keeps the part below one second: 1234 ms since the epoch gives 234, written as
    // ".234Z".
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() %
        1000;
    std::snprintf(stamp + n, sizeof stamp - n, ".%03dZ", static_cast<int>(millis));
  } else {
    std::snprintf(stamp + n, sizeof stamp - n, "Z");
  }
  out += stamp;
}

// This thread's fields, each key once: the innermost scope's value.
void write_fields(json::Writer& w) {
  // A later entry with the same key hides an earlier one, so a=1, b=2, a=3 writes b then a=3. An
  // empty innermost value still hides the outer ones, and the key is then left out altogether.
  for (std::size_t i = 0; i < t_fields.size(); ++i) {
    bool shadowed = false;
    for (std::size_t j = i + 1; j < t_fields.size(); ++j)
      shadowed = shadowed || t_fields[j].first == t_fields[i].first;
    if (!shadowed && !t_fields[i].second.empty())
      w.key(t_fields[i].first).string(text::utf8_lossy_per_byte(t_fields[i].second));
  }
}

// The spdlog base class holds mutex_ while it calls sink_it_ and flush_, so those read the
// settings without locking; locking again there would deadlock. The setters and captured are
// called from outside and take the lock themselves.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void set_colour(bool on) { set_locked(colour_, on); }
  void set_format(Format format) { set_locked(format_, format); }
  void set_journal(bool on) { set_locked(journal_, on); }
  void set_capture(bool on) {
    std::lock_guard lock(mutex_);
    capturing_ = on;
    // Cleared on stopping as well as on starting, so captured text must be read before capture is
    // turned off.
    captured_.clear();
  }
  std::string captured() {
    std::lock_guard lock(mutex_);
    return captured_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    write_line(format_ == Format::Json ? json_line(msg) : text_line(msg));
  }
  void flush_() override { std::fflush(stderr); }

 private:
  template <class T>
  void set_locked(T& setting, T value) {
    std::lock_guard lock(mutex_);
    setting = value;
  }

  void write_line(const std::string& line) {
    if (capturing_) {
      captured_.append(line);
    } else {
      // The line goes out in one call, newline included, while the sink's lock is held, so lines
      // from different threads do not mix.
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }

  static std::string json_line(const spdlog::details::log_msg& msg) {
    return json_record(msg.time, msg.level, {msg.logger_name.data(), msg.logger_name.size()},
                       {msg.payload.data(), msg.payload.size()});
  }

  std::string text_line(const spdlog::details::log_msg& msg) const {
    const LevelStyle& style = level_style(msg.level);
    std::string line;
    // The fixed parts take 43 bytes with priority and colour on, which leaves 21 of the 64 for the
    // logger's name before the string has to grow.
    line.reserve(64 + msg.payload.size());
    if (journal_) line += style.priority;
    line += '[';
    append_utc_stamp(line, msg.time, false);
    line += ' ';
    if (colour_) {
      line += style.colour;
      line += style.name;
      line += "\x1b[0m";
    } else {
      line += style.name;
    }
    line += ' ';
    line.append(msg.logger_name.data(), msg.logger_name.size());
    line += "] ";
    line.append(msg.payload.data(), msg.payload.size());
    line += '\n';
    return line;
  }

  bool colour_ = false;
  bool journal_ = false;
  Format format_ = Format::Text;
  bool capturing_ = false;
  std::string captured_;
};

// The mutex guards the logger map, the levels and the configured flag. The sink pointer is not
// replaced after construction and the sink has its own lock, so it is also reached without this
// mutex. Where both are held, this one is taken first.
struct Registry {
  std::mutex mutex;
  std::shared_ptr<LineSink> sink = std::make_shared<LineSink>();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  spdlog::level::level_enum default_level = spdlog::level::info;
  std::map<std::string, spdlog::level::level_enum, std::less<>> target_levels;
  bool configured = false;

  // The most specific directive wins: an exact target, else the longest "::"-separated
  // prefix ("qv_provider_core=debug" covers "qv_provider_core::keys"), else the default.
  spdlog::level::level_enum level_for(std::string_view target) const {
    // With a=warn and a::b=debug, target a::b::c gets debug because the length 4 beats 1. Target
    // ab matches neither, since the text after the prefix must start with "::".
    std::size_t best_len = 0;
    auto level = default_level;
    for (const auto& [name, lvl] : target_levels) {
      bool covers = target == name ||
                    (target.starts_with(name) && target.substr(name.size()).starts_with("::"));
      if (covers && name.size() >= best_len) {
        best_len = name.size();
        level = lvl;
      }
    }
    return level;
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: threads may log during exit
  return *r;
}

// Case is ignored. Nullopt leaves the meaning to set_filter: a lone word is then a target name,
// while after '=' it is reported and skipped.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  std::string t;
  for (char c : text) t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "trace") return spdlog::level::trace;
  if (t == "debug") return spdlog::level::debug;
  if (t == "info") return spdlog::level::info;
  if (t == "warn" || t == "warning") return spdlog::level::warn;
  if (t == "error") return spdlog::level::err;
  if (t == "off") return spdlog::level::off;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The caller must hold r.mutex. A logger keeps the level it was given when created, so a changed
// filter has to be pushed to the existing ones.
void apply_levels_locked(Registry& r) {
  for (auto& [name, logger] : r.loggers) logger->set_level(r.level_for(name));
}

void configure_from_env_locked(Registry& r);

}  // namespace

// Replaces the earlier filter rather than adding to it. For "warn, qv=debug, db" the default
// becomes warn, qv gets debug and db gets trace. Empty parts are skipped, and a later directive
// for the same target overwrites the earlier one.
void set_filter(std::string_view filter) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.default_level = spdlog::level::info;
  r.target_levels.clear();
  std::string_view rest = filter;
  for (;;) {
    auto comma = rest.find(',');
    std::string_view part = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (!part.empty()) {
      auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        if (auto lvl = parse_level(part)) {
          r.default_level = *lvl;
        } else {
          // A bare target name enables everything for it.
          r.target_levels[std::string(part)] = spdlog::level::trace;
        }
      } else {
        auto lvl = parse_level(trim(part.substr(eq + 1)));
        if (lvl) {
          r.target_levels[std::string(trim(part.substr(0, eq)))] = *lvl;
        } else {
          // The part is escaped so that control characters in the filter do not reach the terminal
          // raw.
          std::fprintf(stderr, "warning: invalid logging spec '%s', ignoring it\n",
                       escape(part).c_str());
        }
      }
    }
    // Tests the comma found in this pass, so the last part is handled before the loop ends.
    if (comma == std::string_view::npos) break;
  }
  apply_levels_locked(r);
}

namespace {
// The caller must hold r.mutex. This sets colour and journal prefixes but not the levels, which
// come from set_filter. A style other than "always" or "never" is treated as "auto": colour only
// when stderr is a terminal.
void configure_from_env_locked(Registry& r) {
  r.configured = true;
  const char* style = std::getenv("QV_LOG_STYLE");
  std::string_view s = style ? style : "auto";
  bool colour = false;
  if (s == "always") {
    colour = true;
  } else if (s == "never") {
    colour = false;
  } else {
    colour = ::isatty(STDERR_FILENO) == 1;
  }
  r.sink->set_colour(colour);
  r.sink->set_journal(stderr_is_journal());
}
}  // namespace

void init_logging() {
  auto& r = registry();
  {
    // The inner block releases the lock before set_filter takes the same mutex, which is not
    // recursive.
    std::lock_guard lock(r.mutex);
    configure_from_env_locked(r);
  }
  const char* filter = std::getenv("QV_LOG");
  set_filter(filter ? filter : "info");
}

// The reference stays valid for the life of the process, because loggers are never removed and the
// registry is never destroyed. A first call before init_logging sets up the style by itself, with
// levels at the info default unless a filter was already set.
spdlog::logger& get(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (!r.configured) configure_from_env_locked(r);
  auto it = r.loggers.find(target);
  if (it != r.loggers.end()) return *it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sink);
  logger->set_level(r.level_for(target));
  // Trace is the lowest level, so each logged message is flushed at once.
  logger->flush_on(spdlog::level::trace);
  // Taken before the pointer is moved into the map; the logger object itself stays where it is.
  auto& ref = *logger;
  r.loggers.emplace(std::string(target), std::move(logger));
  return ref;
}

namespace {
// The backslash is escaped too, so a real newline (\n) and a backslash followed by the letter n
// (\\n) remain distinct in the output.
constexpr text::EscapeTable kLogEscapes{
    {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}, {'\\', "\\\\"}};

// The high four bits come first: 0x1b gives digits 1 and b, so \x1b.
void append_hex_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 15];
}
}  // namespace

// Each pass consumes one character or one stray byte, so len is at least 1 by the time the prefix
// is removed and the loop ends.
std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text[0]);
    std::size_t len = 1;
    if (auto short_escape = kLogEscapes[c]; !short_escape.empty()) {
      out += short_escape;
    } else if (c < 0x20 || c == 0x7f) {
      append_hex_escape(out, c);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // A byte outside well-formed UTF-8 is written as its own escape, and so are both bytes
      // of a C1 control (U+0080..U+009F, 0xc2 0x80..0x9f): a terminal may act on one
      // (U+009B opens a control sequence, U+0085 ends a line). Other characters stay.
      len = text::utf8_sequence_length(text);
      // The length test comes first, so text[1] is read only when a second byte exists. Bytes c2
      // 9b are written as \xc2\x9b, while c2 a0 is copied unchanged.
      const bool c1 = len == 2 && c == 0xc2 && static_cast<unsigned char>(text[1]) < 0xa0;
      if (len == 0 || c1) {
        // Length 0 means ill-formed; just that byte is escaped and decoding resumes at the next
        // one, so valid text after it survives.
        len = len == 0 ? 1 : len;
        for (std::size_t i = 0; i < len; ++i)
          append_hex_escape(out, static_cast<unsigned char>(text[i]));
      } else {
        out.append(text.substr(0, len));
      }
    }
    text.remove_prefix(len);
  }
  return out;
}

// The format is kept twice: the atomic serves format(), which takes no lock, and the sink's copy
// is read under the sink's lock.
void set_format(Format format) {
  g_format.store(format, std::memory_order_relaxed);
  registry().sink->set_format(format);
}

Format format() {
  return g_format.load(std::memory_order_relaxed);
}

// The key is stored as a view, so its text must outlive the scope; the value is owned.
FieldScope::FieldScope(std::string_view key, std::string value) {
  t_fields.emplace_back(key, std::move(value));
}

FieldScope::~FieldScope() {
  // Removes the newest entry without looking at the key, so scopes must end in reverse order of
  // creation and on the thread that created them.
  t_fields.pop_back();
}

// Builds the record without touching the sink or its lock; the one shared state it reads is this
// thread's fields. Text values pass through the lossy conversion because append_string copies
// bytes from 0x80 up unchanged, and JSON must be valid UTF-8.
std::string json_record(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                        std::string_view target, std::string_view msg,
                        const std::vector<std::string>& causes) {
  std::string stamp;
  append_utc_stamp(stamp, time, true);
  json::Writer w;
  w.begin_object()
      .key("ts")
      .string(stamp)
      .key("level")
      .string(level_style(level).json_name)
      .key("target")
      .string(text::utf8_lossy_per_byte(target))
      .key("msg")
      .string(text::utf8_lossy_per_byte(msg));
  if (!causes.empty()) {
    w.key("causes").begin_array();
    for (const auto& cause : causes) w.string(text::utf8_lossy_per_byte(cause));
    w.end_array();
  }
  write_fields(w);
  w.end_object();
  std::string line = w.take();
  line += '\n';
  return line;
}

// systemd sets JOURNAL_STREAM to the device and inode of the journal stream, as in "8:12345". A
// child inherits the variable even when its stderr is redirected, so its presence proves nothing
// until the numbers match the real descriptor.
bool stderr_is_journal() {
  const char* value = std::getenv("JOURNAL_STREAM");
  if (!value) return false;
  const std::string_view text(value);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::uint64_t dev = 0, ino = 0;
  const char* end = text.data() + text.size();
  auto [dev_end, dev_ec] = std::from_chars(text.data(), text.data() + colon, dev);
  auto [ino_end, ino_ec] = std::from_chars(text.data() + colon + 1, end, ino);
  // Each number must fill its whole part: "8x:5" fails because parsing stops at the x, and "8:"
  // fails because no digits follow the colon.
  if (dev_ec != std::errc() || dev_end != text.data() + colon || ino_ec != std::errc() ||
      ino_end != end || colon + 1 == text.size())
    return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return static_cast<std::uint64_t>(st.st_dev) == dev &&
         static_cast<std::uint64_t>(st.st_ino) == ino;
}

void set_journal_priorities(bool on) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Configured first, so that the set-up from the environment on first use cannot undo this.
  if (!r.configured) configure_from_env_locked(r);
  r.sink->set_journal(on);
}

// Lines from all threads go to memory instead of stderr until stop_capture.
void start_capture() {
  registry().sink->set_capture(true);
}
void stop_capture() {
  registry().sink->set_capture(false);
}
// Returns a copy made under the sink's lock, so other threads may keep logging meanwhile.
std::string captured() {
  return registry().sink->captured();
}

}  // namespace qv::log
