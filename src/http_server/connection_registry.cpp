// Per-address admission: count unauthenticated records, evict the oldest while at the limit, and
// keep evicted records counted until their workers end.
#include "http_server/connection_registry.hpp"

#include <algorithm>

namespace qv::http {

std::uint64_t ConnectionRegistry::live_unauthenticated(const EntryList& list) const {
  return static_cast<std::uint64_t>(std::count_if(list.begin(), list.end(), [](const Entry& e) {
    return !e.evicted && !e.record->authenticated.load();
  }));
}

ConnectionRegistry::Admission ConnectionRegistry::admit(const std::string& ip, std::uint64_t limit,
                                                        std::uint64_t id,
                                                        std::shared_ptr<Socket> socket) {
  Admission result;
  std::lock_guard lock(mutex_);
  auto& list = by_address_[ip];
  // Evicted connections keep their places until their workers end (a worker first deals with
  // the requests it has queued). An address that already has a full cap of them winding down
  // gets no more connections, so a reconnecting flood holds at most twice its cap, never the
  // whole server; nothing here waits, so the accept thread is never held up.
  const auto winding_down = static_cast<std::uint64_t>(
      std::count_if(list.begin(), list.end(), [](const Entry& e) { return e.evicted; }));
  if (winding_down >= limit) return result;  // the list is not empty: it holds those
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
  result.record = std::make_shared<ConnectionRecord>();
  result.record->id = id;
  result.record->socket = std::move(socket);
  list.push_back(Entry{result.record, false});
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
}

std::size_t ConnectionRegistry::address_count() {
  std::lock_guard lock(mutex_);
  return by_address_.size();
}

}  // namespace qv::http
