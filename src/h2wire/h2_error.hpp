// H2Error: the HTTP/2 error value shared by the request encoder and the response reader.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace qv::h2wire {

enum class H2ErrorKind : std::uint8_t {
  Request,  // displayed "h2 request: {}": header encoding and record-B framing
  Generic,  // displayed "h2: {}": reading an HTTP/2 response
};

struct H2Error {
  H2ErrorKind kind;
  std::string text;

  std::string display() const;

  static H2Error request(std::string t) { return {H2ErrorKind::Request, std::move(t)}; }
  static H2Error generic(std::string t) { return {H2ErrorKind::Generic, std::move(t)}; }

  bool operator==(const H2Error&) const = default;
};

template <class T>
using H2Result = std::expected<T, H2Error>;

}  // namespace qv::h2wire
