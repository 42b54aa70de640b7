// Body readers over the connection's buffered stream.
#include "http_server/body_readers.hpp"

#include <algorithm>
#include <cstring>

#include "util/bytes.hpp"

namespace qv::http {
namespace {

// Holds the connection's reading side for a body reader; returns it on destruction.
class BodyLease {
 public:
  // The shared pointer keeps the connection alive until the lease is given back.
  explicit BodyLease(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {
    conn_->take_body_lease();
  }
  BodyLease(const BodyLease&) = delete;
  BodyLease& operator=(const BodyLease&) = delete;
  // Tells the connection whether the body was read to its end. Copying is deleted, so each lease
  // is released once.
  ~BodyLease() { conn_->release_body_lease(complete_); }
  Connection& conn() { return *conn_; }
  void mark_complete() { complete_ = true; }
  bool complete() const { return complete_; }

 private:
  std::shared_ptr<Connection> conn_;
  bool complete_ = false;
};

class MemoryBody final : public BodyReader {
 public:
  explicit MemoryBody(std::string bytes) : bytes_(std::move(bytes)) {}
  // Small bodies (at most 1 KiB) can be secret: wiped when done.
  ~MemoryBody() override { wipe(bytes_); }
  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buf) override {
    // Once everything has been handed out, n is 0, which tells the caller the body has ended.
    std::size_t n = std::min(buf.size(), bytes_.size() - pos_);
    std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // The bytes are already in memory, so this reader leaves nothing unread on the connection.
  bool complete() const override { return true; }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

// Reads a body of known length straight from the connection, and counts down so that it never asks
// for bytes beyond the body.
class LengthBody final : public BodyReader {
 public:
  LengthBody(std::shared_ptr<Connection> conn, std::uint64_t length)
      : lease_(std::move(conn)), left_(length) {
    // An empty body is complete at once, even if read is never called.
    if (left_ == 0) lease_.mark_complete();
  }
  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buf) override {
    if (left_ == 0 || buf.empty()) return 0;
    // With 10 bytes left and a 4096-byte buffer this asks for 10; what follows on the stream is
    // not part of this body.
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left_));
    auto n = lease_.conn().stream().read(buf.first(want));
    if (!n) return std::unexpected(body_read_error(n.error()));
    left_ -= *n;
    if (left_ == 0) lease_.mark_complete();
    return *n;
  }
  bool complete() const override { return lease_.complete(); }
  void set_receive_timeout(std::chrono::milliseconds t) override {
    lease_.conn().stream().set_receive_timeout(t);
  }

