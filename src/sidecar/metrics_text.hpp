// The Prometheus text exposition (format 0.0.4) of the operator metrics: the registry's
// counters and histograms plus the values read at scrape time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sidecar/process_stats.hpp"
#include "util/metrics.hpp"

namespace qv::sidecar {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// One configured limit: qv_limit{limit="<name>"} <value>.
struct LimitValue {
  std::string_view name;
  std::uint64_t value = 0;
};

// What is read at scrape time rather than counted.
struct ScrapeValues {
  std::uint64_t requests_in_flight = 0;
  std::vector<LimitValue> limits;
  std::optional<std::uint64_t> key_stale_limit_seconds;  // only with polled keys
  std::uint64_t connections_public = 0;
  std::uint64_t connections_control = 0;
  std::uint64_t connections_metrics = 0;
  std::uint64_t replay_cache_entries = 0;
  std::uint64_t notary_keys_trusted = 0;
  bool draining = false;  // a drain has begun
  ProcessStats process;
  std::string_view version;
  std::string_view revision;
};

std::string metrics_text(const metrics::Registry& registry, const ScrapeValues& values);

}  // namespace qv::sidecar
