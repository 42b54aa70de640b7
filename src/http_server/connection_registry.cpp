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
                                                        std::shared_ptr<Socket> socket,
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
      // Its worker ends on the read error once every request it queued has been dealt with.
      oldest->evicted = true;
      oldest->record->socket->shutdown_both();
      ++result.evicted;
    }
  }
  // An evicted connection keeps its place until its worker has ended. Only a connection that
  // evicted one waits, and only briefly (an idle worker ends at once): a client whose requests
  // keep evicted workers busy must not be able to hold up the accept thread again and again.
  auto room = [&] { return held_places(ip) < limit; };
  if (!room() && (result.evicted == 0 || !released_.wait_for(lock, wait, room)))
    return result;  // the list still holds the evicted connections, so it stays
  result.record = std::make_shared<ConnectionRecord>();
  result.record->id = id;
  result.record->socket = std::move(socket);
  // Looked up again: the list may have been removed and made anew while waiting.
  by_address_[ip].push_back(Entry{result.record, false});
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
