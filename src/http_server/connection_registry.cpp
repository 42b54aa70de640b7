// Per-address placement of new connections: count unauthenticated records, evict the oldest while
// at the limit, make room at the total cap from the busiest address or else from the oldest
// connection past its grace period, and keep evicted records counted until their workers end.
#include "http_server/connection_registry.hpp"

#include <algorithm>

namespace qv::http {

bool ConnectionRegistry::proven(const Entry& e) const {
  return e.record->proven(now_, lapse_);
}

std::uint64_t ConnectionRegistry::live_unauthenticated(const EntryList& list) const {
  return static_cast<std::uint64_t>(std::count_if(
      list.begin(), list.end(), [&](const Entry& e) { return !e.evicted && !proven(e); }));
}

std::uint64_t ConnectionRegistry::live(const EntryList& list) {
  return static_cast<std::uint64_t>(
      std::count_if(list.begin(), list.end(), [](const Entry& e) { return !e.evicted; }));
}

// Lists are in accept order, so the first live unauthenticated entry is the oldest one.
ConnectionRegistry::EntryList::iterator ConnectionRegistry::oldest_unauthenticated(
    EntryList& list) const {
  return std::find_if(list.begin(), list.end(), [&](const Entry& e) {
    return !e.evicted && !proven(e) && e.record->socket != nullptr;
  });
}

bool ConnectionRegistry::evict_oldest(EntryList& list) {
  auto oldest = oldest_unauthenticated(list);
  if (oldest == list.end()) return false;
  // Its worker ends on the read error once every request it queued has been dealt with.
  oldest->evicted = true;
  oldest->record->socket->shutdown_both();
  ++winding_down_;
  return true;
}

bool ConnectionRegistry::make_room(std::uint64_t holding) {
  EntryList* busiest = nullptr;
  std::uint64_t most = 0;
  std::uint64_t busiest_oldest = 0;
  for (auto& entry : by_address_) {
    auto& list = entry.second;
    const std::uint64_t count = live_unauthenticated(list);
    // Only an address holding at least two more than the newcomer's yields (so never the
    // newcomer's own): each such move narrows the gap, so a flood from many addresses settles
    // instead of evicting back and forth.
    if (count < holding + 2) continue;
    auto oldest = oldest_unauthenticated(list);
    if (oldest == list.end()) continue;
    const std::uint64_t oldest_id = oldest->record->id;
    if (busiest != nullptr && (count < most || (count == most && oldest_id > busiest_oldest)))
      continue;
    busiest = &list;
    most = count;
    busiest_oldest = oldest_id;
  }
  return busiest != nullptr && evict_oldest(*busiest);
}

bool ConnectionRegistry::evict_oldest_anywhere(Clock::time_point opened_by, const EntryList* own) {
  EntryList* chosen = nullptr;
  Clock::time_point chosen_opened = opened_by;
  for (auto& entry : by_address_) {
    if (&entry.second == own) continue;
    auto oldest = oldest_unauthenticated(entry.second);
    if (oldest == entry.second.end()) continue;
    const auto opened = oldest->record->opened;
    if (opened > chosen_opened || (chosen != nullptr && opened == chosen_opened)) continue;
    chosen = &entry.second;
    chosen_opened = opened;
  }
  return chosen != nullptr && evict_oldest(*chosen);
}

ConnectionRegistry::Placement ConnectionRegistry::place_connection(const std::string& key,
                                                                   std::uint64_t limit,
                                                                   std::uint64_t id,
                                                                   std::shared_ptr<Socket> socket,
                                                                   const RoomRule& room) {
  Placement result;
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  now_ = now;
  lapse_ = room.lapse;
  auto& list = by_address_[key];
  auto refuse = [&] {
    if (list.empty()) by_address_.erase(key);
    return result;
  };
  // Evicted connections keep their places until their workers end (a worker first deals with
  // the requests it has queued). An address that already has a full cap of them winding down
  // gets no more connections, so a reconnecting flood holds at most twice its cap, never the
  // whole server; nothing here waits, so the accept thread is never held up.
  const auto winding_down = static_cast<std::uint64_t>(
      std::count_if(list.begin(), list.end(), [](const Entry& e) { return e.evicted; }));
  if (winding_down >= limit) {
    result.refused_full = room.server_full;
    return refuse();
  }
  // The address's share of the server, authenticated connections included: these never yield,
  // so an address whose share is all authenticated gets no more (before any room is made for
  // it elsewhere); otherwise its own oldest unauthenticated ones make way.
  const std::uint64_t share = std::max(limit, room.address_share);
  if (live(list) >= share && live_unauthenticated(list) == 0) return refuse();
  if (room.server_full) {
    // The same bound for the whole server: at most `room_limit` places held by evicted
    // connections on top of the total cap.
    if (winding_down_ >= room.room_limit) {
      result.refused_full = true;
      return refuse();
    }
    if (make_room(live_unauthenticated(list))) {
      result.made_room = true;
    } else if (evict_oldest_anywhere(now - room.grace, &list)) {
      // Nobody is busier than the newcomer (every address holds about as little): what has not
      // proved itself within the grace period yields to newer work, oldest first. An honest
      // client proves itself within moments of connecting, so it is never the oldest one.
      result.made_room = true;
      result.oldest_made_room = true;
    } else {
      result.refused_full = true;
      return refuse();
    }
  }
  while (live_unauthenticated(list) >= limit || live(list) >= share) {
    if (!evict_oldest(list)) return refuse();
    ++result.evicted;
  }
  result.record = std::make_shared<ConnectionRecord>();
  result.record->id = id;
  result.record->opened = now;
  result.record->socket = std::move(socket);
  list.push_back(Entry{result.record, false});
  return result;
}

void ConnectionRegistry::remove(const std::string& key, std::uint64_t id) {
  std::shared_ptr<ConnectionRecord> removed;  // released after the lock
  {
    std::lock_guard lock(mutex_);
    auto it = by_address_.find(key);
    if (it == by_address_.end()) return;
    auto& list = it->second;
    auto rec =
        std::find_if(list.begin(), list.end(), [&](const Entry& e) { return e.record->id == id; });
    if (rec != list.end()) {
      if (rec->evicted) --winding_down_;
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
