// Per-client-address records of open connections, for the rule that caps unauthenticated
// connections per address by evicting the oldest one.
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

  // Applies the per-address rule for a new connection from `ip` (limit > 0).
  Admission admit(const std::string& ip, std::uint64_t limit, std::uint64_t id,
                  std::shared_ptr<Socket> socket);
  // Removes a connection's record when it ends.
  void remove(const std::string& ip, std::uint64_t id);
  std::size_t address_count();

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<ConnectionRecord>>> by_address_;
};

}  // namespace qv::http
