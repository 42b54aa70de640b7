// Reply ordering and reading hand-over of one connection.
#include "http_server/connection.hpp"

namespace qv::http {

bool Connection::wait_turn(std::uint64_t seq, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // A turn that has already passed also ends the wait, since reply_turn_ never goes back; the
  // equality test below then returns false.
  auto ready = [&] { return closed_ || reply_turn_ >= seq; };
  if (deadline == std::chrono::steady_clock::time_point::max())
    changed_.wait(lock, ready);
  else
    changed_.wait_until(lock, deadline, ready);
  return !closed_ && reply_turn_ == seq;
}

bool Connection::is_turn(std::uint64_t seq) {
  std::lock_guard lock(mutex_);
  return !closed_ && reply_turn_ == seq;
}

void Connection::finish_turn(std::uint64_t seq, bool close) {
  {
    std::lock_guard lock(mutex_);
    if (seq == reply_turn_) {
      // With the turn at 0 and requests 1 and 2 finished early, finishing 0 moves it to 1, then
      // the loop erases 1 and 2 and stops at 3. A seq below the turn changes nothing, so finishing
      // twice is harmless.
      ++reply_turn_;
      while (finished_early_.erase(reply_turn_) != 0) ++reply_turn_;
    } else if (seq > reply_turn_) {
      finished_early_.insert(seq);
    }
    if (close) ending_ = true;
  }
  changed_.notify_all();
}

void Connection::wait_all_replied(std::uint64_t count) {
  std::unique_lock lock(mutex_);
  // Turns count from 0, so reply_turn_ reaches count once requests 0 to count - 1 have finished.
  changed_.wait(lock, [&] { return closed_ || reply_turn_ >= count; });
}

void Connection::request_released() {
  {
    std::lock_guard lock(mutex_);
    ++released_;
  }
  changed_.notify_all();
}

void Connection::wait_released(std::uint64_t count) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return closed_ || released_ >= count; });
}

void Connection::take_body_lease() {
  std::lock_guard lock(mutex_);
  lease_out_ = true;
  lease_complete_ = false;
}

void Connection::release_body_lease(bool body_complete) {
  {
    std::lock_guard lock(mutex_);
    lease_out_ = false;
    lease_complete_ = body_complete;
  }
  changed_.notify_all();
}

bool Connection::wait_body_released() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return closed_ || !lease_out_; });
  // lease_complete_ starts out true, so before any lease is taken this returns at once, and true
  // unless the connection is ending or closed.
  return !closed_ && !ending_ && lease_complete_;
}

bool Connection::ending() {
  std::lock_guard lock(mutex_);
  return ending_ || closed_;
}

void Connection::close() {
  {
    std::lock_guard lock(mutex_);
    // Set before the socket is shut down, so a thread whose read or write then fails already finds
    // closed() true.
    closed_ = true;
  }
  changed_.notify_all();
  socket_->shutdown_both();
}

bool Connection::closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace qv::http
