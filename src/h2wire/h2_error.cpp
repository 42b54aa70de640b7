// Display forms of H2Error.
#include "h2wire/h2_error.hpp"

namespace qv::h2wire {

std::string H2Error::display() const {
  switch (kind) {
    case H2ErrorKind::Request:
      return "h2 request: " + text;
    case H2ErrorKind::Generic:
      return "h2: " + text;
  }
  return text;
}

}  // namespace qv::h2wire
