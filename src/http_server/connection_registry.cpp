// Per-address admission: count unauthenticated records, evict the oldest while at the limit, and
// let the new connection in only once the evicted ones have given their places back.
#include "http_server/connection_registry.hpp"

#include <algorithm>

namespace qv::http {

std::uint64_t ConnectionRegistry::live_unauthenticated(const EntryList& list) const {
  return static_cast<std::uint64_t>(std::count_if(list.begin(), list.end(), [](const Entry& e) {
    return !e.evicted && !e.record->authenticated.load();
  }));
}

std::uint64_t ConnectionRegistry::held_places(const std::string& ip) const {
  auto it = by_address_.find(ip);
  if (it == by_address_.end()) return 0;
  // An evicted connection counts whatever its flag says now: its worker still runs.
  return static_cast<std::uint64_t>(
      std::count_if(it->second.begin(), it->second.end(),
                    [](const Entry& e) { return e.evicted || !e.record->authenticated.load(); }));
}

ConnectionRegistry::Admission ConnectionRegistry::admit(const std::string& ip, std::uint64_t limit,
                                                        std::uint64_t id,
                                                        const std::shared_ptr<Connection>& conn,
                                                        std::chrono::milliseconds wait) {
  Admission result;
  std::unique_lock lock(mutex_);
  {
    auto& list = by_address_[ip];
    while (live_unauthenticated(list) >= limit) {
      auto oldest = std::find_if(list.begin(), list.end(), [](const Entry& e) {
        return !e.evicted && !e.record->authenticated.load() && e.record->socket != nullptr;
      });
      if (oldest == list.end()) {
        if (list.empty()) by_address_.erase(ip);
        return result;
      }
      // Closing the connection, not only its socket, also releases a worker that waits for a
      // reply or a body reader held by the application, so its place comes back promptly.
      oldest->evicted = true;
      if (auto evicted_conn = oldest->conn.lock())
        evicted_conn->close();
      else
        oldest->record->socket->shutdown_both();
      ++result.evicted;
    }
  }
  // The list may be removed and made anew while waiting: look it up again afterwards.
  if (!released_.wait_for(lock, wait, [&] { return held_places(ip) < limit; })) return result;
  result.record = std::make_shared<ConnectionRecord>();
  result.record->id = id;
  result.record->socket = conn->socket_handle();
  by_address_[ip].push_back(Entry{result.record, conn, false});
  return result;
}

void ConnectionRegistry::remove(const std::string& ip, std::uint64_t id) {
  std::shared_ptr<ConnectionRecord> removed;  // released after the lock
  {
    std::lock_guard lock(mutex_);
    auto it = by_address_.find(ip);
    if (it == by_address_.end()) return;
    auto& list = it->second;
    auto rec =
        std::find_if(list.begin(), list.end(), [&](const Entry& e) { return e.record->id == id; });
    if (rec != list.end()) {
      removed = std::move(rec->record);
      list.erase(rec);
    }
    if (list.empty()) by_address_.erase(it);
  }
  released_.notify_all();
}

std::size_t ConnectionRegistry::address_count() {
  std::lock_guard lock(mutex_);
  return by_address_.size();
}

}  // namespace qv::http
