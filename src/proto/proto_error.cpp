// Display forms of ProtoError.
#include "proto/proto_error.hpp"

namespace qv::proto {

// Picks a fixed prefix by kind and joins it to a copy of the text, leaving the error unchanged:
// BadLength with "31" gives "bad length: 31".
std::string ProtoError::display() const {
  const char* prefix = "";
  // With no default case, compilers that check enum switches can report a newly added kind.
  switch (kind) {
    case ProtoErrorKind::BadLength:
      prefix = "bad length: ";
      break;
    case ProtoErrorKind::BadEncoding:
      prefix = "bad encoding: ";
      break;
    case ProtoErrorKind::InvalidPoint:
      prefix = "invalid point: ";
      break;
    case ProtoErrorKind::CryptoFailure:
      prefix = "crypto failure: ";
      break;
    case ProtoErrorKind::AuthFailure:
      prefix = "auth failure: ";
      break;
    case ProtoErrorKind::BadHeader:
      prefix = "bad header: ";
      break;
    case ProtoErrorKind::BadRequest:
      prefix = "bad request: ";
      break;
  }
  return prefix + text;
}

}  // namespace qv::proto
