// Requests that are still waiting for their bodies and have not been verified yet.
// When the non-session quota or the in-flight limit is full, a newer request may take the place
// of one of them: the busiest address's oldest waiting request, or when no address is busier
// than the newcomer's, the oldest waiting request (past a grace period, none by default), has
// its body read ended and is answered 503, so slow bodies under credible headers cannot hold
// every slot, from few addresses or from many.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "http_server/http_server.hpp"

namespace qv::core {

class BodyWaits {
 public:
  using Clock = std::chrono::steady_clock;

  struct Wait {
    std::uint64_t seq = 0;  // listing order: lower is older
    Clock::time_point listed;
    std::string address;  // the client's per-address key
    std::string session;  // the session a session route's request is for; empty otherwise
    http::BodyInterrupt interrupt;
    bool displaced = false;  // guarded by the list's mutex
  };

  // Lists one request for the time its body is read; leaves the list when released.
  class Listing {
   public:
    Listing(BodyWaits* owner, std::shared_ptr<Wait> wait) : owner_(owner), wait_(std::move(wait)) {}
    Listing(Listing&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), wait_(o.wait_) {}
    Listing& operator=(Listing&&) = delete;
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    ~Listing() { (void)leave(); }
    // Leaves the list (once); gives whether a newer request took this one's place.
    bool leave();

   private:
    BodyWaits* owner_;
    std::shared_ptr<Wait> wait_;
  };

  // Lists a request from `address` (the per-address key admission counted it under), for
  // `session` when it is a session route's.
  Listing enter(std::string address, http::BodyInterrupt interrupt, std::string session = {});

  // For a newcomer from `address` at a full quota or in-flight limit: among the addresses with
  // at least two more listed waits than `address` has, the one with the most (on a tie, the one
  // with the older wait) has its oldest wait ended. When no address holds two more, the oldest
  // wait listed at least `grace` ago is ended instead (an honest request is verified within
  // moments of arriving, so it is never the oldest one). The ended request keeps its slot until
  // its thread is done with it, so no wait is ended while `winding_limit` ended ones are still
  // listed. Gives whether one was ended (its place now belongs to the newcomer).
  bool displace_for(const std::string& address, std::uint64_t winding_limit, Clock::duration grace);

  // For a newcomer to `session` at the session's bound of unverified requests: that session's
  // oldest wait listed at least `grace` ago is ended (an honest request is verified within
  // moments, so it is never the one). Gives whether one was ended; none is while
  // `winding_limit` ended ones are still listed.
  bool displace_in_session(const std::string& session, std::uint64_t winding_limit,
                           Clock::duration grace);

  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Wait>> waits_;  // in listing order
  std::uint64_t next_seq_ = 0;
  std::uint64_t displaced_ = 0;  // listed waits already ended
};

}  // namespace qv::core
