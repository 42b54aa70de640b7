// State of one connection shared by its worker and the requests read from it: the buffered
// reader, the order in which replies may be written, and the hand-over of the reading side
// between the worker (heads) and the body reader of the request that is outstanding.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include "http_server/conn_stream.hpp"
#include "http_server/socket.hpp"

namespace qv::http {

class Connection {
 public:
  explicit Connection(std::shared_ptr<Socket> socket)
      : socket_(socket), stream_(std::move(socket)) {}

  Socket& socket() { return *socket_; }
  const std::shared_ptr<Socket>& socket_handle() const { return socket_; }
  ConnStream& stream() { return stream_; }

  // Replies go out in request order: request `seq` may write once every earlier one has
  // finished. False when the connection was closed (or shut down through a request) while
  // waiting, or when the deadline passed first.
  bool wait_turn(std::uint64_t seq, std::chrono::steady_clock::time_point deadline =
                                        std::chrono::steady_clock::time_point::max());
  // True when request `seq` may write now; never waits.
  bool is_turn(std::uint64_t seq);
  // Request `seq` has written its reply (or given up, possibly before its turn came); `close`
  // ends the connection after it.
  void finish_turn(std::uint64_t seq, bool close);
  // The worker waits until the replies of all `count` requests read so far are done.
  void wait_all_replied(std::uint64_t count);
  // A request read from the connection was released by the application (after its reply, or
  // without one).
  void request_released();
  // The worker waits until `count` requests read from the connection have been released: the
  // next head is read only then, so that a connection has one outstanding request at a time
  // and the slots the last one held are free again before the next one is admitted.
  void wait_released(std::uint64_t count);

  // A body reader that reads from the socket holds the reading side until it is released.
  void take_body_lease();
  void release_body_lease(bool body_complete);
  // Worker: waits for the release; true when the next head may be read (the body was read to
  // its end and nothing asked for the connection to end).
  bool wait_body_released();

  // True once a reply said the connection ends, or the server closed it.
  bool ending();
  // Server shutdown, or a request that ends the connection: wakes every waiter and shuts the
  // socket down.
  void close();
  bool closed();

 private:
  std::shared_ptr<Socket> socket_;
  ConnStream stream_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t reply_turn_ = 0;
  std::uint64_t released_ = 0;              // requests released by the application
  std::set<std::uint64_t> finished_early_;  // requests released before their turn came
  bool lease_out_ = false;
  bool lease_complete_ = true;
  bool ending_ = false;
  bool closed_ = false;
};

}  // namespace qv::http
