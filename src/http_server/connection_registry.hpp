// Per-client-address records of open connections, for the rule that caps unauthenticated
// connections per address by evicting the oldest one. An evicted connection keeps its place
// against its address until its worker has ended, so that reconnecting in a loop cannot make one
// address hold more than twice its cap while evicted workers are still winding down.
#pragma once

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
  // unauthenticated connection while the address is at the limit and keeps the new one. The new
  // connection is refused when nothing can be evicted, or when `limit` evicted connections of
  // the address are still winding down. Never waits.
  Admission admit(const std::string& ip, std::uint64_t limit, std::uint64_t id,
                  std::shared_ptr<Socket> socket);
  // Removes a connection's record when its worker has ended.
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

  std::mutex mutex_;
  std::unordered_map<std::string, EntryList> by_address_;
};

}  // namespace qv::http
