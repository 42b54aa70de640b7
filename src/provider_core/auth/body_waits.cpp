// The list of requests waiting for their bodies, and the choice of the one that yields.
#include "provider_core/auth/body_waits.hpp"

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

namespace qv::core {

bool BodyWaits::Listing::leave() {
  BodyWaits* owner = std::exchange(owner_, nullptr);
  if (!owner) return false;
  std::lock_guard lock(owner->mutex_);
  auto it = std::find(owner->waits_.begin(), owner->waits_.end(), wait_);
  if (it != owner->waits_.end()) owner->waits_.erase(it);
  if (wait_->displaced) --owner->displaced_;
  return wait_->displaced;
}

BodyWaits::Listing BodyWaits::enter(std::string address, http::BodyInterrupt interrupt,
                                    std::string session) {
  auto wait = std::make_shared<Wait>();
  wait->address = std::move(address);
  wait->session = std::move(session);
  wait->interrupt = std::move(interrupt);
  wait->listed = Clock::now();
  std::lock_guard lock(mutex_);
  wait->seq = next_seq_++;
  waits_.push_back(wait);
  return Listing(this, std::move(wait));
}

bool BodyWaits::displace_for(const std::string& address, std::uint64_t winding_limit,
                             Clock::duration grace) {
  const auto listed_by = Clock::now() - grace;
  std::lock_guard lock(mutex_);
  if (displaced_ >= winding_limit) return false;
  // Live waits per address, and each address's oldest one (the list is in listing order).
  struct Holding {
    std::uint64_t count = 0;
    Wait* oldest = nullptr;
  };
  std::map<std::string_view, Holding> by_address;
  // Session routes' waits yield only within their session (displace_in_session).
  for (const auto& w : waits_) {
    if (w->displaced || !w->interrupt || !w->session.empty()) continue;
    auto& h = by_address[w->address];
    ++h.count;
    if (!h.oldest) h.oldest = w.get();
  }
  const auto own = by_address.find(address);
  const std::uint64_t holding = own == by_address.end() ? 0 : own->second.count;
  Wait* victim = nullptr;
  std::uint64_t most = 0;
  for (const auto& [addr, h] : by_address) {
    // At least two more than the newcomer's address: each move narrows the gap, so floods from
    // many addresses settle instead of displacing each other back and forth.
    if (h.count < holding + 2) continue;
    if (victim && (h.count < most || (h.count == most && h.oldest->seq > victim->seq))) continue;
    victim = h.oldest;
    most = h.count;
  }
  if (!victim) {
    // Nobody is busier than the newcomer: the oldest wait past the grace period gives way.
    for (const auto& w : waits_) {
      if (w->displaced || !w->interrupt || !w->session.empty()) continue;
      if (w->listed <= listed_by) victim = w.get();
      break;  // the list is in listing order: only the first live wait can be the oldest
    }
  }
  if (!victim) return false;
  victim->displaced = true;
  ++displaced_;
  victim->interrupt();
  return true;
}

bool BodyWaits::displace_in_session(const std::string& session, std::uint64_t winding_limit,
                                    Clock::duration grace) {
  const auto listed_by = Clock::now() - grace;
  std::lock_guard lock(mutex_);
  if (displaced_ >= winding_limit) return false;
  // The list is in listing order: the first live wait of the session is its oldest.
  for (const auto& w : waits_) {
    if (w->displaced || !w->interrupt || w->session != session) continue;
    if (w->listed > listed_by) return false;
    w->displaced = true;
    ++displaced_;
    w->interrupt();
    return true;
  }
  return false;
}

std::size_t BodyWaits::size() const {
  std::lock_guard lock(mutex_);
  return waits_.size();
}

}  // namespace qv::core
