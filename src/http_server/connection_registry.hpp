// Per-client-address records of open connections, for the rule that caps unauthenticated
// connections per address by evicting the oldest one. An evicted connection keeps its place
// against its address until its worker has ended, so that reconnecting in a loop cannot make one
// address hold more places than the cap while evicted workers are still winding down.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "http_server/request_core.hpp"

namespace qv::http {

class ConnectionRegistry {
 public:
  struct Admission {
    std::shared_ptr<ConnectionRecord> record;  // null: the new connection is refused
    std::size_t evicted = 0;                   // older connections shut down to make room
  };

  // Applies the per-address rule for a new connection from `ip` (limit > 0): evicts the oldest
  // unauthenticated connection while the address is at the limit, then waits up to `wait` for the
  // evicted one to end. The new connection is refused when nothing can be evicted, when the
  // evicted one has not ended in time, or when connections evicted earlier still hold the places.
  Admission admit(const std::string& ip, std::uint64_t limit, std::uint64_t id,
                  std::shared_ptr<Socket> socket, std::chrono::milliseconds wait);
  // Removes a connection's record when its worker has ended; wakes a waiting admit.
  void remove(const std::string& ip, std::uint64_t id);
  std::size_t address_count();

 private:
  struct Entry {
    std::shared_ptr<ConnectionRecord> record;
    bool evicted = false;  // shut down, its worker not ended yet: still holds a place
  };
  using EntryList = std::vector<Entry>;

  // Unauthenticated connections in `list` that have not been evicted.
  std::uint64_t live_unauthenticated(const EntryList& list) const;
  // Places `ip` holds: its unauthenticated connections and its evicted ones not ended yet.
  std::uint64_t held_places(const std::string& ip) const;

  std::mutex mutex_;
  std::condition_variable released_;
  std::unordered_map<std::string, EntryList> by_address_;
};

}  // namespace qv::http
