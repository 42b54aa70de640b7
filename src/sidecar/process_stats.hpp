// The process's own figures for the operator metrics, read from /proc at scrape time.
#pragma once

#include <cstdint>
#include <optional>

namespace qv::sidecar {

struct ProcessStats {
  std::optional<std::uint64_t> resident_bytes;
  std::optional<std::uint64_t> open_fds;
  std::optional<std::uint64_t> max_fds;  // the soft descriptor limit (RLIMIT_NOFILE)
  std::optional<std::uint64_t> virtual_memory_bytes;
  std::optional<double> cpu_seconds;         // user + system
  std::optional<double> start_time_seconds;  // Unix time
  std::optional<std::uint64_t> threads;
};

// Fields that cannot be read are left empty (and left out of the exposition).
ProcessStats read_process_stats();

// The boot time as Unix time from the clocks (now on CLOCK_REALTIME less CLOCK_BOOTTIME), for
// where /proc/stat is hidden (systemd's ProcSubset=pid leaves only the process's own /proc).
std::optional<double> boot_time_from_clocks();

}  // namespace qv::sidecar
