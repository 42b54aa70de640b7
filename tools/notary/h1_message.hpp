// HTTP/1.1 on the notary's side: the request written around record B, and the reader that
// tells from the response's own framing when it is complete (servers keep the connection open).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "proto/fetch_record.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace qv::notary {

using proto::HeaderList;

// Everything before record B: request line, "Host: <host>", headers_before. Everything after:
// headers_after and the blank line that ends the head.
struct H1RequestParts {
  std::string before;
  std::string after;
};
H1RequestParts h1_request_parts(const std::string& host, const std::string& path,
                                const HeaderList& headers_before, const HeaderList& headers_after);

// Accumulates response bytes; reports the end of the final response (after any 1xx heads) by
// Content-Length, chunked framing or the 204/304 rules, or by the end of the stream otherwise.
class H1ResponseReader {
 public:
  void feed(std::span<const std::uint8_t> bytes) {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  }
  // True when the response is complete; `eof` says the host has closed the stream. An error
  // for a malformed head or a stream that ended early.
  Result<bool> complete(bool eof);
  // The response as received, up to the end of its framing (valid once complete).
  Bytes delivered() const {
    return Bytes(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(end_));
  }
  std::uint16_t status() const { return status_; }

 private:
  Bytes buf_;
  std::size_t end_ = 0;
  std::uint16_t status_ = 0;
};

}  // namespace qv::notary