 private:
  BodyLease lease_;
  std::uint64_t left_;
};

// Decodes a chunked body as a state machine: kSize, kData and kDataEnd repeat for each chunk, and
// a zero size leads to kTrailers and then kDone. One read call passes through as many framing
// lines as needed, but returns data from a single chunk at most.
class ChunkedBody final : public BodyReader {
 public:
  ChunkedBody(std::shared_ptr<Connection> conn, std::uint64_t max_bytes)
      : lease_(std::move(conn)), max_bytes_(max_bytes) {}

  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buf) override {
    // The first error is final: after it the place in the framing is unknown, so later reads
    // repeat it instead of parsing on.
    if (failed_) return std::unexpected(*failed_);
    if (buf.empty()) return 0;
    for (;;) {
      switch (state_) {
        case State::kSize: {
          auto r = size_line();
          if (!r) return fail(r.error());
          break;
        }
        case State::kData: {
          auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), chunk_left_));
          auto n = lease_.conn().stream().read(buf.first(want));
          if (!n) return fail(body_read_error(n.error()));
          chunk_left_ -= *n;
          if (chunk_left_ == 0) state_ = State::kDataEnd;
          return *n;
        }
        case State::kDataEnd: {
          // The line has to be empty, so the tiny limit stops early when a chunk holds more data
          // than its size said.
          auto line = read_line(2);
          if (!line) return fail(line.error());
          if (!line->empty()) return fail(malformed("missing CRLF after chunk data"));
          state_ = State::kSize;
          break;
        }
        case State::kTrailers: {
          auto line = read_line(8192);
          if (!line) return fail(line.error());
          // Only this empty line completes the body; the zero-size chunk alone does not. Trailer
          // lines are read and dropped, and the 101st is refused.
          if (line->empty()) {
            state_ = State::kDone;
            lease_.mark_complete();
          } else if (++trailer_lines_ > 100) {
            return fail(malformed("too many trailer lines"));
          }
          break;
        }
        case State::kDone:
          return 0;
      }
    }
  }
  bool complete() const override { return lease_.complete(); }
  void set_receive_timeout(std::chrono::milliseconds t) override {
    lease_.conn().stream().set_receive_timeout(t);
  }

 private:
  enum class State { kSize, kData, kDataEnd, kTrailers, kDone };

  static IoError malformed(std::string what) {
    return IoError{"malformed chunked body: " + std::move(what)};
  }

  std::unexpected<IoError> fail(IoError e) {
    failed_ = e;
    return std::unexpected(std::move(e));
  }

  // One line ending at CR LF, at most `limit` bytes without it.
  std::expected<std::string, IoError> read_line(std::size_t limit) {
    std::string line;
    for (;;) {
      auto b = lease_.conn().stream().next_byte();
      if (!b) return std::unexpected(body_read_error(b.error()));
      if (*b == '\n') {
        if (line.empty() || line.back() != '\r') return std::unexpected(malformed("bare LF"));
        line.pop_back();
        return line;
      }
      line.push_back(static_cast<char>(*b));
      // The extra byte leaves room for the CR, which is still in the line until LF arrives: limit
      // 2 allows "ab" plus CR.
      if (line.size() > limit + 1) return std::unexpected(malformed("line too long"));
    }
  }

  // chunk-size [ chunk-ext ] CRLF
  std::expected<void, IoError> size_line() {
    auto line = read_line(4096);
    if (!line) return std::unexpected(line.error());
    std::uint64_t size = 0;
    std::size_t i = 0;
    for (; i < line->size(); ++i) {
      char c = (*line)[i];
      int digit;
      if (c >= '0' && c <= '9')
        digit = c - '0';
      else if (c >= 'a' && c <= 'f')
        digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        digit = c - 'A' + 10;
      else
        break;
      // Tested before the shift, which would otherwise push the top four bits out and turn a huge
      // size into a small one.
      if (size > (UINT64_MAX >> 4)) return std::unexpected(malformed("chunk size overflows"));
      size = (size << 4) | static_cast<std::uint64_t>(digit);
    }
    if (i == 0) return std::unexpected(malformed("missing chunk size"));
    // For "1A;x" the size is 1 * 16 + 10 = 26 and the rest is ";x", an extension that is accepted
    // and ignored.
    auto rest = std::string_view(*line).substr(i);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!rest.empty() && rest.front() != ';')
      return std::unexpected(malformed("bad chunk size line"));
    if (size == 0) {
      state_ = State::kTrailers;
      return {};
    }
    // Subtracting cannot wrap, as total_ never exceeds max_bytes_, whereas total_ + size could.
    // With a limit of 100 and 90 counted, a chunk of 11 is refused before its data is read, and
    // one of 10 passes.
    if (size > max_bytes_ - total_) return std::unexpected(IoError{"request body too large"});
    total_ += size;
    chunk_left_ = size;
    state_ = State::kData;
    return {};
  }

  BodyLease lease_;
  std::uint64_t max_bytes_;
  std::uint64_t total_ = 0;
  std::uint64_t chunk_left_ = 0;
  int trailer_lines_ = 0;
  State state_ = State::kSize;
  std::optional<IoError> failed_;
};

// Puts one deadline on the whole body, so a peer that sends a little at a time cannot extend it
// with each read.
class DeadlineBody final : public BodyReader {
 public:
  DeadlineBody(std::unique_ptr<BodyReader> inner, std::chrono::steady_clock::time_point deadline,
               std::chrono::milliseconds cap)
      : inner_(std::move(inner)), deadline_(deadline), cap_(cap) {}

  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buf) override {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than 1 ms left already counts as expired.
    if (left.count() <= 0) return std::unexpected(IoError{"request body deadline exceeded", true});
    // Set again for each read because the time left shrinks: with 700 ms left and a cap of 5000
    // the wait is 700 ms.
    inner_->set_receive_timeout(std::min(left, cap_));
    auto n = inner_->read(buf);
    // A timeout from the cap alone, before the deadline, is passed on unchanged, as are other
    // errors.
    if (!n && n.error().timeout && std::chrono::steady_clock::now() >= deadline_)
      return std::unexpected(IoError{"request body deadline exceeded", true});
    return n;
  }
  bool complete() const override { return inner_->complete(); }
  // Holds only until the next read, which sets its own timeout.
  void set_receive_timeout(std::chrono::milliseconds t) override { inner_->set_receive_timeout(t); }

 private:
  std::unique_ptr<BodyReader> inner_;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::milliseconds cap_;
};

}  // namespace

std::unique_ptr<BodyReader> memory_body(std::string bytes) {
  return std::make_unique<MemoryBody>(std::move(bytes));
}

std::unique_ptr<BodyReader> length_body(std::shared_ptr<Connection> conn, std::uint64_t length) {
  return std::make_unique<LengthBody>(std::move(conn), length);
}

// max_bytes counts chunk data only; size lines and trailers have limits of their own.
std::unique_ptr<BodyReader> chunked_body(std::shared_ptr<Connection> conn,
                                         std::uint64_t max_bytes) {
  return std::make_unique<ChunkedBody>(std::move(conn), max_bytes);
}

// The deadline is a fixed point in time, so time spent between reads counts too.
std::unique_ptr<BodyReader> deadline_body(std::unique_ptr<BodyReader> inner,
                                          std::chrono::steady_clock::time_point deadline,
                                          std::chrono::milliseconds cap) {
  return std::make_unique<DeadlineBody>(std::move(inner), deadline, cap);
}

}  // namespace qv::http
