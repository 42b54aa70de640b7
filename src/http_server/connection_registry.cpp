// Per-address admission: count unauthenticated records, evict the oldest while at the limit.
#include "http_server/connection_registry.hpp"

#include <algorithm>

namespace qv::http {

ConnectionRegistry::Admission ConnectionRegistry::admit(const std::string& ip, std::uint64_t limit,
                                                        std::uint64_t id,
                                                        std::shared_ptr<Socket> socket) {
  Admission result;
  std::lock_guard lock(mutex_);
  auto& list = by_address_[ip];
  auto unauthenticated = [&] {
    return static_cast<std::uint64_t>(std::count_if(
        list.begin(), list.end(), [](const auto& r) { return !r->authenticated.load(); }));
  };
  while (unauthenticated() >= limit) {
    auto oldest = std::find_if(list.begin(), list.end(), [](const auto& r) {
      return !r->authenticated.load() && r->socket != nullptr;
    });
    if (oldest == list.end()) {
      if (list.empty()) by_address_.erase(ip);
      return result;
    }
    auto evicted = std::move(*oldest);
    list.erase(oldest);
    evicted->socket->shutdown_both();
    ++result.evicted;
  }
  result.record = std::make_shared<ConnectionRecord>();
  result.record->id = id;
  result.record->socket = std::move(socket);
  list.push_back(result.record);
  return result;
}

void ConnectionRegistry::remove(const std::string& ip, std::uint64_t id) {
  std::shared_ptr<ConnectionRecord> removed;  // released after the lock
  std::lock_guard lock(mutex_);
  auto it = by_address_.find(ip);
  if (it == by_address_.end()) return;
  auto& list = it->second;
  auto rec = std::find_if(list.begin(), list.end(), [&](const auto& r) { return r->id == id; });
  if (rec != list.end()) {
    removed = std::move(*rec);
    list.erase(rec);
  }
  if (list.empty()) by_address_.erase(it);
}

std::size_t ConnectionRegistry::address_count() {
  std::lock_guard lock(mutex_);
  return by_address_.size();
}

}  // namespace qv::http
