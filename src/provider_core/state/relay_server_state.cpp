// Server state construction and the per-IP request counts.
#include "provider_core/state/relay_server_state.hpp"

#include "util/log.hpp"

namespace qv::core {

// Counts open requests per key and builds the server's shared state from its settings. Each
// successful try_acquire needs one release with the same key, since a count falls only there.
// Entries vanish at zero, so the map grows with the clients active now, not with all those ever
// seen.
bool PerIpCounts::try_acquire(const std::string& ip, std::uint64_t limit) {
  std::lock_guard lock(mu_);
  auto [it, inserted] = counts_.try_emplace(ip, 0);
  if (it->second >= limit) {
    if (it->second == 0) counts_.erase(it);  // limit 0: no entry may linger
    return false;
  }
  ++it->second;
  return true;
}

void PerIpCounts::release(const std::string& ip) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(ip);
  if (it == counts_.end()) return;
  // A count of 2 becomes 1 and stays; a count of 1 becomes 0 and its entry goes.
  if (--it->second == 0) counts_.erase(it);
}

std::size_t PerIpCounts::entries() const {
  std::lock_guard lock(mu_);
  return counts_.size();
}

std::uint64_t PerIpCounts::count(const std::string& ip) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(ip);
  return it == counts_.end() ? 0 : it->second;
}

// The table and both pools read config, not settings, which has been moved from by then. This
// relies on config being declared before them, as members are built in declaration order.
RelayServerState::RelayServerState(RelayServerSettings settings,
                                   std::shared_ptr<const NotaryKeySet> key_set,
                                   RouteActions route_actions)
    : config(std::move(settings)),
      keys(std::move(key_set)),
      actions(std::move(route_actions)),
      sessions(config.max_sessions),
      request_pool(ThreadPoolConfig{.name = "qv-req",
                                    .max_threads = config.max_inflight_requests,
                                    .idle_limit = config.request_thread_idle,
                                    .log_target = std::string(log::kServerTarget)}),
      reject_pool(ThreadPoolConfig{.name = "qv-reject",
                                   .max_threads = kMaxRejectThreads,
                                   .max_queued = kMaxQueuedRefusals,
                                   .idle_limit = config.request_thread_idle,
                                   .log_target = std::string(log::kServerTarget)}) {}

std::string RelayServerState::client_key(const std::optional<net::SocketAddress>& remote) const {
  // Clients without an address share the empty key, and so one count.
  return remote ? remote->network_key(config.http.ipv6_prefix_len) : std::string();
}

std::uint64_t RelayServerState::non_session_quota() const {
  // Compared before subtracting because the unsigned difference would wrap: 256 and 64 give 192,
  // while 64 and 64 give 0, which is raised to 1 below.
  const std::uint64_t quota = config.max_inflight_requests > config.max_sessions
                                  ? config.max_inflight_requests - config.max_sessions
                                  : 0;
  return quota == 0 ? 1 : quota;
}

}  // namespace qv::core
