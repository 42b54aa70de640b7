// Per-client-address records of open connections, for the rule that caps unauthenticated
// connections per address by evicting the oldest one, and for making room when the server is at
// its total cap (the busiest address's oldest unauthenticated connection yields to a newcomer
// from an address holding fewer, or else the oldest unauthenticated connection past a short
// grace period). Keys are client addresses, IPv6 ones grouped by network. An evicted connection
// keeps its place until its worker has ended, so that reconnecting in a loop cannot make one
// address hold more than twice its cap, nor the server more than twice its total cap, while evicted
// workers are still winding down.
#pragma once

#include <chrono>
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
  using Clock = std::chrono::steady_clock;

  // Where a new connection was placed, and what was shut down to make its place.
  struct Placement {
    std::shared_ptr<ConnectionRecord> record;  // null: the new connection is refused
    std::size_t evicted = 0;                   // the address's own oldest ones shut down
    bool made_room = false;         // another address's connection was shut down for the total cap
    bool oldest_made_room = false;  // ... by the rule for the oldest one (no address was busier)
    bool refused_full = false;      // refused because no room could be made at the total cap
  };

  // The total cap's part of a placement: whether it is reached, how many evicted connections
  // may wind down on top of it, and how long a connection is spared by the oldest-first rule.
  // Also the share bound and the lapse of the authenticated mark, which every rule here reads.
  struct RoomRule {
    bool server_full = false;
    std::uint64_t room_limit = 0;
    Clock::duration grace{};
    // The most live connections one address may hold, authenticated ones included (at least
    // the per-address limit); 0: just that limit.
    std::uint64_t address_share = 0;
    // How long after its last accepted request a connection still counts as authenticated.
    Clock::duration lapse = Clock::duration::max();
  };

  // Applies the per-address rule for a new connection from `key` (the client's address, or its
  // IPv6 network; limit > 0): evicts the oldest unauthenticated connection while the address is
  // at the limit and keeps the new one. The new connection is refused when nothing can be
  // evicted, or when `limit` evicted connections of the address are still winding down.
  // With `room.server_full` (the total cap is reached) the new connection is kept only when room
  // is made first: among the addresses holding at least two more live unauthenticated
  // connections than `key` does, the one holding the most (on a tie, the one with the older
  // connection) loses its oldest. When no address holds two more, the oldest live
  // unauthenticated connection of another address that has been open longer than `room.grace`
  // is closed instead, so a flood holding one connection from each of many addresses cannot
  // keep everyone out. An authenticated connection never yields, nor does a connection of the
  // newcomer's own address, and no room is made while `room.room_limit`
  // evicted connections of any address are still winding down. Never waits.
  Placement place_connection(const std::string& key, std::uint64_t limit, std::uint64_t id,
                             std::shared_ptr<Socket> socket, const RoomRule& room);
  // Removes a connection's record when its worker has ended.
  void remove(const std::string& key, std::uint64_t id);
  std::size_t address_count();

 private:
  struct Entry {
    std::shared_ptr<ConnectionRecord> record;
    bool evicted = false;  // shut down, its worker not ended yet: still holds a place
  };
  using EntryList = std::vector<Entry>;

  // Whether the entry counts as authenticated at the placement in progress (its mark has not
  // lapsed).
  bool proven(const Entry& e) const;
  // Unauthenticated connections in `list` that have not been evicted.
  std::uint64_t live_unauthenticated(const EntryList& list) const;
  // Connections in `list` that have not been evicted, authenticated or not.
  static std::uint64_t live(const EntryList& list);
  // The oldest live unauthenticated entry that can be shut down, or the end.
  EntryList::iterator oldest_unauthenticated(EntryList& list) const;
  // Shuts down the oldest live unauthenticated connection of `list`; false when it has none.
  bool evict_oldest(EntryList& list);
  // Evicts for the total cap on behalf of a newcomer whose address holds `holding` live
  // unauthenticated connections; false when no address holds at least two more.
  bool make_room(std::uint64_t holding);
  // Evicts the oldest live unauthenticated connection opened at or before `opened_by`, of any
  // address but the newcomer's (`own`); false when there is none.
  bool evict_oldest_anywhere(Clock::time_point opened_by, const EntryList* own);

  std::mutex mutex_;
  std::unordered_map<std::string, EntryList> by_address_;
  std::uint64_t winding_down_ = 0;  // evicted records of every address still listed
  // The moment and mark lapse of the placement in progress (under the mutex).
  Clock::time_point now_{};
  Clock::duration lapse_ = Clock::duration::max();
};

}  // namespace qv::http
