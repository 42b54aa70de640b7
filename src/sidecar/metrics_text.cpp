// Writing the exposition: one HELP and TYPE line per family, then its samples; label values
// come from the fixed lists in util/metrics.hpp, the limit names and the build's version and
// revision, so none needs escaping.
#include "sidecar/metrics_text.hpp"

#include <fmt/format.h>

namespace qv::sidecar {
namespace {

using metrics::Labelled;

// Builds the whole metrics text in one string, section by section. Each section function reads its
// part of the registry or the scrape values and writes it through this class: family opens a
// metric, and the sample calls that follow must belong to it, since the format wants a metric's
// lines in one group. The class does not check that order or escape anything, so callers must keep
// to it and pass plain label values. metrics_text runs the sections and takes the string at the
// end.
class Exposition {
 public:
  // Call once per metric name and before its samples; a second HELP or TYPE line for the same name
  // breaks the format.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name,
                   type);
  }
  // Labels come ready joined and without braces. The doubled braces in the format string print as
  // single ones, so name "qv_limit", labels limit="max_sessions" and value 64 give
  // qv_limit{limit="max_sessions"} 64.
  template <class V>
  void sample(std::string_view name, std::string_view labels, V value) {
    if (labels.empty()) {
      fmt::format_to(std::back_inserter(out_), "{} {}\n", name, value);
    } else {
      fmt::format_to(std::back_inserter(out_), "{}{{{}}} {}\n", name, labels, value);
    }
  }
  // For a metric with exactly one unlabelled sample; a labelled metric needs family and then
  // sample for each label set.
  template <class V>
  void single(std::string_view name, std::string_view type, std::string_view help, V value) {
    family(name, type, help);
    sample(name, "", value);
  }
  void histogram(std::string_view name, std::string_view help, const metrics::Histogram& h) {
    family(name, "histogram", help);
    histogram_samples(name, "", h);
  }
  // One histogram's samples; `labels` (without braces) go before "le" on every sample.
  void histogram_samples(std::string_view name, std::string_view labels,
                         const metrics::Histogram& h) {
    // All lines below use this one snapshot, so the +Inf bucket and _count agree even if
    // observations arrive meanwhile.
    const auto snap = h.snapshot();
    const auto bounds = h.bounds();
    const std::string bucket = std::string(name) + "_bucket";
    // The comma is added just when there are labels: route="x" leads to route="x",le="0.5", and no
    // labels to le="0.5".
    const std::string prefix = labels.empty() ? std::string() : std::string(labels) + ",";
    // Bucket counts are cumulative. With bounds 0.1 and 1 and observations 0.05, 0.5 and 3, the
    // buckets read 1 and 2, +Inf reads 3, and the sum is 3.55.
    for (std::size_t i = 0; i < bounds.size(); ++i)
      sample(bucket, fmt::format("{}le=\"{}\"", prefix, bounds[i]), snap.cumulative[i]);
    // The +Inf bucket is required by the format and holds the total count, including observations
    // above the last bound.
    sample(bucket, prefix + "le=\"+Inf\"", snap.count);
    sample(std::string(name) + "_sum", labels, snap.sum_seconds);
    sample(std::string(name) + "_count", labels, snap.count);
  }
  // Moves the text out, so it is the last call on the object.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

std::string label(std::string_view key, std::string_view value) {
  return fmt::format("{}=\"{}\"", key, value);
}

// Writes one sample for each enum value below Count, zeros included, so every series exists from
// the first scrape. The enum must run from 0 without gaps, with Count last, and name_of must give
// each value a distinct name.
template <class E>
void labelled_counter(Exposition& x, std::string_view name, std::string_view help,
                      std::string_view key, const Labelled<E, metrics::Counter>& counters,
                      std::string_view (*name_of)(E)) {
  x.family(name, "counter", help);
  for (std::size_t i = 0; i < static_cast<std::size_t>(E::Count); ++i) {
    const auto e = static_cast<E>(i);
    x.sample(name, label(key, name_of(e)), counters[e].value());
  }
}

void sessions(Exposition& x, const metrics::Registry& m) {
  x.single("qv_sessions_opened_total", "counter", "Sessions opened by notaries.",
           m.sessions_opened.value());
  x.single("qv_sessions_active", "gauge", "Sessions open now.", m.sessions_active.value());
  labelled_counter(x, "qv_sessions_closed_total", "Sessions closed, by reason.", "reason",
                   m.sessions_closed, &metrics::close_reason_name);
  x.histogram("qv_session_duration_seconds", "Session lifetimes, from open to close.",
              m.session_duration);
}

// Mixes registry counters with gauges from the scrape values. Each family is finished before the
// next one opens.
void public_api(Exposition& x, const metrics::Registry& m, const ScrapeValues& v) {
  constexpr std::string_view kRequests = "qv_http_requests_total";
  x.family(kRequests, "counter", "Public API requests answered, by route and status code.");
  for (std::size_t r = 0; r < static_cast<std::size_t>(metrics::Route::Count); ++r) {
    // The table is routes times status slots, mostly combinations that may never occur, hence the
    // skip of zeros below.
    for (std::size_t c = 0; c < metrics::kStatusSlots; ++c) {
      const std::uint64_t n = m.http_requests[r][c].value();
      if (n == 0) continue;  // a sample appears with its first request
      x.sample(kRequests,
               label("route", metrics::route_name(static_cast<metrics::Route>(r))) + "," +
                   label("code", metrics::status_slot_name(c)),
               n);
    }
  }

  constexpr std::string_view kRefusals = "qv_admission_refusals_total";
  x.family(kRefusals, "counter", "Public API requests and connections turned away, by cause.");
  using metrics::AdmissionCause;
  // These three causes are counted in admission_refusals. The two connection causes are added
  // below from the connection counters; putting them in this list as well would write the same
  // series twice.
  for (auto cause : {AdmissionCause::NonSession, AdmissionCause::PerIp, AdmissionCause::Inflight})
    x.sample(kRefusals, label("cause", metrics::admission_cause_name(cause)),
             m.admission_refusals[cause].value());
  x.sample(kRefusals, label("cause", metrics::admission_cause_name(AdmissionCause::Connections)),
           m.public_connections.refused_at_cap.value());
  x.sample(kRefusals,
           label("cause", metrics::admission_cause_name(AdmissionCause::ConnectionsPerIp)),
           m.public_connections.refused_per_ip.value());

  constexpr std::string_view kOpen = "qv_connections_open";
  x.family(kOpen, "gauge", "Client connections open now, by API.");
  x.sample(kOpen, label("api", "public"), v.connections_public);
  x.sample(kOpen, label("api", "control"), v.connections_control);
  x.sample(kOpen, label("api", "metrics"), v.connections_metrics);
  x.single("qv_connections_evicted_total", "counter",
           "Unauthenticated public connections closed to make room for a new one from the same "
           "address.",
           m.public_connections.evicted.value());
  x.single("qv_replay_cache_entries", "gauge", "Open signatures remembered against replay.",
           v.replay_cache_entries);
  // Turned into a number because fmt prints a bool as "true" or "false", which is not a valid
  // sample value.
  x.single("qv_draining", "gauge",
           "1 while the server drains (new opens refused, open sessions finishing), else 0.",
           v.draining ? 1 : 0);
  x.single("qv_requests_in_flight", "gauge", "Public API requests admitted and running now.",
           v.requests_in_flight);
  constexpr std::string_view kLimit = "qv_limit";
  x.family(kLimit, "gauge", "Configured limits, as in force (after start-up adjustments).");
  // The limit names become label values, so each must be unique in the list.
  for (const LimitValue& limit : v.limits)
    x.sample(kLimit, label("limit", limit.name), limit.value);

  constexpr std::string_view kDuration = "qv_http_request_duration_seconds";
  x.family(kDuration, "histogram",
           "Time from routing a public API request to its reply, by route.");
  // The family line is written once above and just samples are written here; calling histogram for
  // each route would repeat HELP and TYPE.
  for (std::size_t r = 0; r < static_cast<std::size_t>(metrics::Route::Count); ++r)
    x.histogram_samples(kDuration,
                        label("route", metrics::route_name(static_cast<metrics::Route>(r))),
                        m.request_duration[r]);
}

// Timings of the costly steps, followed by refusals and relayed bytes broken down by enum label.
void work(Exposition& x, const metrics::Registry& m) {
  x.histogram("qv_tag1_seconds", "Time the tag1 route takes (the oblivious transfer).", m.tag1);
  x.histogram("qv_handler_call_seconds", "Time the local handler's /handle call takes.",
              m.handler_call);
  x.histogram("qv_result_verify_seconds", "Time the result route takes to read and check a result.",
              m.result_verify);
  labelled_counter(x, "qv_result_refusals_total", "Notary results refused, by failed check.",
                   "check", m.result_refusals, &metrics::result_check_name);
  labelled_counter(x, "qv_upstream_bytes_total", "Bytes relayed to and from upstream hosts.",
                   "direction", m.upstream_bytes, &metrics::direction_name);
}

void keys(Exposition& x, const metrics::Registry& m, const ScrapeValues& v) {
  x.single("qv_notary_keys_trusted", "gauge", "Notary keys trusted now.", v.notary_keys_trusted);
  x.single("qv_key_poll_failures_total", "counter", "Failed polls of the contract's notary keys.",
           m.key_poll_failures.value());
  x.single("qv_key_poll_last_success_timestamp_seconds", "gauge",
           "Unix time of the last successful key poll (0: none yet, or static keys).",
           m.key_poll_last_success_unix.value());
  // Without a value the whole family is left out, HELP line included, so a reader can tell "does
  // not apply" from a limit of 0.
  if (v.key_stale_limit_seconds)
    x.single("qv_key_stale_limit_seconds", "gauge",
             "Seconds of failing key polls after which the contract's keys are dropped "
             "(--key-stale-secs).",
             *v.key_stale_limit_seconds);
}

// Each figure that could not be read is left out rather than shown as 0, which would look like a
// real measurement.
void process(Exposition& x, const ScrapeValues& v) {
  const ProcessStats& p = v.process;
  if (p.resident_bytes)
    x.single("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
             *p.resident_bytes);
  if (p.open_fds) x.single("process_open_fds", "gauge", "Open file descriptors.", *p.open_fds);
  if (p.max_fds)
    x.single("process_max_fds", "gauge", "Maximum number of open file descriptors.", *p.max_fds);
  if (p.virtual_memory_bytes)
    x.single("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
             *p.virtual_memory_bytes);
  if (p.cpu_seconds)
    x.single("process_cpu_seconds_total", "counter", "User and system CPU time in seconds.",
             *p.cpu_seconds);
  if (p.start_time_seconds)
    x.single("process_start_time_seconds", "gauge", "Start time of the process (Unix seconds).",
             *p.start_time_seconds);
  if (p.threads) x.single("qv_threads", "gauge", "Threads of the process.", *p.threads);
  x.family("qv_build_info", "gauge", "The running build; the value is always 1.");
  // The information is in the labels; the constant 1 lets a query join version and revision onto
  // other series.
  x.sample("qv_build_info", label("version", v.version) + "," + label("revision", v.revision), 1);
}

}  // namespace

// The order of calls is the order of the text. Counters are read one after another, not as one
// snapshot, so figures from different families can differ by events that happen during the scrape.
std::string metrics_text(const metrics::Registry& registry, const ScrapeValues& values) {
  Exposition x;
  sessions(x, registry);
  public_api(x, registry, values);
  work(x, registry);
  keys(x, registry, values);
  process(x, values);
  return x.take();
}

}  // namespace qv::sidecar
