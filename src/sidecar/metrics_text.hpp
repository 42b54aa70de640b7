// The Prometheus text exposition (format 0.0.4) of the operator metrics: the registry's
// counters and histograms plus the values read at scrape time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sidecar/process_stats.hpp"
#include "util/metrics.hpp"

namespace qv::sidecar {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// What is read at scrape time rather than counted.
struct ScrapeValues {
  std::uint64_t connections_public = 0;
  std::uint64_t connections_control = 0;
  std::uint64_t connections_metrics = 0;
  std::uint64_t replay_cache_entries = 0;
  std::uint64_t notary_keys_trusted = 0;
  bool draining = false;  // a drain has begun
  ProcessStats process;
  std::string_view version;
};

std::string metrics_text(const metrics::Registry& registry, const ScrapeValues& values);

}  // namespace qv::sidecar
