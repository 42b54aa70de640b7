// The probe mode, `qv-sidecar probe [--timeout-ms MS] URL|PATH`: one GET on the operator
// listener, for a container's health check where there is no shell and no curl. Exit status 0
// when the answer is 200, 1 on anything else (another status, no answer within the deadline, a
// usage error), as health checkers read every status but 0 as a failure.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace qv::sidecar {

inline constexpr std::string_view kProbeCommand = "probe";
inline constexpr std::chrono::milliseconds kProbeDefaultTimeout{2'000};

// The URL a probe asks: an http:// URL as given, or a path (starting with '/') on the operator
// listener named by `metrics_listen` (QV_METRICS_LISTEN), whose unspecified address (0.0.0.0,
// [::]) stands for the loopback address of its family.
Result<std::string> probe_url(std::string_view target,
                              std::optional<std::string_view> metrics_listen);

struct ProbeAnswer {
  long status = 0;   // 0 when no answer came
  std::string body;  // its first bytes
  std::string error;
};

// One GET of `url` with everything (connecting included) within `timeout`: plain HTTP only, no
// proxy from the environment, no redirects.
ProbeAnswer probe_get(const std::string& url, std::chrono::milliseconds timeout);

// The probe mode; `argv[0]` is "probe". Prints the status and the answer's first line to
// standard output (or why there was none to standard error) and returns the exit status.
int run_probe(int argc, const char* const* argv);

}  // namespace qv::sidecar
