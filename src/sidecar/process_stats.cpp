// /proc/self/stat (times, start, threads, virtual size, resident pages), /proc/self/fd, the
// descriptor limit and the boot time from /proc/stat's btime, or from the clocks where
// /proc/stat is hidden.
#include "sidecar/process_stats.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qv::sidecar {
namespace {

// Nullopt means the file could not be opened, as when /proc hides it. An empty file still gives a
// string, which the callers then find no fields in.
std::optional<std::string> read_text(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The fields of /proc/self/stat after the command name (field 3 is the first).
std::vector<std::string> stat_fields() {
  // An unreadable file, or one without a closing parenthesis, gives an empty vector, which the
  // lookup in read_process_stats turns into empty values.
  auto text = read_text("/proc/self/stat");
  std::vector<std::string> fields;
  if (!text) return fields;
  // Searching from the end finds the parenthesis that closes the name: "42 (a) b) S 1" leaves " S
  // 1", so fields[0] is "S". Splitting the whole line on spaces would shift every later index.
  auto close = text->rfind(')');  // the name may hold spaces and parentheses
  if (close == std::string::npos) return fields;
  std::istringstream rest(text->substr(close + 1));
  std::string f;
  while (rest >> f) fields.push_back(f);
  return fields;
}

// The clocks step in only when /proc/stat cannot be read; a readable file without a usable btime
// line gives nullopt.
std::optional<double> boot_time() {
  auto text = read_text("/proc/stat");
  if (!text) return boot_time_from_clocks();
  auto at = text->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  std::uint64_t value = 0;
  // The 7 skips the newline, "btime" and the space. The leading newline ties the match to the
  // start of a line.
  const char* begin = text->data() + at + 7;
  auto [end, ec] = std::from_chars(begin, text->data() + text->size(), value);
  if (ec != std::errc() || end == begin) return std::nullopt;
  return static_cast<double>(value);
}

std::optional<std::uint64_t> count_fds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  std::uint64_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  // While the loop runs, the directory stream holds a descriptor that is listed too, so 11 entries
  // mean 10 open ones.
  return n > 0 ? n - 1 : 0;  // the directory stream's own descriptor
}

std::optional<std::uint64_t> descriptor_limit() {
  rlimit limit{};
  // An unlimited setting is left empty, since RLIM_INFINITY is a marker and would read as a huge
  // limit.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace

std::optional<double> boot_time_from_clocks() {
  timespec real{}, boot{};
  if (::clock_gettime(CLOCK_REALTIME, &real) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0)
    return std::nullopt;
  auto seconds = [](const timespec& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  };
  return seconds(real) - seconds(boot);
}

ProcessStats read_process_stats() {
  ProcessStats s;
  s.open_fds = count_fds();
  s.max_fds = descriptor_limit();
  const auto f = stat_fields();
  // Indexes from field 3 ("state"): utime 14, stime 15, num_threads 20, starttime 22, vsize 23
  // (bytes), rss 24 (pages).
  auto field = [&f](std::size_t number) -> std::optional<std::uint64_t> {
    // The lower bound comes first because number - 3 is unsigned and would wrap.
    if (number < 3 || number - 3 >= f.size()) return std::nullopt;
    const std::string& text = f[number - 3];
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole field must be digits, so "S" or "-1" gives nullopt, not a partial value.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
  };
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (ticks > 0) {
    if (auto ut = field(14), st = field(15); ut && st)
      s.cpu_seconds = static_cast<double>(*ut + *st) / static_cast<double>(ticks);
    const auto start = field(22);
    // The start is in ticks since boot: with a boot time of 1000, 250 ticks at 100 per second give
    // 1002.5. Both parts are needed.
    if (const auto btime = boot_time(); start && btime)
      s.start_time_seconds = *btime + static_cast<double>(*start) / static_cast<double>(ticks);
  }
  s.threads = field(20);
  s.virtual_memory_bytes = field(23);
  if (auto rss = field(24); rss && page > 0)
    s.resident_bytes = *rss * static_cast<std::uint64_t>(page);
  return s;
}

}  // namespace qv::sidecar
